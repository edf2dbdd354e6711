// Engine configuration, the operating-system version record and the engine's event-log
// reports.
//
// The engine is configured per machine from the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Calvaro\ZorIsam, read by every process at start-up into
// its private EngineConfig; the first process's block is copied into "DefDBShm_ZOR"
// and from then on rules for every process (see shared_memory.h).
//
//   value        default  minimum  maximum  meaning
//   MAXFILES     200      20       6553     files open at once on the machine
//   MAXLOCKS     100      20       -        record locks expected at once (heap size)
//   MAXUSERS     64       1        -        user slots per process
//   USERFILES    128      20       -        handles per user slot
//   AVGLOCK      64       8        -        expected bytes of a locked key (heap size)
//   SHMRETRY     30       0        -        attempts of a shared-heap allocation
//   SHMDELAY     2        0        -        milliseconds between those attempts
//   WRITETHREAD  0        0        -        read and dropped: the switch is always 0
//   CURRCHK      0        0        -        cursor rule after a page split
//
// A value may be REG_SZ (decimal text, converted as atoi does) or REG_DWORD; the field
// keeps its low 16 bits as a signed number, then the minimum applies. A missing value,
// one of another type and a text of 10 or more characters leave the default. MAXFILES
// is also held at 6553, the most whose page buffers (5 per file) a 16-bit count holds.
// Every size derived from the block is computed in 64 bits; a configuration whose
// mapping would not fit the 32-bit total fails the start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "isam/engine_events.h"

namespace platform {
class RegHive;
}

namespace zorvik::isam {

// Engine error numbers used by the configuration and shared-memory layer.
inline constexpr int kErrNoMapping = 102;       // a mapping opened without size is missing
inline constexpr int kErrStartupFailed = 137;   // the engine could not be started

// The engine mode every program of the system starts the engine in.
inline constexpr int kEngineModeTool = 10;

inline constexpr std::int16_t kMaxFilesLimit = 6553;

// The shared configuration block: the first 44 bytes of "DefDBShm_ZOR". Native byte
// order (little-endian on every machine the engine runs on).
struct EngineConfig {
    std::int32_t total;            // 0: size of "DefDBShm_ZOR" (48 + heap + names)
    std::int32_t writeThread;      // 4: always 0
    std::int32_t initialised;      // 8: 1 once the first start-up has completed
    std::int32_t catalogOffset;    // 12: heap offset of the catalog header
    std::int32_t reserved;         // 16: 0
    std::int32_t nameTableOffset;  // 20: heap offset of the name-table header
    std::int32_t attachedThreads;  // 24: interlocked; read by no operation
    std::int16_t maxFiles;         // 28
    std::int16_t maxUsers;         // 30
    std::int16_t maxLocks;         // 32
    std::int16_t userFiles;        // 34
    std::int16_t pageBuffers;      // 36: maxFiles x 5, set by the page cache's start-up
    std::int16_t avgLock;          // 38
    std::int16_t shmRetry;         // 40
    std::int16_t shmDelay;         // 42
};

static_assert(sizeof(EngineConfig) == 44);
static_assert(offsetof(EngineConfig, total) == 0);
static_assert(offsetof(EngineConfig, writeThread) == 4);
static_assert(offsetof(EngineConfig, initialised) == 8);
static_assert(offsetof(EngineConfig, catalogOffset) == 12);
static_assert(offsetof(EngineConfig, reserved) == 16);
static_assert(offsetof(EngineConfig, nameTableOffset) == 20);
static_assert(offsetof(EngineConfig, attachedThreads) == 24);
static_assert(offsetof(EngineConfig, maxFiles) == 28);
static_assert(offsetof(EngineConfig, maxUsers) == 30);
static_assert(offsetof(EngineConfig, maxLocks) == 32);
static_assert(offsetof(EngineConfig, userFiles) == 34);
static_assert(offsetof(EngineConfig, pageBuffers) == 36);
static_assert(offsetof(EngineConfig, avgLock) == 38);
static_assert(offsetof(EngineConfig, shmRetry) == 40);
static_assert(offsetof(EngineConfig, shmDelay) == 42);

// Fills config with the defaults, then the registry's values (machine is always null:
// the local machine). Returns the status of opening the key (0, or ENOENT when the key
// is missing, or the errno of a hive that cannot be read); callers ignore it. Also
// sets the process's CURRCHK switch.
int readIsamRegistry(EngineConfig* config, const char* machine);

// Reads one value of the opened key into a 16-bit field, then applies the minimum.
void readRegShort(const platform::RegHive& hive, std::string_view key, const char* name,
                  std::int16_t* field, std::int16_t minimum);

// The process's private block, used until the shared one is attached.
EngineConfig* privateEngineConfig();

// The current block (private during start-up, shared afterwards; null before the
// start-up makes one current).
EngineConfig* getEngineConfig();
void setEngineConfig(EngineConfig* config);
void setEngineMode(int mode);
int getMaxFiles();           // MAXFILES of the current block; 0 without one
int getCurrChk();            // the CURRCHK switch
void markEngineInitialised();
int incAttachedThreads();    // -1 when there is no current block, else 0
void decAttachedThreads();

// Sizes derived from a block, in bytes, computed in 64 bits.
std::int64_t sharedHeapSizeOf(const EngineConfig& c);  // locks, handles, catalog
std::int64_t nameTableSizeOf(const EngineConfig& c);
std::int64_t configShmSizeOf(const EngineConfig& c);   // 48 + heap + names
std::int64_t pageShmSizeOf(const EngineConfig& c);     // pageCacheBytes(5 x MAXFILES)
std::int64_t handleAreaSizeOf(const EngineConfig& c);  // (USERFILES x 48 + 4) x MAXUSERS + 12

// Sets config->total to 48 + heap + names. Returns 0, or 137 when that does not fit
// the 32-bit total (total is then 0 and an error event names EFBIG).
int computeConfigTotal(EngineConfig* config);

// The operating-system version record. Reports reach the event log only once it has
// been read and names the NT family, which it always does here.
struct IsamOsVersion {
    std::int32_t platformId;  // 2: NT family; 0 until read
    std::int32_t major;
    std::int32_t minor;
    std::int32_t build;
};
inline constexpr std::int32_t kPlatformNt = 2;

void isamGetOsVersion();
const IsamOsVersion& isamOsVersion();

// Event types and the engine's event source.
inline constexpr int kEventInformation = 1;
inline constexpr int kEventWarning = 2;
inline constexpr int kEventError = 3;
inline constexpr const char* kEventSource = "ZorIsam";

// One event of the given type with count insertion strings.
void isamReportEvent(int type, std::uint32_t id, int count, const char* const* strings);
// One error event; its insertion string is number in decimal when number >= 0.
void isamReportError(std::uint32_t id, int number);

}  // namespace zorvik::isam
