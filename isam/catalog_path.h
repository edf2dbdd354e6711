// The catalog identity of a data file's path.
//
// A file is known to the catalog by its directory text and its name. The path is made
// absolute against the current directory, then normalised lexically ("." and ".."
// resolved, duplicate '/' collapsed); its directory is then resolved by realpath when it
// exists, so that a symlinked directory and its target give one identity. Bytes are
// compared exactly: there is no case folding, so "A.zor" and "a.zor" are two files. The
// directory text ends with '/'. Both texts are stored with a one-byte length, so either
// one longer than 255 bytes is refused, never shortened.
#pragma once

#include <string>

namespace zorvik::isam {

constexpr size_t CATALOG_TEXT_MAX = 255;

// Splits `path` into its catalog directory text and name. 0, or 148 when the path is
// empty, names no file (ends with '/'), cannot be made absolute (no current
// directory), or gives a directory text or name longer than CATALOG_TEXT_MAX.
int catalogPathOf(const char* path, std::string* directory, std::string* name);

}  // namespace zorvik::isam
