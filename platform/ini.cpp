#include "platform/ini.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat::ini {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return TrimRight(s);
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Drops one pair of matching quotes around a (trimmed) value.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// One line of the file: text is [begin, end), its line end [end, next).
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({pos, text.size(), text.size()});
      break;
    }
    const std::size_t end = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({pos, end, nl + 1});
    pos = nl + 1;
  }
  return lines;
}

enum class Kind { Blank, Comment, Section, Pair, Other };

struct Parsed {
  Kind kind = Kind::Other;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // trimmed, quotes kept
};

Parsed Classify(std::string_view line) {
  Parsed p;
  const std::string_view t = Trim(line);
  if (t.empty()) {
    p.kind = Kind::Blank;
  } else if (t.front() == ';') {
    p.kind = Kind::Comment;
  } else if (t.front() == '[') {
    p.kind = Kind::Section;
    const std::size_t close = t.find(']');
    p.name = Trim(close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1));
  } else if (const std::size_t eq = t.find('='); eq != std::string_view::npos) {
    p.kind = Kind::Pair;
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
  }
  return p;
}

// Where the first [section] and the first key in it are.
struct Location {
  bool sectionFound = false;
  std::size_t lastPair = 0;  // last key line of the section, or its header
  bool keyFound = false;
  std::size_t keyLine = 0;
  std::string_view keyText;  // the key as the file spells it
  std::string_view value;
};

Location Find(std::string_view text, const std::vector<Line>& lines, std::string_view section,
              std::string_view key) {
  Location loc;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Parsed p = Classify(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    if (p.kind == Kind::Section) {
      if (loc.sectionFound) break;  // only the first matching section counts
      if (EqualsNoCase(p.name, section)) {
        loc.sectionFound = true;
        loc.lastPair = i;
      }
    } else if (p.kind == Kind::Pair && loc.sectionFound) {
      loc.lastPair = i;
      if (!loc.keyFound && EqualsNoCase(p.name, key)) {
        loc.keyFound = true;
        loc.keyLine = i;
        loc.keyText = p.name;
        loc.value = p.value;
      }
    }
  }
  return loc;
}

enum class ReadStatus { Ok, Missing, Failed };

ReadStatus ReadAll(const char* path, std::string& out) {
  errno = 0;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  const bool ok = std::ferror(f) == 0;  // e.g. the path is a directory
  std::fclose(f);
  return ok ? ReadStatus::Ok : ReadStatus::Failed;
}

// New lines follow the file's first line end; a file without any gets CRLF,
// as Windows writes.
std::string_view LineEnd(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos && (nl == 0 || text[nl - 1] != '\r')) return "\n";
  return "\r\n";
}

// What ends a last line that has no line end, before text is added behind it.
// A line that ends in a bare CR gets CR LF whatever the file's style: a lone
// LF would join that CR into a CR LF line end and take it from the line's text.
std::string_view Terminator(std::string_view text, const Line& last, std::string_view eol) {
  if (last.end > last.begin && text[last.end - 1] == '\r') return "\r\n";
  return eol;
}

// Opens a new file beside target for writing; its name ends in a counter so
// that writers in this and other processes do not collide.
std::FILE* OpenTemp(const std::string& target, std::string& tmpPath) {
  static std::atomic<unsigned long long> counter{
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (int attempt = 0; attempt < 32; ++attempt) {
    tmpPath = target + ".~" + std::to_string(counter.fetch_add(1));
    errno = 0;
    std::FILE* f = std::fopen(tmpPath.c_str(), "wbx");
    if (f != nullptr || errno != EEXIST) return f;
  }
  return nullptr;
}

// Replaces the file with data: writes a temporary file beside it and renames
// it over the old one, so a reader, or a process that dies midway, sees either
// the old or the new file, never a half-written one. The data is not synced to
// disk first, so a power cut just after a write may still lose it. A symbolic
// link is followed, so the link stays and its target changes; the old file's
// permissions are kept.
bool ReplaceFile(const char* path, std::string_view data, bool exists) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string target = path;
  fs::perms perms = fs::perms::unknown;
  if (exists) {
    const fs::path real = fs::canonical(target, ec);
    if (!ec) target = real.string();
    perms = fs::status(target, ec).permissions();
  }
  std::string tmp;
  std::FILE* f = OpenTemp(target, tmp);
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok && perms != fs::perms::unknown) {
    fs::permissions(tmp, perms & fs::perms::mask, ec);
    ok = !ec;
  }
  if (ok) ok = std::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

// Keeps read-modify-write cycles of this process from losing each other's
// changes. Readers need no lock: the file is only ever replaced whole.
std::mutex& WriteLock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                               char* buffer, std::uint32_t size, const char* path) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (section == nullptr || key == nullptr) return 0;

  std::string_view result = TrimRight(defaultValue != nullptr ? defaultValue : "");
  std::string text;
  if (path != nullptr && ReadAll(path, text) == ReadStatus::Ok) {
    const Location loc = Find(text, SplitLines(text), Trim(section), Trim(key));
    if (loc.keyFound) result = Unquote(loc.value);
  }
  const std::size_t n = std::min<std::size_t>(result.size(), size - 1);
  std::memcpy(buffer, result.data(), n);
  buffer[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

int WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
  if (section == nullptr || key == nullptr || path == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(WriteLock());

  std::string text;
  const ReadStatus status = ReadAll(path, text);
  if (status == ReadStatus::Failed) return 0;
  if (status == ReadStatus::Missing && value == nullptr) return 1;  // nothing to delete

  const std::string_view sectionName = Trim(section);
  const std::string_view keyName = Trim(key);
  const std::vector<Line> lines = SplitLines(text);
  const Location loc = Find(text, lines, sectionName, keyName);
  const std::string_view eol = LineEnd(text);

  std::string updated = text;
  if (value == nullptr) {
    if (!loc.keyFound) return 1;
    const Line& l = lines[loc.keyLine];
    updated.erase(l.begin, l.next - l.begin);
  } else if (loc.keyFound) {
    const Line& l = lines[loc.keyLine];
    std::string entry(loc.keyText);
    entry.append("=").append(value);
    updated.replace(l.begin, l.end - l.begin, entry);
  } else if (loc.sectionFound) {
    // After the section's last key, so blank lines and comments that lead
    // into the next section stay in front of it.
    const Line& l = lines[loc.lastPair];
    std::string entry;
    if (l.end == l.next) entry.append(Terminator(text, l, eol));  // last line, no line end
    entry.append(keyName).append("=").append(value).append(eol);
    updated.insert(l.next, entry);
  } else {
    // A new section goes at the end, one blank line after the text before it.
    if (!lines.empty()) {
      const Line& last = lines.back();
      if (last.end == last.next) updated.append(Terminator(text, last, eol));
      if (!Trim(std::string_view(text).substr(last.begin, last.end - last.begin)).empty()) {
        updated.append(eol);
      }
    }
    updated.append("[").append(sectionName).append("]").append(eol);
    updated.append(keyName).append("=").append(value).append(eol);
  }

  if (status == ReadStatus::Ok && updated == text) return 1;
  return ReplaceFile(path, updated, status == ReadStatus::Ok) ? 1 : 0;
}

}  // namespace plat::ini
