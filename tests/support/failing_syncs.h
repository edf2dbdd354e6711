// fsync in a test program, failed on demand as a failing disk fails it: while
// `testenv::failSyncsWith` holds an errno, every fsync of the program answers -1 with it.
#pragma once

namespace testenv {
extern int failSyncsWith;  // 0: fsync does its work
}  // namespace testenv
