// One line of a byte dump, shared by the bus log and the trace.
#pragma once

#include <string>

constexpr int kDumpLineBytes = 32;

enum class DumpStyle {
  Character,  // printable bytes as themselves, others as two hex digits
  Hex,        // two hex digits per byte, a blank before every even offset
  Octal       // three octal digits per byte, a blank before every even offset
};

// Formats up to kDumpLineBytes bytes. In character style a printable byte (0x20 to 0x7E)
// is followed by `fill` when it equals `fill`, else by a blank, and a blank byte is shown
// as `fill`; the line starts with a blank.
std::string dumpLine(const unsigned char* bytes, int n, DumpStyle style, char fill);
