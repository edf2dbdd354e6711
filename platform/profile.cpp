// Profile (INI) files: see profile.h for the rules this reader and writer keep.
#include "platform/profile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// One line of a profile, classified. Offsets point into the file's text.
struct Line {
  size_t begin = 0;  // first byte of the line
  size_t end = 0;    // one past the last byte before the line end (CR stripped)
  size_t next = 0;   // first byte of the next line
  enum Kind { Other, Section, Key } kind = Other;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed and unquoted
};

std::vector<Line> splitLines(const std::string& text) {
  std::vector<Line> lines;
  size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  while (pos < text.size()) {
    Line l;
    l.begin = pos;
    size_t lf = text.find('\n', pos);
    l.next = lf == std::string::npos ? text.size() : lf + 1;
    l.end = lf == std::string::npos ? text.size() : lf;
    if (l.end > l.begin && text[l.end - 1] == '\r') --l.end;
    std::string_view body = trim(std::string_view(text).substr(l.begin, l.end - l.begin));
    if (!body.empty() && body.front() == '[') {
      size_t close = body.find(']');
      l.kind = Line::Section;
      l.name = trim(body.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                   : close - 1));
    } else if (!body.empty() && body.front() != ';') {
      size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        l.kind = Line::Key;
        l.name = trim(body.substr(0, eq));
        std::string_view v = trim(body.substr(eq + 1));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        l.value = v;
      }
    }
    lines.push_back(l);
    pos = l.next;
  }
  return lines;
}

// Index of the first line of the first matching section's body, and one past its last
// line; npos when the section is missing.
struct SectionSpan {
  size_t header = std::string::npos;
  size_t first = 0, last = 0;
};

SectionSpan findSection(const std::vector<Line>& lines, std::string_view section) {
  SectionSpan s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != Line::Section) continue;
    if (s.header != std::string::npos) {
      s.last = i;
      return s;
    }
    if (sameName(lines[i].name, section)) {
      s.header = i;
      s.first = i + 1;
    }
  }
  s.last = lines.size();
  return s;
}

size_t findKey(const std::vector<Line>& lines, const SectionSpan& s, std::string_view key) {
  if (s.header == std::string::npos) return std::string::npos;
  for (size_t i = s.first; i < s.last; ++i)
    if (lines[i].kind == Line::Key && sameName(lines[i].name, key)) return i;
  return std::string::npos;
}

int copyCut(std::string_view v, char* out, int size) {
  if (!out || size <= 0) return 0;
  size_t n = v.size() < static_cast<size_t>(size - 1) ? v.size() : static_cast<size_t>(size - 1);
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

bool hasLineBreak(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

// Ends the text's last line before more lines are appended. A last line that ends in a
// bare CR (which the reader takes as its line end) gets the LF that completes it, so the
// CR never becomes part of the line.
void endLastLine(std::string& text, const char* eol) {
  if (text.empty() || text.back() == '\n') return;
  text += text.back() == '\r' ? "\n" : eol;
}

}  // namespace

std::optional<std::string> profileGet(const std::string& path, const char* section,
                                      const char* key) {
  if (!section || !key) return std::nullopt;
  std::string text;
  if (!readWholeFile(path, text)) return std::nullopt;
  std::vector<Line> lines = splitLines(text);
  size_t k = findKey(lines, findSection(lines, trim(section)), trim(key));
  if (k == std::string::npos) return std::nullopt;
  return std::string(lines[k].value);
}

int profileReadString(const std::string& path, const char* section, const char* key,
                      const char* def, char* out, int size) {
  std::optional<std::string> v = profileGet(path, section, key);
  if (v) return copyCut(*v, out, size);
  std::string_view d = def ? def : "";
  while (!d.empty() && isBlank(d.back())) d.remove_suffix(1);
  return copyCut(d, out, size);
}

int profileReadInt(const std::string& path, const char* section, const char* key, int def) {
  std::optional<std::string> v = profileGet(path, section, key);
  if (!v || v->empty()) return def;
  long n = std::strtol(v->c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

bool profileWriteString(const std::string& path, const char* section, const char* key,
                        const char* value) {
  if (!section || !key || !value) return false;
  if (hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value)) return false;
  std::string_view sec = trim(section), k = trim(key);
  if (k.empty() || k.find('=') != std::string_view::npos ||
      sec.find(']') != std::string_view::npos)
    return false;

  std::string text;
  bool existed = readWholeFile(path, text);
  std::vector<Line> lines = splitLines(text);
  SectionSpan s = findSection(lines, sec);
  const std::string entry = std::string(k) + "=" + value;
  const bool crlf = text.find("\r\n") != std::string::npos;
  const char* eol = crlf ? "\r\n" : "\n";

  std::string result;
  size_t at = findKey(lines, s, k);
  if (at != std::string::npos) {
    // The name keeps its spelling on disk; only the value changes.
    result = text.substr(0, lines[at].begin) + std::string(lines[at].name) + "=" + value +
             text.substr(lines[at].end);
  } else if (s.header != std::string::npos) {
    // After the last non-blank line of the section, so blank separators stay below it.
    size_t after = s.header;
    for (size_t i = s.first; i < s.last; ++i)
      if (!trim(std::string_view(text).substr(lines[i].begin, lines[i].end - lines[i].begin))
               .empty())
        after = i;
    size_t pos = lines[after].next;
    std::string head = text.substr(0, pos);
    endLastLine(head, eol);
    result = head + entry + eol + text.substr(pos);
  } else {
    result = text;
    endLastLine(result, eol);
    result += "[" + std::string(sec) + "]" + eol + entry + eol;
  }

  // Write a new file beside the old one and move it into place, so a failed write
  // never leaves a half-written profile.
  mode_t mode = 0644;
  struct stat st{};
  if (existed && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < result.size()) {
    ssize_t n = ::write(fd, result.data() + done, result.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::string userConfigFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') return std::string(config) + "/zorvik";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/zorvik";
}

}  // namespace platform
