// The ways a page buffer is latched, passed from the tree code through the page cache to
// the latch itself: shared (readers), exclusive (one writer) or pinned (the buffer stays
// in the cache, without keeping readers or writers out).
#pragma once

namespace zorvik::isam {

constexpr int LATCH_TYPE_SHARED = 1;
constexpr int LATCH_TYPE_EXCLUSIVE = 2;
constexpr int LATCH_TYPE_PIN = 3;

}  // namespace zorvik::isam
