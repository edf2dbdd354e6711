// Engine configuration from the registry, its accessors, the version record and the
// event-log reports. See engine_config.h.
#include "isam/engine_config.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/utsname.h>
#include <vector>

#include "isam/page_cache.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

namespace zorvik::isam {

namespace {

constexpr const char* kConfigKey = "SOFTWARE\\Calvaro\\ZorIsam";
constexpr std::size_t kQueryBufferSize = 10;  // the value buffer of one query
constexpr std::int64_t kMaxTotal = 0x7FFFFFFF;

// The process's private block, which initEngine makes current until the shared block is attached.
EngineConfig g_private{};
// Null until setEngineConfig runs; the release store pairs with the acquire load in
// getEngineConfig, so a reader that sees the pointer also sees the block's fields as they were
// written before it was published.
std::atomic<EngineConfig*> g_current{nullptr};
std::atomic<int> g_mode{0};
// Set by readIsamRegistry: reset to 0 first, then given the registry's CURRCHK only when the key
// exists.
std::atomic<int> g_currChk{0};
IsamOsVersion g_osVersion{};

}  // namespace

// Both value types keep only their low 16 bits as a signed number before the minimum applies:
// DWORD 40000 becomes 40000 - 65536 = -25536, which a minimum of 20 raises to 20; DWORD 70000
// becomes 4464.
void readRegShort(const platform::RegHive& hive, std::string_view key, const char* name,
                  std::int16_t* field, std::int16_t minimum) {
    platform::RegValue value;
    if (hive.queryValue(key, name, value, kQueryBufferSize) == 0) {
        if (value.type == platform::RegType::String) {
            *field = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                static_cast<unsigned>(std::atoi(value.text.c_str()))));
        } else if (value.type == platform::RegType::Dword) {
            *field = static_cast<std::int16_t>(static_cast<std::uint16_t>(value.dword));
        }
    }
    // Runs even when the query fails, so the field's prior value is also held to the minimum.
    if (*field < minimum) *field = minimum;
}

// The defaults are written before the hive is loaded, so a hive that cannot be read or a missing
// key still leaves a complete block; the returned status changes nothing else.
int readIsamRegistry(EngineConfig* config, const char* /*machine*/) {
    config->maxFiles = 200;
    config->maxLocks = 100;
    config->maxUsers = 64;
    config->userFiles = 128;
    config->avgLock = 64;
    config->shmRetry = 30;
    config->shmDelay = 2;
    config->writeThread = 0;
    config->total = 48;
    g_currChk.store(0);

    platform::RegHive hive;
    if (int err = platform::RegHive::load(platform::RegRoot::LocalMachine, hive)) return err;
    if (!hive.keyExists(kConfigKey)) return ENOENT;

    // WRITETHREAD is read into this local and then dropped.
    std::int16_t writeThread = 0;
    std::int16_t currChk = 0;
    readRegShort(hive, kConfigKey, "MAXFILES", &config->maxFiles, 20);
    readRegShort(hive, kConfigKey, "MAXLOCKS", &config->maxLocks, 20);
    readRegShort(hive, kConfigKey, "MAXUSERS", &config->maxUsers, 1);
    readRegShort(hive, kConfigKey, "USERFILES", &config->userFiles, 20);
    readRegShort(hive, kConfigKey, "AVGLOCK", &config->avgLock, 8);
    readRegShort(hive, kConfigKey, "SHMRETRY", &config->shmRetry, 0);
    readRegShort(hive, kConfigKey, "SHMDELAY", &config->shmDelay, 0);
    readRegShort(hive, kConfigKey, "WRITETHREAD", &writeThread, 0);
    readRegShort(hive, kConfigKey, "CURRCHK", &currChk, 0);
    // Applied after the minimum: 6553 x 5 = 32765 page buffers still fit the 16-bit pageBuffers
    // field.
    if (config->maxFiles > kMaxFilesLimit) config->maxFiles = kMaxFilesLimit;
    config->writeThread = 0;
    g_currChk.store(currChk);
    return 0;
}

