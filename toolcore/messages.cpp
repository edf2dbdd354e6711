// The queue is one per process. The archive utility hands it from a worker thread to the
// user-interface thread, so it is guarded by a mutex although only one thread uses it at
// a time by design.
#include "toolcore/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace {

std::mutex queueLock;
std::deque<std::string>& queue() {
    static std::deque<std::string> texts;
    return texts;
}

}  // namespace

void pushMessage(const char* format, ...) {
    char text[kMessageMax + 1];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    try {
        std::string copy(text);
        std::lock_guard<std::mutex> hold(queueLock);
        queue().push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        // Out of memory: the text is lost, the queue stays intact.
    }
}

std::optional<std::string> popMessage() {
    std::lock_guard<std::mutex> hold(queueLock);
    if (queue().empty()) return std::nullopt;
    std::string text = std::move(queue().front());
    queue().pop_front();
    return text;
}

const char* errnoText() {
    thread_local char text[256];
    int err = errno;
    if (err == 0) return "errno = 0";
    // GNU strerror_r: returns the text, which may or may not be in our buffer.
    const char* reason = strerror_r(err, text, sizeof text);
    if (reason != text) {
        std::snprintf(text, sizeof text, "%s", reason);
    }
    errno = 0;
    return text;
}

void lowerCase(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text >= 'A' && *text <= 'Z') *text = char(*text - 'A' + 'a');
    }
}

std::string printableText(const char* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c <= 0x7E) {
            text += char(c);
        } else {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xF];
        }
    }
    return text;
}
