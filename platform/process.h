// Thread and process identity, and the IPC namespace of the engine's shared objects.
//
// Thread ids are the kernel's (gettid), unique across every process of the machine, so
// that a thread id stored in shared memory names one holder everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The calling thread's kernel id.
std::int32_t currentThreadId();
// The calling process's id.
std::int32_t currentProcessId();

// A tag of a process's start time (of a thread's, for a thread id): the low 16 bits of
// its start in clock ticks since boot, so that a process id that the system gave again to
// a new process is not taken for the old one; 0 when the process does not exist. currentProcessStartTag is the
// calling process's, read once.
std::uint16_t processStartTag(std::int32_t pid);
std::uint16_t currentProcessStartTag();
// Whether the process `pid` that started with `startTag` is still there (a zombie counts
// as gone). A tag of 0 checks the id alone.
bool processAlive(std::int32_t pid, std::uint16_t startTag);

// The namespace that prefixes every named shared object: $ZORVIK_IPC_NAMESPACE, or
// "zorvik" when it is unset or empty. A namespace holds only letters, digits, '_' and
// '-' (at most 64 of them); any other value yields "" and every named object of the
// platform layer then fails with EINVAL instead of landing in some other namespace.
std::string ipcNamespace();

}  // namespace platform
