// The runtime support's view of the platform; see glue.h.
#include "zvbus/glue.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"

void zvAlert(const char* caption, const char* text) { platform::alert(caption, text); }

void zvDebugOutput(const char* text) {
  // Flushed at once, so each message is out before the call returns.
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// The platform's thread id, cut to 32 bits.
uint32_t zvThreadId() { return static_cast<uint32_t>(platform::currentThreadId()); }

std::string zvTempFolder() {
  // Takes TMPDIR when it is set and not empty, else "/tmp". dir is never empty here, so back() is
  // valid. Example: "/var/tmp" becomes "/var/tmp/".
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string zvWindowsFolder() {
  // Takes the override variable when it is set and not empty, else a fixed folder, so this version
  // never returns an empty string.
  const char* w = std::getenv("ZORVIK_WINDIR");
  return (w && *w) ? w : "/etc/zorvik";
}

void zvReportEvent(const char* source, ZvEventType type, uint32_t id, int count,
                   const char* const* strings) {
  // Success has no type of its own: like Information, it is reported as information.
  int t = type == ZvEventType::Error     ? platform::kEventError
          : type == ZvEventType::Warning ? platform::kEventWarning
                                         : platform::kEventInformation;
  std::vector<std::string> texts;
  // Null texts become empty strings. strings must hold at least count entries.
  for (int i = 0; i < count; ++i) texts.emplace_back(strings[i] ? strings[i] : "");
  platform::reportEvent(source, t, id, texts);
}

namespace {

platform::RegRoot rootOf(ZvHive h) {
  return h == ZvHive::LocalMachine ? platform::RegRoot::LocalMachine
                                   : platform::RegRoot::CurrentUser;
}

}  // namespace

// Settings are read live: the hive file is read at every lookup.
bool zvRegKeyExists(ZvHive hive, const std::string& path) {
  // Each call loads the hive anew. A hive that fails to load counts as a missing key.
  platform::RegHive h;
  return platform::RegHive::load(rootOf(hive), h) == 0 && h.keyExists(path);
}

int zvRegReadText(ZvHive hive, const std::string& path, const std::string& name,
                  std::string& out) {
  platform::RegHive h;
  platform::RegValue v;
  if (platform::RegHive::load(rootOf(hive), h) != 0 || h.queryValue(path, name, v) != 0)
    return -1;
  // String values are returned as they are, and DWORD values as decimal text (30 gives "30"). Any
  // other type fails like a missing value.
  switch (v.type) {
    case platform::RegType::String: out = v.text; return 0;
    case platform::RegType::Dword: out = std::to_string(v.dword); return 0;
    default: return -1;
  }
}
