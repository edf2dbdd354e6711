// The C-Library driver: plain sequential files through the file service interface.
//
// fs_clib is the entry of the driver-table row "C-Library". It serves three kinds of file
// through the system's low-level file calls:
//   FS_TEXTSEQ  text: a record is a line. A write appends the record and a CR LF, every LF
//               inside the record going to disk as CR LF; a read takes the bytes up to the
//               next LF and drops every CR, so a record without CR or LF reads back as it
//               was written.
//   FS_BINSEQ   binary: a record is as many bytes as the reader's buffer holds; a write
//               appends the record's bytes.
//   FS_NULLSEQ  no file behind it: every read ends the file at once, writes are dropped.
// Reads run from the start of the file with FS_NEXT only; the first read after the end of
// the file or after a write starts at the beginning again. Writes take FS_INSERT only and
// go at the end. There are no keys and no transactions: FS_DELETE is not offered, FS_INFO
// describes every existing file as binary with record lengths 0.
//
// A line longer than the reader's buffer gives FS_EBUFSIZE and nothing of it: the file
// goes on after that line, so the next read gives the next line. A binary file that ends
// inside a record gives that short last record with its length. A read that fails leaves
// the file where the record starts. A write that fails takes back what it put into the
// file; when that cut fails too, the answer is the cut's failure (its own error record,
// after the write's), and the file ends with part of the record. Only a regular file holds
// records: attaching, creating or clearing a pipe, a socket or a device (or a link to one)
// answers FS_EBADFILE at once (its open never waits for a writer or a reader, and nothing
// there is emptied or written), a folder FS_EPERMISSION. A file removed since the
// attach, or replaced under its name, refuses reads and writes with FS_EFILEABSENT; a
// temporary file is removed at detach only while its name still names it.
//
// All driver state is per thread; a driver handle is meaningful only in the thread that
// attached it.
#pragma once

#include <cstdint>

#include "srcfs/fsi.h"

FsCode fs_clib(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
               FsFileInfo* info, FsKeyDesc** keys);
