/*
 * Sends event reports to a replaceable sink, or to syslog when none is set, and alerts to a
 * replaceable hook, or to standard error when none is set. Each setter swaps its function under
 * its own mutex. reportEvent and alert copy the function under that lock and call it after the
 * lock is released, so a sink or hook may itself call the setters.
 */
#include "platform/eventlog.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

std::mutex g_eventMutex;  // guards the sink and the openlog/syslog/closelog sequence
EventSink g_eventSink;

std::mutex g_alertMutex;
AlertHook g_alertHook;

int priorityOf(int type) {
    if (type == kEventInformation) return LOG_INFO;
    if (type == kEventWarning) return LOG_WARNING;
    return LOG_ERR;
}

}  // namespace

void setEventSink(EventSink sink) {
    std::lock_guard<std::mutex> guard(g_eventMutex);
    g_eventSink = std::move(sink);
}

std::string eventText(std::uint32_t id, const std::vector<std::string>& strings) {
    char head[32];
    std::snprintf(head, sizeof head, "event 0x%08X", static_cast<unsigned>(id));
    std::string text = head;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        // For id 0x21 and strings {"2", "x"} the text is "event 0x00000021: 2; x"; with no strings
        // it is just "event 0x00000021".
        text += i ? "; " : ": ";
        text += strings[i];
    }
    return text;
}

void reportEvent(const std::string& source, int type, std::uint32_t id,
                 const std::vector<std::string>& strings) {
    EventSink sink;
    {
        std::lock_guard<std::mutex> guard(g_eventMutex);
        // The sink is copied so it runs after the guard is released; the syslog branch stays under
        // the lock.
        sink = g_eventSink;
        if (!sink) {
            // openlog sets a process-wide ident, so openlog, syslog and closelog run under
            // g_eventMutex; another thread cannot swap the source between them.
            std::string text = eventText(id, strings);
            ::openlog(source.c_str(), LOG_PID, LOG_USER);
            ::syslog(priorityOf(type), "%s", text.c_str());
            ::closelog();
            return;
        }
    }
    sink(EventReport{source, type, id, strings});
}

void setAlertHook(AlertHook hook) {
    std::lock_guard<std::mutex> guard(g_alertMutex);
    g_alertHook = std::move(hook);
}

void alert(const std::string& title, const std::string& text) {
    AlertHook hook;
    {
        std::lock_guard<std::mutex> guard(g_alertMutex);
        hook = g_alertHook;
    }
    if (hook) {
        hook(title, text);
        return;
    }
    // One write, so that lines of several threads do not interleave.
    std::string line = title.empty() ? text : title + ": " + text;
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        // Any write error, EINTR included, drops the rest of the line.
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
