// Per-thread engine state, handle records and the mode numbers of the `zi` calls.
//
// Every engine call is made by a thread on a handle that belongs to that thread. A
// thread's state (`IsamThreadState`) is thread-local: its last error, its table of
// handle records (one table of `USERFILES` records per user slot of the process's
// handle area, bound when the thread attaches), and the search hint and high-water mark
// that make allocation hand out the lowest free number. A handle is the index of its
// record in the calling thread's own table, so the same number in two threads names two
// different records. Nothing here takes a lock: a table is used only by its thread.
#pragma once

#include <cstdint>

namespace zorvik::isam {

struct CatalogEntry;  // the file's shared catalog entry
struct PageBuffer;    // a page buffer of the shared page cache
struct RAB;           // a handle's record access block in the shared heap

// Open bits of `ziopen`.
constexpr int ZI_OPEN_NEW = 0x100;    // new file: its header is not read
constexpr int ZI_OPEN_TRUNC = 0x200;  // opened truncated to 0 bytes: header not read
constexpr int ZI_OPEN_EXCL = 0x400;   // exclusive: 116 when the file is open anywhere

// Read modes of `ziread`.
constexpr int ZI_CURR = 0;
constexpr int ZI_NEXT = 1;
constexpr int ZI_PREV = 2;
constexpr int ZI_EQ = 16;
constexpr int ZI_GT = 17;
constexpr int ZI_LT = 18;
constexpr int ZI_GE = 19;
constexpr int ZI_LE = 20;
constexpr int ZI_LOCK = 0x80;  // added to a read mode: lock the record read

// Write modes of `ziwrite`.
constexpr int ZI_WRITE = 48;    // insert, or replace the record with the same key
constexpr int ZI_INSERT = 49;   // insert only
constexpr int ZI_REWRITE = 50;  // replace only
constexpr int ZI_SEQLOAD = 0xC0;  // added to a write mode: sequential-load hint

// Operation mode recorded by a delete.
constexpr int ZI_DELETE = 64;

// Handle record flags.
constexpr uint16_t HANDLE_IN_USE = 0x0001;
constexpr uint16_t HANDLE_SEQLOAD = 0x0010;

// One handle record. The handle area is private to its process, so the record holds
// this process's pointers.
struct IsamHandle {
  uint16_t flags;         // HANDLE_IN_USE, HANDLE_SEQLOAD
  uint16_t openMode;      // the mode passed to ziopen
  CatalogEntry* entry;    // the file's catalog entry
  RAB* rab;               // the handle's record access block, null when none
  int32_t owner;          // thread id of the owner
  PageBuffer* leaf;       // the leaf the running operation works on
  const char* dirText;    // the file's directory text in the name table
  const char* nameText;   // the file's name text in the name table
  int16_t number;         // handle number (index in the table)
  int16_t opMode;         // operation mode of the running call (ZI_DELETE for a delete)
  int16_t length;         // buffer / record / key length of the running call
  uint16_t childPage;     // child page of an index entry being inserted
  int32_t latchType;      // 1 shared (reads), 2 exclusive (writes and deletes)
  void* data;             // the caller's key or record buffer
};

// The calling thread's engine state.
struct IsamThreadState {
  int32_t zierrno = 0;
  IsamHandle* table = nullptr;  // this thread's handle records, none while unattached
  int32_t searchHint = 0;       // lowest handle number that may be free
  int32_t highWater = -1;       // highest number allocated since the thread attached
  int32_t capacity = 0;         // records in the table; 0 while unattached
  int32_t userSlot = -1;        // slot held in the handle area, -1 when none
  int32_t userStamp = 0;        // the thread id, set at the first open, never cleared
};

// The calling thread's state.
IsamThreadState& isamThreadState();

// The calling thread's id as the engine records it (gettid: unique across processes).
int32_t isamThreadId();

// Binds the calling thread to a handle table of `capacity` records (the attach), with
// search hint 0 and high-water mark -1; `unbindThreadHandleTable` drops it (the detach),
// after which every allocation fails with 132. The records are not touched.
void bindThreadHandleTable(IsamHandle* table, int32_t capacity);
void unbindThreadHandleTable();

// Lowest free handle number of the calling thread: 0 with the number, or 132 (and an
// event) when the table is full or the thread is not attached.
int allocIsamHandle(int32_t* handle);
// The record of one of the calling thread's handles: 0, or 134 when the number is
// negative, above the high-water mark, not in use or owned by another thread.
int getIsamHandle(int32_t handle, IsamHandle** record);
// Frees a handle: 0, or 134 (and an event) under the same checks as getIsamHandle.
int freeIsamHandle(int32_t handle);

}  // namespace zorvik::isam
