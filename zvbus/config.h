// Configuration lookup of the data-access library.
//
// A setting is read by name from up to four places, in this order: a per-thread registry
// sub key, the product's registry key (HKEY_CURRENT_USER "Software\Calvaro\Zorvik", one
// sub key per section), a per-thread INI file, and the global "zorvik.ini" in the Windows
// folder; the caller's default when none has it. `getprofile` looks at the environment
// first. Which places are used is settled once per process, at the first lookup of any
// thread: without the registry key the environment and "zorvik.ini" are used; with it the
// registry is used, and the environment and "zorvik.ini" too unless its values
// `UseEnvironment` / `UseGlobalIniFile` begin with n or N. Every lookup writes a line to
// the bus log.
#pragma once

#include <string>

// The value of setting `name`: the environment variable of that name (unless the
// environment is switched off), else key `name` of section "Environment". Null when not
// set; a value from the settings is never empty. A value from the settings stays valid
// until the thread's next getprofile.
const char* getprofile(const char* name);

// Reads `key` of `section` (null: the registry is skipped and nothing is found; empty:
// the registry key itself) into `out`, NUL-terminated and at most size - 1 characters;
// the default when not found. Returns the value's length when found, else 0. A registry
// value that exists, even an empty one, ends the lookup; one too long for `out` counts as
// missing.
int GetZorvikProfileString(const char* section, const char* key, const char* def, char* out,
                           int size);

// Chooses the registry key (0: the current user's product key; nonzero: the machine's
// service key), probes it and settles the switches.
void setRegKey(int which);

// Creates the calling thread's lookup record; the first call of the process settles the
// switches.
void configThreadInit();

// Reads value `valueName` of the key made of the base key, `subKey` and `section` (each
// when not null or empty) into `out` (at most `size` bytes with the NUL). Returns the
// length read (0 for an empty or null value name), -1 when the key or the value is
// missing or the value does not fit. `description`, when given, receives
// "<root>\<key path>\<value name>".
int regQueryProductValue(const char* subKey, const char* section, const char* valueName,
                         char* out, int size, std::string* description);

// The path of the global "zorvik.ini"; copies at most size - 1 characters of it into
// `buf` (when given) and returns its full length.
int getDefaultIniPath(char* buf, int size);

// Test seam: forgets the settled switches and the global INI path, so that the next
// lookup settles them again from the current registry and Windows folder.
void configResetForTesting();
