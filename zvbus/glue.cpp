// The runtime support's view of the platform; see glue.h.
#include "zvbus/glue.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void zvAlert(const char* caption, const char* text) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
}

void zvDebugOutput(const char* text) { std::fputs(text, stderr); }

uint32_t zvThreadId() { return static_cast<uint32_t>(::gettid()); }

std::string zvTempFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string zvWindowsFolder() {
  const char* w = std::getenv("ZORVIK_WINDIR");
  return (w && *w) ? w : "/etc/zorvik";
}

void zvReportEvent(const char*, ZvEventType, uint32_t, int, const char* const*) {}

bool zvRegKeyExists(ZvHive, const std::string&) { return false; }

int zvRegReadText(ZvHive, const std::string&, const std::string&, std::string&) { return -1; }
