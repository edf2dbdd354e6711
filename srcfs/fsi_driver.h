// What the drivers of the file service interface keep alike in their per-thread states:
// the stack of service function names (its top names the running function in trace lines
// and error records), the NUL-terminated copy of a request's file name, and the open-file
// table, an array of pointers to records whose index is the driver handle.
#pragma once

#include <cstdint>
#include <cstring>

#include "srcfs/fsi_alloc.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_trace.h"

inline constexpr int kDriverNameDepth = 8;

struct DriverNameStack {
    const char* names[kDriverNameDepth];
    int depth;

    const char* top() const { return depth > 0 ? names[depth - 1] : nullptr; }
    const char* topText() const { return depth > 0 ? names[depth - 1] : ""; }
};

// Names a running service function for as long as it runs: pushed while the stack has
// room, popped while it is not empty.
class DriverNameScope {
public:
    DriverNameScope(DriverNameStack& stack, const char* name) : stack_(stack) {
        if (stack_.depth < kDriverNameDepth) stack_.names[stack_.depth++] = name;
    }
    ~DriverNameScope() {
        if (stack_.depth > 0) --stack_.depth;
    }
    DriverNameScope(const DriverNameScope&) = delete;
    DriverNameScope& operator=(const DriverNameScope&) = delete;

private:
    DriverNameStack& stack_;
};

// A NUL-terminated copy of the request's name, freed when it goes out of scope unless
// released.
class RequestName {
public:
    RequestName() = default;
    ~RequestName() { fsFree(name_); }
    RequestName(const RequestName&) = delete;
    RequestName& operator=(const RequestName&) = delete;
    FsCode take(const FsRequest* rq, uint16_t nameLen) {
        if (rq == nullptr || rq->buffer == nullptr) return FS_EARGUMENT;
        // The name ends at its length or at a NUL before it, whichever comes first.
        return fsStrDup(rq->buffer, strnlen(rq->buffer, nameLen), &name_);
    }
    char* get() const { return name_; }
    char* release() {
        char* n = name_;
        name_ = nullptr;
        return n;
    }

private:
    char* name_ = nullptr;
};

// The open-file table of a driver. A record (of fsMalloc, with an owned `name` of
// fsMalloc) takes the first empty place; the table is made with `First` places at the
// first add and grows by `Growth` when full, never past 16-bit handles.
template <typename File, uint16_t First, uint16_t Growth>
struct DriverFileTable {
    File** files = nullptr;
    uint16_t count = 0;
    uint16_t capacity = 0;

    // Copies `file` into a new record; 0, FS_EMEMORY or FS_EMAXATTACH.
    FsCode add(const File& file, uint16_t* handle) {
        File* record = nullptr;
        FsCode code = fsMalloc(&record, sizeof(File));
        if (code != 0) return code;
        *record = file;
        uint16_t at = 0;
        if (count == capacity) {
            code = grow(&at);
            if (code != 0) {
                fsFree(record);
                return code;
            }
        } else {
            while (files[at] != nullptr) ++at;
        }
        files[at] = record;
        ++count;
        *handle = at;
        return 0;
    }

    // The record of a handle; null when the handle names no attached file.
    File* find(uint16_t handle) const {
        return handle < capacity ? files[handle] : nullptr;
    }

    // Frees the record of an attached handle and its name, and empties its place.
    void remove(uint16_t handle) {
        fsFree(files[handle]->name);
        fsFree(files[handle]);
        files[handle] = nullptr;
        --count;
    }

    // Frees every record left and the table.
    void clear() {
        for (uint16_t h = 0; h < capacity; ++h)
            if (files[h] != nullptr) remove(h);
        fsFree(files);
        files = nullptr;
        count = 0;
        capacity = 0;
    }

    // At thread end: the memory only, without the allocator's counters.
    void forget() {
        for (uint16_t h = 0; h < capacity; ++h) {
            if (files[h] == nullptr) continue;
            fsiReleaseRaw(files[h]->name);
            fsiReleaseRaw(files[h]);
        }
        fsiReleaseRaw(files);
        files = nullptr;
        count = 0;
        capacity = 0;
    }

private:
    // Makes room at the end of a full table; *at is its first new place.
    FsCode grow(uint16_t* at) {
        const int grown = capacity == 0 ? First : capacity + Growth;
        if (grown > 0xFFFF) return FS_EMAXATTACH;
        File** table = files;
        const FsCode code = table == nullptr ? fsMalloc(&table, grown * sizeof(File*))
                                             : fsRealloc(&table, grown * sizeof(File*));
        if (code != 0) return code;
        for (int i = capacity; i < grown; ++i) table[i] = nullptr;
        files = table;
        *at = capacity;
        capacity = static_cast<uint16_t>(grown);
        return 0;
    }
};

// A driver's trace line about one call on a file: "<tag> <function>: <call>(<file>,
// <handleLabel>=<handle>) - <outcome>.", without the handle part when `handle` is -1.
inline void traceFileCall(const char* tag, const char* function, const char* call,
                          const char* fileName, const char* handleLabel, int handle,
                          const char* outcome) {
    if (handle >= 0)
        traceWrite("%s %-15.15s: %s(%s, %s=%d) - %s.\n", tag, function, call, fileName,
                   handleLabel, handle, outcome);
    else
        traceWrite("%s %-15.15s: %s(%s) - %s.\n", tag, function, call, fileName, outcome);
}
