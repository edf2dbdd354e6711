// Named shared objects of the engine: mappings, the start-up lock and the liveness lock.
//
// Every object lives in /dev/shm as "<namespace>.<name>" (see ipcNamespace), with mode
// 0660 (owner and group: users who share an engine share a group), opened with
// O_CLOEXEC and never through a symbolic link. An opener refuses an object that is not
// a regular file or that grants anything to others.
//
// Lifetime. Windows destroys a named object with its last handle; POSIX keeps it. To
// give the engine the Windows lifetime, every process that has started the engine holds
// a shared flock on the namespace's liveness file for its whole life (holdLiveness). A
// process that holds the start-up lock asks probeNamespaceEmpty: when it can take the
// liveness lock exclusively, no engine process is alive, and every object of the
// namespace is removed so that the start-up begins from empty; a process that leaves
// the engine does the same at its end (leaveNamespace), so the objects go with the last
// process instead of holding memory until the next start. Lock files
// ("<namespace>.<name>.lock") are never removed by the engine: removing one would let
// two processes lock different files.
//
// The start-up lock is an exclusive flock on the namespace's start-up lock file plus a
// process-local mutex for the threads of one process. The kernel drops the flock when
// its holder dies, so a crash during start-up does not block later start-ups.
//
// The lock files are opened once per process, in the namespace current at that time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// A whole named object mapped for reading and writing. The engine never unmaps its
// mappings; unmapSharedMapping exists for tests and for a start-up that failed.
struct SharedMapping {
    void* view = nullptr;
    std::size_t size = 0;
};

// Opens the named mapping and maps it whole. When expectedSize is not 0 the object's
// size must equal it. Returns 0; ENOENT when there is no such object; EINVAL for a bad
// name or namespace; EACCES for an object that is not a regular file or grants access
// to others; EPROTO for an object of the wrong size (or empty); or another errno.
int openSharedMapping(std::string_view name, SharedMapping& out, std::size_t expectedSize = 0);

// Creates the named mapping with size bytes, zero-filled and with its memory reserved
// (so that a full /dev/shm fails here, not later inside the engine), runs init on the
// view when given, and only then publishes it under its name: an opener never sees a
// half-made object. Returns 0; EEXIST when the name exists already; or another errno.
int createSharedMapping(std::string_view name, std::size_t size, SharedMapping& out,
                        const std::function<void(void*)>& init = {});

void unmapSharedMapping(SharedMapping& mapping);

// Removes every object of the current namespace; lock files too when includeLockFiles
// (for tests that clean up after themselves). Returns 0 or the first errno.
int removeNamespaceObjects(bool includeLockFiles = false);

// Full /dev/shm path of a named object of the current namespace ("" when the name or
// the namespace is not valid).
std::string sharedObjectPath(std::string_view name);

// Opens the namespace's lock file "<namespace>.<name>.lock" (created when missing) for
// reading and writing, for locks of the caller's own: 0 with the descriptor, which the
// caller closes, or errno.
int openNamespaceLockFile(std::string_view name, int& fd);

// The start-up lock. Blocks until held; 0 or errno. Release only after a 0.
int acquireStartupLock();
void releaseStartupLock();

// With the start-up lock held: sets empty when no process of the namespace is alive,
// after removing every object of the namespace. A process that holds its own liveness
// lock never finds the namespace empty. 0 or errno.
int probeNamespaceEmpty(bool& empty);
// Marks this process alive in the namespace for the rest of its life. 0 or errno.
int holdLiveness();
// Gives up this process's liveness lock (a start-up that failed).
void dropLiveness();
// Leaves the namespace at the end of the process: gives up the liveness lock and, under
// the start-up lock, removes every object of the namespace when no process of it is
// alive any more, so that the engine's shared memory goes with its last process.
// Nothing when this process never held the liveness lock.
void leaveNamespace();

}  // namespace platform
