// The ids of the events the engine reports to the event log (source "ZorIsam"). Every
// one is an error event, made with isamReportError (treeReportError in the tree code).
// Two carry an insertion string: kEventMappingFailed the system error number, and
// kEventTemplateNoMemory the engine's error number 130.
#pragma once

#include <cstdint>

namespace zorvik::isam {

// A named mapping cannot be opened, created or mapped (system error).
inline constexpr std::uint32_t kEventMappingFailed = 0xC0000021;
// No shared heap for the catalog at start-up.
inline constexpr std::uint32_t kEventCatalogNoHeap = 0xC0000022;
// No memory for the new-page template at start-up.
inline constexpr std::uint32_t kEventTemplateNoMemory = 0xC0000024;
// A file opened to be created or truncated is not empty.
inline constexpr std::uint32_t kEventNewFileNotEmpty = 0xC0000029;
// A file's size differs from the size recorded at its first open.
inline constexpr std::uint32_t kEventFileSizeChanged = 0xC000002A;
// A catalog entry is closed while its open count is 0.
inline constexpr std::uint32_t kEventCloseNotOpen = 0xC000002B;
// No free handle.
inline constexpr std::uint32_t kEventHandleTableFull = 0xC000002D;
// A handle that is not in use is freed.
inline constexpr std::uint32_t kEventBadHandleFreed = 0xC000002E;
// A new file's root would not be page 0.
inline constexpr std::uint32_t kEventRootNotFirstPage = 0xC000002F;
// A new file's first leaf would not be page 1.
inline constexpr std::uint32_t kEventLeafNotSecondPage = 0xC0000030;
// A page size above the largest is read.
inline constexpr std::uint32_t kEventPageSizeTooLarge = 0xC0000031;
// A purge frees a page that is latched.
inline constexpr std::uint32_t kEventPurgedPageLatched = 0xC0000032;
// A new page: the file's size differs from the catalog's.
inline constexpr std::uint32_t kEventFileSizeMismatch = 0xC0000033;
// A new page: no page number left.
inline constexpr std::uint32_t kEventFileFull = 0xC0000034;
// A new page: the file's size is not a whole number of pages.
inline constexpr std::uint32_t kEventFileSizeNotPages = 0xC0000035;
// A new page: its bytes cannot be written at the end.
inline constexpr std::uint32_t kEventNewPageWriteFailed = 0xC0000036;
// The head of the free list cannot be read.
inline constexpr std::uint32_t kEventFreePageReadFailed = 0xC0000037;
// The head of the free list is no free page.
inline constexpr std::uint32_t kEventBadFreePage = 0xC0000038;
// A page of the tree is not what its link promised.
inline constexpr std::uint32_t kEventDamagedTree = 0xC0000039;
// A split's key goes to a left sibling that does not exist.
inline constexpr std::uint32_t kEventNoLeftSibling = 0xC000003A;
// A split's key goes to a left sibling without entries.
inline constexpr std::uint32_t kEventEmptyLeftSibling = 0xC000003B;
// A file opened with truncation still has data.
inline constexpr std::uint32_t kEventTruncatedFileHasData = 0xC000003C;
// An OS file slot is closed while it holds no handle.
inline constexpr std::uint32_t kEventSlotHoldsNoHandle = 0xC000003D;
// An OS file slot number is out of range.
inline constexpr std::uint32_t kEventSlotOutOfRange = 0xC000003E;
// The name table's directory table is full.
inline constexpr std::uint32_t kEventDirectoryTableFull = 0xC000003F;
// No shared heap for a directory entry.
inline constexpr std::uint32_t kEventDirectoryNoHeap = 0xC0000040;
// A directory is given an id above 255.
inline constexpr std::uint32_t kEventDirectoryIdTooLarge = 0xC0000041;
// The file-name table is full.
inline constexpr std::uint32_t kEventNameTableFull = 0xC0000042;
// No shared heap for a file-name entry.
inline constexpr std::uint32_t kEventNameNoHeap = 0xC0000043;
// A file name's reference count is outside 1..254 at release.
inline constexpr std::uint32_t kEventNameRefsOutOfRange = 0xC0000045;
// Pages a dead writer held are put back as they were.
inline constexpr std::uint32_t kEventDeadWriterPagesPutBack = 0xC0000046;
// An open puts back a change a writer left half-done.
inline constexpr std::uint32_t kEventChangeRecovered = 0xC0000047;
// No process slot or thread record to note latches in.
inline constexpr std::uint32_t kEventLatchNotNoted = 0xC0000048;
// A change's journal cannot be cut off the file (the change is put back), or its mark
// cannot be cleared once it is (the next write of page 0 clears it).
inline constexpr std::uint32_t kEventJournalCutFailed = 0xC0000049;
// A page write that a killed writer left half-done is completed from its record.
inline constexpr std::uint32_t kEventPageWriteCompleted = 0xC000004A;

}  // namespace zorvik::isam
