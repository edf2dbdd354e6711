// The file service interface: one entry, fs_serve, for every data-access request.
//
// fs_serve picks the driver of a request by the driver name the request gives (the network
// row SERVER when the file name carries a server prefix, "\\host\name" or "host:name") or by
// the handle a file was attached under, and calls that driver's entry through the calling
// thread's driver table. All state is per thread: a thread calls fsiInit before its first
// request and FS_QUIT after its last. No exception leaves fs_serve; every service returns a
// 16-bit file service code, 0 for success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "srcfs/fs_types.h"

// The driver entry convention, shared by fs_serve itself (row 0 of the driver table):
// (service, first argument, second argument, request, size, out, file information, keys).
using FsDriverEntry = FsCode (*)(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq,
                                 void* size, void* out, FsFileInfo* info, FsKeyDesc** keys);

// The dispatcher. Arguments by service:
//   FS_SETUP, FS_PREPARE        0, name length, request
//   FS_QUIT, FS_COMMIT, FS_ROLL none
//   FS_MSGTEXT                  -, code, request (buffer gets the text), u16* size, u16* length out
//   FS_INQUIRE                  item, 0, request, result buffer
//   FS_ACCESS                   attach bits, name length, request
//   FS_CLEAR, FS_REMOVE         passed on, name length, request
//   FS_INFO                     0, name length, request, 0, 0, info out, key array out
//   FS_CREATE                   0, name length, request, create argument, 0, info, key array
//   FS_ATTACH                   bits, name length, request, 0, u16* handle out, info out, keys out
//   FS_DETACH, FS_UNLOCK        handle
//   FS_READ                     handle, mode, request, u16* buffer size, u16* record length out
//   FS_WRITE                    handle, mode, request, u16* record length
//   FS_DELETE                   handle, mode, request
FsCode fs_serve(uint16_t service, uint16_t a1 = 0, uint16_t a2 = 0, FsRequest* rq = nullptr,
                void* a4 = nullptr, void* a5 = nullptr, FsFileInfo* info = nullptr,
                FsKeyDesc** keys = nullptr);

// Starts the calling thread's use of the interface; again after every FS_QUIT.
void fsiInit();

// The length of the server prefix ("\\host\" or "host:") that the first `length` bytes of
// `name` begin with, 0 when they name a local file. A caller that must not treat such a
// name as a local path asks this.
size_t fsServerPrefixLength(const char* name, size_t length);

// The FSI handle of the error pseudo-file "_FSIERR" (read it with FS_READ, FS_NEXT).
uint16_t getErrorHandle();

// The key length that record services on `handle` read from and fill into the caller's
// buffer: the sum of the part lengths of the file's primary key as described when it was
// attached; 0 for a handle that is not attached. Every record buffer holds at least this.
uint16_t fsKeyLength(uint16_t handle);

// The entry of every driver row that has no driver: FS_ENODRIVER for every service.
FsCode fsNoDriver(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* size, void* out,
                  FsFileInfo* info, FsKeyDesc** keys);

// Per-service wrappers, each one call of fs_serve.
FsCode fsSetup(uint16_t nameLen, FsRequest* rq);
FsCode fsPrepare(uint16_t nameLen, FsRequest* rq);
FsCode fsQuit();
FsCode fsCommit();
FsCode fsRoll();
FsCode fsInquire(uint16_t item, FsRequest* rq, void* result);
FsCode fsInfo(uint16_t nameLen, FsRequest* rq, FsFileInfo* info, FsKeyDesc** keys);
FsCode fsCreate(uint16_t nameLen, FsRequest* rq, void* createArg, FsFileInfo* info,
                FsKeyDesc** keys);
FsCode fsAttach(uint16_t bits, uint16_t nameLen, FsRequest* rq, uint16_t* handle, FsFileInfo* info,
                FsKeyDesc** keys);
FsCode fsDetach(uint16_t handle);
FsCode fsRead(uint16_t handle, uint16_t mode, FsRequest* rq, uint16_t* bufferSize,
              uint16_t* recordLength);
FsCode fsWrite(uint16_t handle, uint16_t mode, FsRequest* rq, uint16_t* recordLength);
FsCode fsDelete(uint16_t handle, uint16_t mode, FsRequest* rq);
