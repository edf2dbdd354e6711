// Engine error numbers, their texts and the per-thread last error (`zierrno`).
//
// Numbers below 100 are C runtime (errno) numbers; 100 to 150 are the engine's own and
// each has a fixed text: 148 (file or path not found, or not a file the engine can
// open), 149 (the end record's key) and 150 (any other system failure) among them. Engine routines return 0 or one of these numbers; only the `zi` calls turn
// them into -1 plus `zierrno`.
#pragma once

#include <cstdint>

namespace zorvik::isam {

enum : int {
  ZI_ENFILE = 100,          // too many files open
  ZI_ECORRUPT = 101,        // corrupted isam file
  ZI_ENOTOPEN = 102,        // file not open (no system handle in this process)
  ZI_EREAD = 103,           // read error
  ZI_EWRITE = 104,          // write error
  ZI_ESEEK = 105,           // seek error
  ZI_ENOBUFFER = 106,       // no page buffer available
  ZI_EBADINDEX = 107,       // invalid index
  ZI_ENOTFOUND = 108,       // record not found
  ZI_EEXISTS = 109,         // record already exists
  ZI_EEOF = 110,            // end of file
  ZI_EINTERNAL = 111,       // internal failure
  ZI_EARG = 112,            // illegal argument
  ZI_ENOCURRENT = 113,      // no current record
  ZI_ELOCKED = 114,         // record or file locked
  ZI_ETOOBIG = 115,         // record too big
  ZI_EINUSE = 116,          // file is in use
  ZI_EFREELIST = 118,       // free list corrupted
  ZI_ESHMFULL = 119,        // shared heap full
  ZI_EKEYLEN = 123,         // key length too large
  ZI_ERABEXISTS = 125,      // record access block exists
  ZI_ENORAB = 126,          // corrupted or missing record access block
  ZI_ENOMEM = 130,          // no memory / no free user slot
  ZI_EACCESS = 131,         // no access permission
  ZI_ENOHANDLE = 132,       // cannot allocate a handle
  ZI_EBADHANDLE = 134,      // bad handle number
  ZI_EINIT = 137,           // engine start-up failed
  ZI_EPARENT = 140,         // internal: parent page needs updating
  ZI_ENOFIT = 141,          // record will not fit
  ZI_ENOTOPENCAT = 142,     // catalog entry not open
  ZI_ENOCATALOG = 143,      // no available catalogs
  ZI_EMAXSIZE = 147,        // maximum file size reached
  ZI_ENOFILE = 148,         // file or path not found, or not a file the engine reaches
  ZI_ERESERVED = 149,       // a record of the high key alone: the end record's, reserved
  ZI_ESYSTEM = 150,         // other system failure
};

// The calling thread's last error number.
int32_t zierrno();
// Stores the calling thread's error number.
void setZierrno(int32_t number);

// Text of an error number: below 100 (and 0 or more) the C runtime's text, 100 to 150
// the engine's fixed text, anything else null. Texts are static (or thread-local for
// unknown C runtime numbers) and stay valid until the thread's next call.
const char* zierrmsg(int32_t number);

}  // namespace zorvik::isam
