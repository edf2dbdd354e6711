// What the runtime support takes from the platform layer, in one place: alerts (the
// message boxes of library code), event-log reports, the thread id, the temporary
// folder and the registry hives.
#pragma once

#include <cstdint>
#include <string>

// Shows an alert (a message box in the graphical program, a line on standard error
// elsewhere); never blocks a console program.
void zvAlert(const char* caption, const char* text);

// The calling thread's id, unique across the machine.
uint32_t zvThreadId();

// The temporary folder, ending in '/'.
std::string zvTempFolder();

// The Windows folder (where "zorvik.ini" lives); empty when it cannot be had.
std::string zvWindowsFolder();

// Event-log severities of the runtime support's report kinds.
enum class ZvEventType { Error, Warning, Information, Success };
// Reports one event under `source`; the strings are its insertion texts.
void zvReportEvent(const char* source, ZvEventType type, uint32_t id, int count,
                   const char* const* strings);

// Registry roots the runtime support reads.
enum class ZvHive { CurrentUser, LocalMachine };
// Whether key `path` (backslash-separated, below the root) exists.
bool zvRegKeyExists(ZvHive hive, const std::string& path);
// Reads value `name` of key `path` as text: 0 and the text in `out`, -1 when the key or
// the value is missing. A number is given as decimal text.
int zvRegReadText(ZvHive hive, const std::string& path, const std::string& name,
                  std::string& out);

// Writes a debug message to the debugger output (by default standard error).
void zvDebugOutput(const char* text);
