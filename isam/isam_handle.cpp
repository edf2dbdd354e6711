// Per-thread engine state and handle allocation.
#include "isam/isam_handle.h"

#include <cstring>

#include "isam/engine_config.h"
#include "platform/process.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {

// A function-local thread_local is built on each thread's first call, so every thread starts
// unattached.
IsamThreadState& isamThreadState() {
  thread_local IsamThreadState state;
  return state;
}

int32_t isamThreadId() { return platform::currentThreadId(); }

void bindThreadHandleTable(IsamHandle* table, int32_t capacity) {
  IsamThreadState& ts = isamThreadState();
  ts.table = table;
  // A capacity of 0 without a table keeps every allocation and lookup out of the records.
  ts.capacity = table ? capacity : 0;
  ts.searchHint = 0;
  ts.highWater = -1;
}

void unbindThreadHandleTable() {
  IsamThreadState& ts = isamThreadState();
  ts.table = nullptr;
  ts.capacity = 0;
  ts.searchHint = 0;
  ts.highWater = -1;
}

int allocIsamHandle(int32_t* handle) {
  IsamThreadState& ts = isamThreadState();
  // Because the hint is the lowest number that may be free, a scan upward from it finds the lowest
  // free number.
  int32_t n = ts.searchHint < 0 ? 0 : ts.searchHint;
  while (ts.table && n < ts.capacity && (ts.table[n].flags & HANDLE_IN_USE)) ++n;
  if (!ts.table || n >= ts.capacity) {
    isamReportError(kEventHandleTableFull, -1);
    return ZI_ENOHANDLE;
  }
  IsamHandle& h = ts.table[n];
  // Clears whatever the record's previous use left behind, because freeIsamHandle clears only some
  // of its fields.
  std::memset(&h, 0, sizeof h);
  h.flags = HANDLE_IN_USE;
  h.owner = isamThreadId();
  h.number = static_cast<int16_t>(n);
  if (n > ts.highWater) ts.highWater = n;
  ts.searchHint = n + 1;
  *handle = n;
  return 0;
}

int getIsamHandle(int32_t handle, IsamHandle** record) {
  IsamThreadState& ts = isamThreadState();
  // The high-water test refuses numbers that have not been allocated since the bind, whose records
  // may still carry old flags.
  if (!ts.table || handle < 0 || handle > ts.highWater || handle >= ts.capacity)
    return ZI_EBADHANDLE;
  IsamHandle& h = ts.table[handle];
  if (!(h.flags & HANDLE_IN_USE) || h.owner != isamThreadId()) return ZI_EBADHANDLE;
  *record = &h;
  return 0;
}

int freeIsamHandle(int32_t handle) {
  IsamHandle* h = nullptr;
  if (getIsamHandle(handle, &h) != 0) {
    isamReportError(kEventBadHandleFreed, -1);
    return ZI_EBADHANDLE;
  }
  h->flags = 0;
  h->openMode = 0;
  h->entry = nullptr;
  h->owner = 0;
  h->dirText = nullptr;
  h->nameText = nullptr;
  IsamThreadState& ts = isamThreadState();
  // For example, with 0-3 in use and the hint at 4, freeing 1 lowers the hint to 1, so the next
  // allocation returns 1.
  if (handle < ts.searchHint) ts.searchHint = handle;
  return 0;
}

}  // namespace zorvik::isam
