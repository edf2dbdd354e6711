// add_helper ARCHIVE KILL_AT CUT FILE...: opens ARCHIVE as the document does (reading its
// table of contents) and adds the files to it as Add Files does. Its KILL_AT-th write of
// the archive (counted from 1; 0 for none) kills it with SIGKILL: after writing, when
// CUT is 1, the part of that write before the first 4 KiB boundary it crosses (as a
// kill can cut a write), else nothing of it. A run that is not killed prints
// "writes N" (the number of writes it made), "finished R" (the add's result) and "rows
// NAME,..." (the sections the window lists after the add).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/document_rules.h"
#include "archive/toc_reader.h"
#include "archive/transfer.h"
#include "archive/worker_job.h"
#include "isam/zi.h"
#include "toolcore/messages.h"

namespace {

int g_killAt = 0;
bool g_cut = false;
int g_writes = 0;

// The part of a write of count bytes at offset `at` that a kill lets through.
std::size_t cutLength(off_t at, std::size_t count) {
    const off_t boundary = (at / 4096 + 1) * 4096;
    return g_cut && at + off_t(count) > boundary ? std::size_t(boundary - at) : 0;
}

ssize_t killingPwrite(int fd, const void* data, std::size_t count, off_t at) {
    if (++g_writes == g_killAt) {
        if (const std::size_t part = cutLength(at, count)) {
            static_cast<void>(::pwrite(fd, data, part, at));
        }
        ::raise(SIGKILL);
    }
    return ::pwrite(fd, data, count, at);
}

ssize_t killingWrite(int fd, const void* data, std::size_t count) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const ssize_t put = killingPwrite(fd, data, count, at);
    if (put > 0) ::lseek(fd, at + put, SEEK_SET);
    return put;
}

const SeqFileIo kKilling{killingWrite, killingPwrite};

struct Sink : ProgressSink {
    std::int64_t finished = -999;
    void Progress(int code, std::int64_t value, const std::string&) override {
        if (code != kCodeFinished) return;
        finished = value;
        while (auto text = popMessage()) std::fprintf(stderr, "%s\n", text->c_str());
    }
};

std::int64_t run(COperationJob& job) {
    Sink sink;
    job.notify = &sink;
    job.rangeSize = 100;
    job.worker(job);
    return sink.finished;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    g_killAt = std::atoi(argv[2]);
    g_cut = std::atoi(argv[3]) != 0;
    if (zorvik::isam::ziinit() != 0) return 1;
    SeqArchive archive;
    if (openArchiveFile(archive, argv[1]) != 1) return 1;
    COperationJob toc;
    toc.worker = ReadTocThread;
    toc.archive = &archive;
    afterTocRead(archive, int(run(toc)));
    if (!canAddFiles(archive)) return 1;
    if (archive.Size() == 0) archive.seq.format = kSeqFormatCurrent;

    setSeqFileIo(&kKilling);
    COperationJob add;
    add.worker = AddThread;
    add.archive = &archive;
    add.fileTypeName = "ZOR-ISAM";
    for (int i = 4; i < argc; ++i) add.files.push_back(argv[i]);
    const std::int64_t result = run(add);
    setSeqFileIo(nullptr);
    if (!add.notice.empty()) std::fprintf(stderr, "%s\n", add.notice.c_str());
    std::printf("writes %d\nfinished %lld\n", g_writes, static_cast<long long>(result));
    // The rows the window shows after the add.
    std::string rows;
    for (const SeqHeader* e : archive.Entries()) rows += (rows.empty() ? "" : ",") + std::string(e->name);
    std::printf("rows %s\n", rows.c_str());
    archive.Clear();
    zorvik::isam::ziexit();
    return result == 0 ? 0 : 1;
}
