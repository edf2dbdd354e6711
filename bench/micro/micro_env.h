// What the micro-benchmark programs share: a private engine and a few data files.
//
// Each program runs against an engine of its own: before any benchmark runs, its main
// makes a temporary folder (under $TMPDIR, else /tmp) and points ZORVIK_WINDIR,
// XDG_CONFIG_HOME and TMPDIR into it, with a machine hive that sizes the page cache
// (kMaxFiles files, 5 buffers each), and sets the IPC namespace "micro_<pid>". At the end
// it removes the folder and every shared object of that namespace, so a run never
// touches a user's own engine or leaves anything behind.
#pragma once

#include <string>

#include "isam/catalog.h"

namespace microenv {

// MAXFILES of the private engine: 400 files, so 2000 page buffers of the shared cache.
inline constexpr int kMaxFiles = 400;

// Key length and record length of the files the benchmarks build.
inline constexpr int kKeyLength = 10;
inline constexpr int kRecordLength = 100;

// The path of a file named `name` in the program's temporary folder.
std::string path(const std::string& name);

// Attaches the calling thread to the engine (starting it on first use). True when ready.
bool attach();

// Record i of a file: its key is i as kKeyLength decimal digits, the rest filler.
void record(int i, char* out);

// Creates the data file `name` (see zicreat for how maxRecordLength chooses the page
// size) and loads records 0 .. count - 1 in key order. The open handle, or -1.
int buildFile(const std::string& name, int maxRecordLength, int count);

// Opens a built file as a catalog entry for page fetches; null when that fails.
zorvik::isam::CatalogEntry* openEntry(const std::string& name);

// The number of pages of an open entry's file.
int pageCount(const zorvik::isam::CatalogEntry* entry);

}  // namespace microenv
