// Recorders for the archive utility's tests. A prompt recorder keeps every box text and
// answers questions with `yes`. A progress sink for worker tests: records every code in order, shows (keeps) the first
// queued message of a failure as the dialog would, and can act on a code, for example
// set the cancel bit when the first bar step arrives.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/document_rules.h"
#include "archive/toc_reader.h"
#include "archive/worker_job.h"
#include "archive/prompts.h"
#include "toolcore/messages.h"

struct PromptRecorder : UiPrompts {
    bool yes = false;
    std::vector<std::string> texts;
    void Message(const std::string& text, BoxIcon) override { texts.push_back(text); }
    bool AskYesNo(const std::string& text) override {
        texts.push_back(text);
        return yes;
    }
};

struct JobRecorder : ProgressSink {
    struct Event {
        int code;
        std::int64_t value;
        std::string text;
    };
    std::vector<Event> events;
    std::string shown;  // the first queued text of a failure
    std::vector<std::string> texts;  // every queued text of a failure, as the box shows them
    std::function<void(int code)> onCode;

    void Progress(int code, std::int64_t value, const std::string& text) override {
        events.push_back({code, value, text});
        if (code == kCodeFinished && value != 0) {
            while (auto queued = popMessage()) texts.push_back(*queued);
            if (!texts.empty()) shown = texts.front();
        }
        if (onCode) onCode(code);
    }
    int Count(int code) const {
        int n = 0;
        for (const auto& e : events) n += e.code == code ? 1 : 0;
        return n;
    }
    // The finished code's value; fails the test unless it came exactly once, last.
    std::int64_t Finished() const {
        EXPECT_EQ(Count(kCodeFinished), 1);
        EXPECT_FALSE(events.empty());
        return events.empty() ? -999 : events.back().value;
    }
};

// Runs the job's worker on a thread of its own, as the progress dialog does, and waits.
inline void runJob(COperationJob& job, JobRecorder& sink) {
    job.notify = &sink;
    if (job.rangeSize == 0) job.rangeSize = 100;
    discardMessages();
    std::thread worker([&job] { job.worker(job); });
    worker.join();
}

// Reads the table of contents of an opened archive as the document does; the finished
// code's value.
inline std::int64_t readToc(SeqArchive& archive, JobRecorder& sink) {
    COperationJob job;
    job.worker = ReadTocThread;
    job.archive = &archive;
    sink = JobRecorder{};
    runJob(job, sink);
    return sink.Finished();
}
