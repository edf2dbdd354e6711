// The driver table every thread starts from, and the per-thread start of the drivers.
//
// A row whose driver is not part of this build carries fsNoDriver; when a driver is built,
// its entry replaces the stub in its row here.
#include <atomic>

#include "srcfs/fs_btrv.h"
#include "srcfs/fs_clib.h"
#include "srcfs/fs_network.h"
#include "srcfs/fs_zorisam.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"

namespace {

struct RowDef {
    const char* name;
    FsDriverEntry entry;
    const char* traceName;
};

const RowDef kRows[kFsiRows] = {
    {"FSI", fs_serve, "fs_serve"},
    {"C-ISAM", fsNoDriver, "fs_cisam"},
    {"Halcyx", fsNoDriver, "fs_halcx"},
    {"Subfile", fsNoDriver, "fs_subf"},
    {"ZOR-ISAM", fs_zorisam, "fs_zorisam"},
    {"C-Library", fs_clib, "fs_clib"},
    {"DECRMS", fsNoDriver, "fs_decrms"},
    {"Btrieve", fs_btrv, "fs_btrv"},
    {"OS400", fsNoDriver, "fs_os400"},
    {"ZORDEBUG", fsNoDriver, "fs_zordbg"},
    {"ZORFS", fsNoDriver, "fs_zorfs"},
    {"MEMORY", fsNoDriver, "fs_memory"},
    {"SERVER", fs_network, "fs_network"},
};

std::atomic<FsDriverEntry> testEntries[kFsiRows];

}  // namespace

FsCode fsNoDriver(uint16_t, uint16_t, uint16_t, FsRequest*, void*, void*, FsFileInfo*,
                  FsKeyDesc**) {
    return FS_ENODRIVER;
}

void fsiFillDriverRows(FsDriverRow* rows) {
    for (int r = 0; r < kFsiRows; ++r) {
        FsDriverEntry replaced = r == 0 ? nullptr : testEntries[r].load();
        rows[r] = FsDriverRow{kRows[r].name, replaced ? replaced : kRows[r].entry,
                              kRows[r].traceName, 0, 0};
    }
}

// The drivers' own per-thread start, run by fsiInit: the network driver's state. Its result
// is not used (a network driver that could not start refuses its requests itself).
void fsiStartDrivers() {
    netInit();
}

void fsiSetDriverEntryForTests(int row, FsDriverEntry entry) {
    if (row > 0 && row < kFsiRows) testEntries[row].store(entry);
}
