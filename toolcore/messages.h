// The tool core's message queue and small text helpers.
//
// A failing tool-core operation returns -1 and queues the text that tells the user why.
// The queue is one first-in first-out list per process; callers print every text
// (console tools), show the first and discard the rest (the archive utility), or simply
// drain it. A text is formatted into at most 499 characters; a longer one is cut.
#pragma once

#include <optional>
#include <string>

inline constexpr int kMessageMax = 499;

// Formats the text printf-style and appends it at the tail of the queue. When memory
// runs out the text is dropped and the queue stays as it was.
void pushMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Removes and returns the oldest text; nothing when the queue is empty.
std::optional<std::string> popMessage();

// The C runtime's text for the current errno, or "errno = 0" when errno is clear.
// errno is cleared, so a second call in a row gives "errno = 0". The text stays valid
// until the calling thread's next call.
const char* errnoText();

// Lower-cases a NUL-terminated text in place (ASCII letters only, whatever the locale).
void lowerCase(char* text);

// Bytes as a text that is safe on a terminal: printable ASCII as it is, every other byte
// (control bytes, NUL, bytes above 0x7E) as \xNN; always all `length` bytes.
std::string printableText(const char* bytes, std::size_t length);
