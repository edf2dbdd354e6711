// The ZOR-ISAM driver: native ISAM data files through the file service interface.
//
// fs_zorisam is the entry of the driver-table row "ZOR-ISAM". It turns file service
// requests into the engine's zi calls and the engine's error numbers into FS_E... codes.
// The engine keeps one key per file (the record's first key-length bytes, unsigned, no
// duplicates), so every file is described with exactly that one key and an attach with
// any other description is refused. Transactions are not offered: FS_COMMIT and FS_ROLL
// succeed at once. Besides the common read modes the driver serves FS_LE and FS_LT.
//
// All driver state is per thread; an engine handle is used only by the thread that opened
// it, so a driver handle is meaningful only in the thread that attached it.
#pragma once

#include <cstdint>

#include "srcfs/fsi.h"

FsCode fs_zorisam(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                  FsFileInfo* info, FsKeyDesc** keys);

// The engine calls the driver makes (tests only replace them). Each has the meaning and
// the result convention of the zi call of the same name; a failing call leaves its error
// number in the thread's zierrno.
struct ZorisamEngine {
    int (*ziinit)();
    void (*ziexit)();
    int (*ziopen)(const char* path, int32_t mode);
    int (*ziclose)(int32_t handle);
    int (*zicreat)(const char* path, int32_t permission, int32_t keyLength,
                   int32_t maxRecordLength);
    int (*ziclear)(const char* path);
    int (*ziunlink)(const char* path);
    int (*ziread)(int32_t handle, void* buffer, int32_t length, int32_t mode);
    int (*ziwrite)(int32_t handle, const void* record, int32_t length, int32_t mode);
    int (*zidelet)(int32_t handle, const void* key);
    int (*ziunlok)(int32_t handle);
    int (*zikeylen)(int32_t handle);
    int (*zireclen)(int32_t handle);
};

// Tests only: every thread's driver uses `engine` from now on; null restores the engine.
void zorisamSetEngineForTests(const ZorisamEngine* engine);
