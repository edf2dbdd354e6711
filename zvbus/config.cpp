// Configuration lookup; see config.h.
#include "zvbus/config.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/profile.h"
#include "zvbus/buslog.h"
#include "zvbus/glue.h"
#include "zvbus/threadglob.h"
#include "zvbus/trace.h"

namespace {

// Size of each thread's own value buffer, into which getprofile copies a value taken from the
// settings.
constexpr int kValueSize = 256;

// Per-thread lookup state, stored in the TH_SLOT_CONFIG slot and freed by releaseConfig. lookup
// reads useSubKey and useThreadIni to add the per-thread registry sub key and INI file to the
// places it consults. valuePtr and valueSize start out as the record's own buffer, so a getprofile
// result points into this record and is overwritten by the same thread's next getprofile.
struct configThreadRecord {
  int useSubKey = 0;
  int useThreadIni = 0;
  std::string subKey;
  std::string threadIniPath;
  char valueBuffer[kValueSize] = {};
  char* valuePtr = valueBuffer;
  int valueSize = kValueSize;
};

// Release function of the config slot; the record it frees was made with new in configThreadInit.
void releaseConfig(void* p) { delete static_cast<configThreadRecord*>(p); }

// Registers the release function during static initialization, ahead of any record being stored in
// the slot by configThreadInit.
struct SlotRelease {
  SlotRelease() { thSetSlotRelease(TH_SLOT_CONFIG, releaseConfig); }
} g_slotRelease;

// Which places a lookup consults. The process's set is published once settled.
struct Switches {
  // The defaults match the initial values of the atomics below: until the switches are settled,
  // only the environment is on.
  bool useRegistry = false;
  bool useGlobalIni = false;
  bool useEnvironment = true;
};

// Published copies of the switches. setRegKey writes them and published() reads them, one load
// each.
std::atomic<bool> g_useRegistry{false};
std::atomic<bool> g_useGlobalIni{false};
std::atomic<bool> g_useEnvironment{true};
std::mutex g_settleMutex;  // held while the first lookup settles the switches
// Set only after setRegKey(0) has stored the switches; the release store pairs with the acquire
// load in configThreadInit, so a thread that sees true also sees the stored switches.
std::atomic<bool> g_settled{false};

std::mutex g_baseMutex;  // guards the root and base key
// The current user's product key is the default; setRegKey replaces the root and the base key
// together.
ZvHive g_root = ZvHive::CurrentUser;
std::string g_baseKey = "Software\\Calvaro\\Zorvik";

// Guards g_iniPath, which globalIniPath fills at its first use and configResetForTesting clears.
std::mutex g_iniPathMutex;
std::string g_iniPath;  // empty until first needed

// Display name of a hive for log lines and descriptions; any value other than LocalMachine is
// shown as the current user.
const char* rootName(ZvHive h) {
  return h == ZvHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

Switches published() {
  Switches s;
  s.useRegistry = g_useRegistry.load();
  s.useGlobalIni = g_useGlobalIni.load();
  s.useEnvironment = g_useEnvironment.load();
  return s;
}

// Makes sure the thread has a record and that the switches are settled before the record is
// returned. The result can be null when the slot could not be set, and lookup then skips the
// per-thread places.
configThreadRecord* threadRecord() {
  configThreadInit();
  return static_cast<configThreadRecord*>(thGetThreadLocals(TH_SLOT_CONFIG));
}

// Copies text into out, cut to size - 1 bytes and always NUL-terminated. It does nothing when out
// is null or size is not positive. Example: "abcdef" with size 4 gives "abc".
void copyCut(const char* text, char* out, int size) {
  if (!out || size <= 0) return;
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// The Windows folder, a '/' when it has none at its end, and "zorvik.ini"; the bare name
// when the folder cannot be had. Made once, at the first use.
std::string globalIniPath() {
  // The lock makes concurrent first uses build the path only once.
  std::lock_guard<std::mutex> lock(g_iniPathMutex);
  if (g_iniPath.empty()) {
    // An empty folder leaves the bare name "zorvik.ini", which is then a path relative to the
    // working folder.
    std::string folder = zvWindowsFolder();
    // The separator is added only when it is missing, so "/etc/zorvik" and "/etc/zorvik/" both
    // give "/etc/zorvik/zorvik.ini".
    if (!folder.empty() && folder.back() != '/') folder += '/';
    g_iniPath = folder + "zorvik.ini";
  }
  return g_iniPath;
}

// The lookup itself, over an explicit set of switches.
int lookup(const char* section, const char* key, const char* def, char* out, int size,
           const Switches& sw, configThreadRecord* rec) {
  // Clearing out first means every return leaves a terminated string in it, even when nothing is
  // copied.
  if (out && size > 0) out[0] = '\0';
  // A null key is treated as empty so that the descriptions below can still be built.
  if (!key) key = "";
  int result = 0;
  bool found = false;
  std::string description;
  // Without a thread record, the per-thread sub key and the per-thread INI file are never
  // consulted.
  const bool useSubKey = rec && rec->useSubKey;
  const bool useThreadIni = rec && rec->useThreadIni;

  // A null section skips the registry entirely. An empty section reads the value directly under
  // the base key, because regQueryProductValue then appends nothing to the path.
  if (section) {
    int r = -1;
    // The per-thread sub key is tried first. The shared product key gets a turn only when that try
    // gave -1 (key or value missing, or the value too long).
    if (useSubKey) r = regQueryProductValue(rec->subKey.c_str(), section, key, out, size,
                                            &description);
    if (r < 0 && sw.useRegistry)
      r = regQueryProductValue(nullptr, section, key, out, size, &description);
    // Any non-negative result counts as found, including 0 for an empty registry value. That stops
    // the lookup before the INI files.
    if (r >= 0) {
      found = true;
      result = r;
    }
  }
  // The INI files need a named section, so an empty section can only be satisfied by the registry.
  const bool sectionEmpty = section && !*section;
  // Reads one INI file with an empty default and overwrites the description with that file's path.
  // Only a positive length counts as found, so an empty INI value falls through to the next place
  // and finally to def.
  auto readIni = [&](const std::string& path) {
    result = platform::profileReadString(path, section, key, "", out, size);
    description = path + " [" + section + "] " + key;
    if (result > 0) found = true;
    else if (out && size > 0) out[0] = '\0';
  };
  // The per-thread INI file is consulted before the global one, and only when the thread has set a
  // path.
  if (!found && useThreadIni && section && !sectionEmpty && !rec->threadIniPath.empty())
    readIni(rec->threadIniPath);
  if (!found && sw.useGlobalIni && section && !sectionEmpty) {
    readIni(globalIniPath());
  }

  const char* shownSection = section ? section : "<null>";
  const char* suffix = "";
  // When nothing is found, the caller's default (null taken as empty) is copied, cut to size. The
  // result stays 0 even when the default is not empty.
  if (!found) {
    std::string d = def ? def : "";
    copyCut(d.c_str(), out, size);
    suffix = " -- not found";
    // For a miss, the description becomes a generic "[section] key" when both INI files were in
    // use, or "RegKey section\key" when only the registry and the sub key were. In any other case
    // the description of the last place tried is kept.
    if (sw.useGlobalIni && useThreadIni)
      description = std::string("[") + shownSection + "] " + key;
    else if (sw.useRegistry && useSubKey && !sw.useGlobalIni && !useThreadIni)
      description = std::string("RegKey ") + shownSection + "\\" + key;
  }
  // The line shows whatever now sits in out, whether that is the found value or the default.
  std::string line = "GetZorvikProfileString: " + description + " = '" +
                     (out && size > 0 ? out : "") + "'" + suffix + "\n";
  // Every lookup is written to the bus log while it is enabled, and to the trace when area 18 is
  // at level 8 or above.
  if (logEnabled()) logWrite(line.c_str(), -1);
  if (traceLevels.level[18] >= 8) tr_printf(0, "%s", line.c_str());
  return result;
}

// True only for values beginning with n or N. An empty value (a missing setting read with the ""
// default) gives false, so its switch stays on.
bool startsWithN(const char* v) { return v[0] == 'n' || v[0] == 'N'; }

}  // namespace

void configThreadInit() {
  // A fresh record is stored only when the thread has none. If storing it fails, the record is
  // deleted and the thread's lookups run without one.
  if (!thGetThreadLocals(TH_SLOT_CONFIG)) {
    auto* rec = new configThreadRecord;
    if (!thSetThreadLocals(TH_SLOT_CONFIG, rec)) delete rec;
  }
  // The first lookup of the process settles the switches; threads that look up at the
  // same time wait here until they are settled, and never see them half set.
  if (g_settled.load(std::memory_order_acquire)) return;
  // Checks again under the lock, because another thread may have settled the switches while this
  // one waited.
  std::lock_guard<std::mutex> lock(g_settleMutex);
  if (!g_settled.load(std::memory_order_relaxed)) {
    // setRegKey calls lookup directly rather than GetZorvikProfileString, so it does not reenter
    // configThreadInit and this lock.
    setRegKey(0);
    g_settled.store(true, std::memory_order_release);
  }
}

void setRegKey(int which) {
  ZvHive root;
  std::string base;
  {
    // Root and base are set together under the lock and copied out, so regQueryProductValue never
    // pairs one root with the other choice's base key.
    std::lock_guard<std::mutex> lock(g_baseMutex);
    g_root = which ? ZvHive::LocalMachine : ZvHive::CurrentUser;
    g_baseKey = which ? "SYSTEM\\CurrentControlSet\\Services\\Zorvik" : "Software\\Calvaro\\Zorvik";
    root = g_root;
    base = g_baseKey;
  }
  // When the calling thread has no record, the switches are left as they were.
  auto* rec = static_cast<configThreadRecord*>(thGetThreadLocals(TH_SLOT_CONFIG));
  if (!rec) return;

  const bool present = zvRegKeyExists(root, base);
  const std::string keyDescription = std::string(rootName(root)) + "\\" + base + "\\";
  std::string line = std::string("setRegKey: ") + (present ? "using" : "NOT FOUND --") +
                     " global registry key '" + keyDescription + "'\n";
  if (logEnabled()) logWrite(line.c_str(), -1);
  tr_printf(290, "%s", line.c_str());

  Switches sw;
  if (present) {
    // Only the registry is read while the two switches themselves are looked up.
    Switches registryOnly;
    registryOnly.useRegistry = true;
    registryOnly.useEnvironment = false;
    // A copy of the thread's record with its INI file turned off. The per-thread sub key is kept,
    // so a value there still takes precedence over the product key.
    configThreadRecord noThreadIni = *rec;
    noThreadIni.useThreadIni = 0;
    char value[128];
    sw.useRegistry = true;
    // The empty section reads the value directly under the base key. The "" default means a
    // missing value leaves the switch on.
    lookup("", "UseGlobalIniFile", "", value, sizeof value, registryOnly, &noThreadIni);
    // Example: "No" or "n" turns the global INI off, while "Yes", "0" or a missing value leaves it
    // on.
    sw.useGlobalIni = !startsWithN(value);
    if (!sw.useGlobalIni) tr_printf(290, "setRegKey: %s=%s\n", keyDescription.c_str(), value);
    lookup("", "UseEnvironment", "", value, sizeof value, registryOnly, &noThreadIni);
    sw.useEnvironment = !startsWithN(value);
    if (!sw.useEnvironment) tr_printf(290, "setRegKey: %s=%s\n", keyDescription.c_str(), value);
  } else {
    // Without the key, the registry is off and the global INI and the environment are both on.
    sw.useRegistry = false;
    sw.useGlobalIni = true;
    sw.useEnvironment = true;
  }
  // The switches are stored one at a time. For other threads, the settle flag in configThreadInit
  // is what orders these stores, and only for the first settling.
  g_useRegistry.store(sw.useRegistry);
  g_useGlobalIni.store(sw.useGlobalIni);
  g_useEnvironment.store(sw.useEnvironment);
}

int regQueryProductValue(const char* subKey, const char* section, const char* valueName,
                         char* out, int size, std::string* description) {
  ZvHive root;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    root = g_root;
    path = g_baseKey;
  }
  // Each part is appended only when it is given and not empty. Example: sub key "A" and section
  // "Net" give "<base>\A\Net".
  if (subKey && *subKey) path += std::string("\\") + subKey;
  if (section && *section) path += std::string("\\") + section;
  const std::string name = valueName ? valueName : "";
  // The description is built before the existence check, so callers can log the path even when the
  // key is missing.
  if (description) *description = std::string(rootName(root)) + "\\" + path + "\\" + name;

  if (!zvRegKeyExists(root, path)) return -1;
  // An empty value name asks only whether the key exists: it returns 0 without reading anything.
  if (name.empty()) return 0;
  std::string value;
  // A value needs room for its NUL, so one of size or more characters fails and clears out.
  // Example: size 8 holds at most 7 characters.
  if (zvRegReadText(root, path, name, value) != 0 || !out || size <= 0 ||
      value.size() >= static_cast<size_t>(size)) {
    if (out && size > 0) out[0] = '\0';
    return -1;
  }
  // The copy includes the terminating NUL.
  std::memcpy(out, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size());
}

int GetZorvikProfileString(const char* section, const char* key, const char* def, char* out,
                           int size) {
  // Every public lookup goes through threadRecord, so the switches are settled before the first
  // read.
  configThreadRecord* rec = threadRecord();
  return lookup(section, key, def, out, size, published(), rec);
}

const char* getprofile(const char* name) {
  configThreadRecord* rec = threadRecord();
  const char* value = nullptr;
  // The environment is consulted first, and only while its switch is on.
  if (name && g_useEnvironment.load()) value = std::getenv(name);
  // Falls back to section "Environment", written into the thread's buffer. Only a positive length
  // is accepted, so an empty setting gives null.
  if (!value && rec && name &&
      lookup("Environment", name, "", rec->valuePtr, rec->valueSize, published(), rec) > 0)
    value = rec->valuePtr;
  // Traced and logged only when area 18 is at level 8 or above.
  if (traceLevels.level[18] >= 8) {
    std::string line = std::string("getprofile: '") + (name ? name : "") + "', returning '" +
                       (value ? value : "< null >") + "'\n";
    tr_printf(0, "%s", line.c_str());
    logWrite(line.c_str(), -1);
  }
  return value;
}

int getDefaultIniPath(char* buf, int size) {
  const std::string path = globalIniPath();
  // The returned length is the full path's, which can exceed size - 1 when the copy was cut.
  copyCut(path.c_str(), buf, size);
  tr_printf(292, "getDefaultIniPath: '%s'\n", path.c_str());
  return static_cast<int>(path.size());
}

// The root and base key are not reset here: the next settling calls setRegKey(0), which sets them
// again. Thread records are also kept, with their sub keys and INI paths.
void configResetForTesting() {
  std::lock_guard<std::mutex> lock(g_settleMutex);
  g_settled.store(false);
  g_useRegistry.store(false);
  g_useGlobalIni.store(false);
  g_useEnvironment.store(true);
  std::lock_guard<std::mutex> pathLock(g_iniPathMutex);
  g_iniPath.clear();
}
