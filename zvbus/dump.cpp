/*
 * Formats one line of a byte dump in one of three styles. In character style, every byte takes two
 * columns: a printable byte as itself plus a marker or blank, any other byte as two hex digits.
 * Hex and octal styles put a blank before each pair of bytes.
 */
#include "zvbus/dump.h"

std::string dumpLine(const unsigned char* bytes, int n, DumpStyle style, char fill) {
  // Lower-case digits, shared by the character and hex styles.
  static const char hex[] = "0123456789abcdef";
  std::string line;
  if (style == DumpStyle::Character) line += ' ';
  for (int i = 0; i < n; ++i) {
    unsigned char b = bytes[i];
    switch (style) {
      case DumpStyle::Character:
        if (b >= 0x20 && b <= 0x7E) {
          // With fill '~', a blank byte gives "~ ", a '~' byte gives "~~" and 'A' gives "A ".
          line += b == ' ' ? fill : static_cast<char>(b);
          line += static_cast<char>(b) == fill ? fill : ' ';
        } else {
          line += hex[b >> 4];
          line += hex[b & 15];
        }
        break;
      case DumpStyle::Hex:
        // Groups bytes in pairs: 0x12 0x34 0x56 give " 1234 56".
        if (i % 2 == 0) line += ' ';
        line += hex[b >> 4];
        line += hex[b & 15];
        break;
      case DumpStyle::Octal:
        if (i % 2 == 0) line += ' ';
        line += static_cast<char>('0' + (b >> 6));
        line += static_cast<char>('0' + ((b >> 3) & 7));
        line += static_cast<char>('0' + (b & 7));
        break;
    }
  }
  return line;
}