EngineConfig* privateEngineConfig() { return &g_private; }
EngineConfig* getEngineConfig() { return g_current.load(std::memory_order_acquire); }
void setEngineConfig(EngineConfig* config) { g_current.store(config, std::memory_order_release); }
void setEngineMode(int mode) { g_mode.store(mode); }
int getCurrChk() { return g_currChk.load(); }

int getMaxFiles() {
    EngineConfig* c = getEngineConfig();
    return c ? c->maxFiles : 0;
}

void markEngineInitialised() {
    if (EngineConfig* c = getEngineConfig())
        std::atomic_ref<std::int32_t>(c->initialised).store(1, std::memory_order_release);
}

int incAttachedThreads() {
    EngineConfig* c = getEngineConfig();
    if (!c) return -1;
    std::atomic_ref<std::int32_t>(c->attachedThreads).fetch_add(1);
    return 0;
}

void decAttachedThreads() {
    if (EngineConfig* c = getEngineConfig())
        std::atomic_ref<std::int32_t>(c->attachedThreads).fetch_sub(1);
}

// With the defaults: 100 x 68 + 64 x 128 x 36 + 200 x 60 + 40 = 313752 bytes.
std::int64_t sharedHeapSizeOf(const EngineConfig& c) {
    return std::int64_t{c.maxLocks} * (std::int64_t{c.avgLock} + 4) +
           std::int64_t{c.maxUsers} * c.userFiles * 36 + std::int64_t{c.maxFiles} * 60 + 40;
}

// With the defaults 56044 bytes, so configShmSizeOf gives 48 + 313752 + 56044 = 369844.
std::int64_t nameTableSizeOf(const EngineConfig& c) { return std::int64_t{c.maxFiles} * 280 + 44; }

std::int64_t configShmSizeOf(const EngineConfig& c) {
    return 48 + sharedHeapSizeOf(c) + nameTableSizeOf(c);
}

std::int64_t pageShmSizeOf(const EngineConfig& c) {
    return pageCacheBytes(std::int64_t{c.maxFiles} * 5);
}

std::int64_t handleAreaSizeOf(const EngineConfig& c) {
    return (std::int64_t{c.userFiles} * 48 + 4) * c.maxUsers + 12;
}

// The check against kMaxTotal comes before the narrowing cast, so a large configuration fails
// instead of wrapping into the 32-bit total.
int computeConfigTotal(EngineConfig* config) {
    std::int64_t total = configShmSizeOf(*config);
    if (total > kMaxTotal) {
        config->total = 0;
        isamReportError(kEventMappingFailed, EFBIG);
        return kErrStartupFailed;
    }
    config->total = static_cast<std::int32_t>(total);
    return 0;
}

// platformId is always NT; the version numbers stay 0 when uname fails, and keep 0 for any part
// that sscanf cannot parse from the release text.
void isamGetOsVersion() {
    IsamOsVersion v{kPlatformNt, 0, 0, 0};
    struct utsname u;
    if (::uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &v.major, &v.minor, &v.build);
    g_osVersion = v;
}

const IsamOsVersion& isamOsVersion() { return g_osVersion; }

void isamReportEvent(int type, std::uint32_t id, int count, const char* const* strings) {
    // Until isamGetOsVersion has run, platformId is 0 and every report is dropped.
    if (g_osVersion.platformId != kPlatformNt) return;
    std::vector<std::string> texts;
    // A null insertion string is passed on as empty text.
    for (int i = 0; i < count; ++i) texts.emplace_back(strings[i] ? strings[i] : "");
    platform::reportEvent(kEventSource, type, id, texts);
}

void isamReportError(std::uint32_t id, int number) {
    // A negative number gives an error event without an insertion string.
    if (number >= 0) {
        std::string text = std::to_string(number);
        const char* strings[] = {text.c_str()};
        isamReportEvent(kEventError, id, 1, strings);
    } else {
        isamReportEvent(kEventError, id, 0, nullptr);
    }
}

}  // namespace zorvik::isam
