// File service codes, their texts, and the per-thread error stack.
//
// Every component that reports failures (the dispatcher and each driver) keeps one
// FsErrorRecord in its per-thread state, overwrites it in place and pushes it when a call
// fails. The stack holds references, so a record is read with the content it has when it is
// read. The records of the last failing call are read back as text records of the error
// pseudo-file "_FSIERR" (its handle is getErrorHandle()), newest first: within one call the
// drivers push first and the dispatcher last.
#pragma once

#include <cstdint>

#include "srcfs/fs_types.h"

struct FsErrorRecord {
    const char* component;  // row name whose FS_MSGTEXT gives the code's text ("FSI", ...)
    const char* entry;
    const char* driver;
    const char* function;
    uint16_t code;
};

// The text of a code, "FS_???: Undefined error code" for a number without one.
const char* fsCodeText(uint16_t code);

// Copies the text of `code` into `buffer` of `size` bytes: at most size-1 characters and a
// NUL (nothing at all when size is 0); `length` (may be null) gets what was copied.
void fsMsgText(uint16_t code, char* buffer, uint16_t size, uint16_t* length);

void pushError(FsErrorRecord* record);
FsErrorRecord* popError();  // newest first; null at the end of the chain
void rewindErrors();
void clearErrors();
void nextErrorSequence();

// The drivers' last native error number (engine, C runtime or record manager), per thread.
int& fsLastNativeError();
