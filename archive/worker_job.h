// The job block of one long operation and the protocol its worker speaks.
//
// A worker runs on a thread of its own and reports to a ProgressSink with these codes:
//   1 text  first text line (the current file or section)
//   2 text  second text line (the current key, with -r)
//   3 n     bar range 0..n (low 16 bits), position 0
//   4 n     bar step n (times 1000 unless -r)
//   5       one bar step
//   99 r    finished: 0 nothing to report, else a failure whose queued messages the
//           sink shows, all of them in order. Sent exactly once, as the worker's last
//           message.
// Each call returns only after the sink has handled it, so texts stay valid and the
// message queue is read only while the worker waits in code 99.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/seq_archive.h"
#include "toolcore/export_import.h"
#include "toolcore/seq_file.h"

inline constexpr int kCodeLine1 = 1;
inline constexpr int kCodeLine2 = 2;
inline constexpr int kCodeRange = 3;
inline constexpr int kCodeStepSize = 4;
inline constexpr int kCodeStep = 5;
inline constexpr int kCodeFinished = 99;

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void Progress(int code, std::int64_t value, const std::string& text) = 0;
};

struct COperationJob;
struct KeyListingJob;
using WorkerProc = int (*)(COperationJob&);

// The job block: the tool core's options first, then what the worker needs.
struct COperationJob : ToolOptions {
    ProgressSink* notify = nullptr;
    WorkerProc worker = nullptr;
    SeqArchive* archive = nullptr;
    std::string targetFolder;
    std::string fileTypeName;
    std::vector<std::string> files;
    std::vector<SeqHeader*> tocEntries;
    std::string beginKey;
    std::string endKey;
    std::int32_t rangeSize = 0;
    KeyListingJob* keyListing = nullptr;  // the View-keys listing
    // What the user is told once the operation has ended, whatever its result: what an
    // Add cut off the end of the archive before it wrote (empty: nothing to tell).
    std::string notice;
    bool stepProgress = true;
    bool recordText = true;
    bool recordProgress = false;  // -r: a bar step and the key per progress call
    // The bar of a run over many sections (extraction): its position is the share of the
    // run's work done, where each section's work is its records (at least 1).
    std::int64_t barUnits = 0;         // the run's work
    std::int64_t barUnitsDone = 0;     // the work of the sections finished
    std::int64_t barSectionUnits = 0;  // the work of the current section
    std::int32_t barPositions = 0;     // bar steps over the whole run (0: no such bar)
    std::int32_t barShown = 0;         // bar steps sent

    COperationJob() { flags = 0; progressInterval = 0; }

    // Sets the bar up for a run of `units` work: code 3 with its range, code 4 with 1.
    void StartBar(std::int64_t units);
    // Sends the bar steps that bring it to `unitsDone` of the run's work.
    void AdvanceBar(std::int64_t unitsDone);

    void Send(int code, std::int64_t value = 0) const;
    void SendText(int code, const std::string& text) const;
    bool Cancelled() const { return (flags.load() & kToolCancel) != 0; }
};
