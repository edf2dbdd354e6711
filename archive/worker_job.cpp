// The job block of a long operation and the progress hook of export and import.
#include "archive/worker_job.h"

#include <algorithm>

void COperationJob::Send(int code, std::int64_t value) const {
    if (notify != nullptr) notify->Progress(code, value, std::string());
}

void COperationJob::SendText(int code, const std::string& text) const {
    if (notify != nullptr) notify->Progress(code, 0, text);
}

void COperationJob::StartBar(std::int64_t units) {
    // The dialog moves the bar by 1000 per step unless -r: a range of positions x 1000
    // stays within the 16 bits of the range code.
    const std::int64_t most = recordProgress ? 1000 : 65;
    barUnits = std::max<std::int64_t>(units, 1);
    barUnitsDone = 0;
    barSectionUnits = 0;
    barPositions = std::int32_t(std::min(barUnits, most));
    barShown = 0;
    Send(kCodeRange, std::int64_t(barPositions) * (recordProgress ? 1 : 1000));
    Send(kCodeStepSize, 1);
}

void COperationJob::AdvanceBar(std::int64_t unitsDone) {
    if (barPositions <= 0) return;
    unitsDone = std::clamp<std::int64_t>(unitsDone, 0, barUnits);
    const auto due = std::int32_t(unitsDone * barPositions / barUnits);
    while (barShown < due) {
        Send(kCodeStep);
        ++barShown;
    }
}

// The progress hook of export and import: the bar follows the records done, and with -r
// the current key is shown.
int ToolProgressHook(int event, ToolOptions* options, std::int32_t count, const char* keyText) {
    if (event != 1) return event - 1;
    auto* job = static_cast<COperationJob*>(options);
    if (job->stepProgress) {
        job->AdvanceBar(job->barUnitsDone + std::min<std::int64_t>(count, job->barSectionUnits));
    }
    if (job->recordText && job->recordProgress) {
        job->SendText(kCodeLine2, keyText != nullptr ? keyText : "");
    }
    return 0;
}
