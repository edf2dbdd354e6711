// Recovery from a latch holder that died (page_recovery.cpp).
#pragma once

#include "isam/page_cache_view.h"

namespace zorvik::isam::cache_internal {

// A waiter found the exclusive holder of `buffer` dead: every buffer of the file that the
// dead process held exclusive is taken over and put back to the file's bytes; with the
// root among them, the file is put back as after putBackChange.
void takeOverDeadHolder(PageBuffer* buffer);

}  // namespace zorvik::isam::cache_internal
