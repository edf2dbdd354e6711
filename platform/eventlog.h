// The event log and the alert hook.
//
// Event reports go to syslog(3) by default: the source ("ZorIsam", "Zor32Srv") is the
// ident, the report type chooses the priority (1 information, 2 warning, anything
// else error), and the text is the event id in hex followed by the insertion strings,
// e.g. "event 0xC0000021: 2". Each report opens and closes the log under one process
// lock, so several sources can report from one process. Tests replace the sink.
//
// Alerts are what a desktop program would show in a message box (start-up failures,
// debug boxes). By default they are one line on standard error, which never blocks;
// the archive utility replaces the hook with a message box.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kEventInformation = 1;
inline constexpr int kEventWarning = 2;
inline constexpr int kEventError = 3;

struct EventReport {
    std::string source;
    int type = kEventError;
    std::uint32_t id = 0;
    std::vector<std::string> strings;
};

using EventSink = std::function<void(const EventReport&)>;

// Replaces the sink; an empty function restores syslog.
void setEventSink(EventSink sink);

// Hands one report to the sink.
void reportEvent(const std::string& source, int type, std::uint32_t id,
                 const std::vector<std::string>& strings);

// The text the syslog sink writes: "event 0x%08X", then ": " and the strings joined
// by "; " when there are any.
std::string eventText(std::uint32_t id, const std::vector<std::string>& strings);

using AlertHook = std::function<void(const std::string& title, const std::string& text)>;

// Replaces the alert hook; an empty function restores the line on standard error.
void setAlertHook(AlertHook hook);

// Raises one alert: by default "title: text" and a line end on standard error.
void alert(const std::string& title, const std::string& text);

}  // namespace platform
