// Recovery from a latch holder that died (page_recovery.cpp).
#pragma once

#include "isam/page_cache_view.h"

namespace zorvik::isam::cache_internal {

// A waiter found the exclusive holder of `buffer` dead: every buffer of the file that the
// dead process held exclusive is taken over and put back to the file's bytes; with the
// root among them, the file is put back as after putBackChange. True, or false when this
// process may only read the file and the dead holder left a change in it to put back:
// then nothing is taken over, and the buffers stay held for a process that can write
// the file (the waiter gives up; the file is not marked damaged).
bool takeOverDeadHolder(PageBuffer* buffer);

}  // namespace zorvik::isam::cache_internal
