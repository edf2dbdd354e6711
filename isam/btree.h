// The B+tree of a data file: the descent from the root, the read modes, the cursor moves
// and the record copy-out, and the write and delete modes with their page splits.
//
// A call records its operation in the handle (mode, data, length, latch type: 1 shared
// for reads, 2 exclusive for writes and deletes) and runs isamAccess. Reads latch the
// pages of their path shared and hold them until the record is copied; cursor moves hold
// one leaf at a time and re-read the cursor after every latch wait, because writers move
// other handles' cursors along with their records. Writes latch the root exclusive first
// and keep the whole path exclusive, so one writer works on a file at a time.
#pragma once

#include <cstdint>

namespace zorvik::isam {

struct IsamHandle;

// Runs the operation recorded in the handle: mode 0 current, 1 next, 2 previous, 16-20
// keyed reads, 48-50 writes, 64 delete. 0 or an engine error number. After a read the
// handle's length is the number of bytes copied.
int isamAccess(IsamHandle* h);

}  // namespace zorvik::isam
