// The Btrieve driver: Btrieve files through the file service interface.
//
// fs_btrv is the entry of the driver-table row "Btrieve". It reaches the Btrieve record
// manager through a bridge library loaded at the first set-up of a thread (the setting
// BTRIEVE_DLLNAME, else "qelmar32.dll", that is libqelmar32.so) and never unloaded; the
// record manager's requester library ("wbtrv32.dll", libwbtrv32.so) must be found on the
// library search path as well, else every set-up of the process answers FS_ENODRIVER.
//
// Settings read at FS_SETUP: BTRIEVEDEBUG (debug level: its first digit, else 1),
// BTRIEVEAML (Add Mode Locking, on unless absent, "OFF" or beginning with n/N),
// BTRIEVEAMLFILE (the shared lock file of Add Mode Locking, made beforehand),
// SET_BTRV ("TP": transaction mode, "NO_TP" or absent: none) and DBWIN (debug lines to
// the debugger output). Statuses of the record manager become FS_E... codes; a fatal
// status leaves the driver broken until FS_QUIT.
//
// All driver state is per thread: a driver handle is meaningful only in the thread that
// attached it, and each thread is a client of its own to the record manager.
#pragma once

#include <cstdint>
#include <ctime>

#include "srcfs/fsi.h"

FsCode fs_btrv(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
               FsFileInfo* info, FsKeyDesc** keys);

// Tests only: the clock of Add Mode Locking (time stamps and the purge of old claims);
// null restores time().
void btrvSetClockForTests(std::time_t (*clock)());
