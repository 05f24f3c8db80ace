#include "platform/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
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

// The lines of the text from pos on (past a byte-order mark).
std::vector<Line> SplitLines(std::string_view text, std::size_t pos) {
  std::vector<Line> lines;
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

// No write permission bit for anyone: read-only for every user, as the
// read-only attribute is on Windows.
bool ReadOnlyMode(mode_t mode) {
  return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// The folder a new file at path would be created in.
std::string FolderOf(const char* path) {
  const std::string p = path;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// An open INI file, closed when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the existing file at path for reading and writing and reads it whole.
// errno is left as the cause when the result is false (ENOENT: no file).
bool OpenForUpdate(const char* path, FileDescriptor& file, std::string& text) {
  file.fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || ReadOnlyMode(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Creates the file at path, empty. A folder that is read-only by its
// permission bits is refused like a read-only file.
bool CreateForUpdate(const char* path, FileDescriptor& file) {
  struct stat st {};
  if (::stat(FolderOf(path).c_str(), &st) == 0 && ReadOnlyMode(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  file.fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  return file.fd >= 0;
}

bool WriteAt(int fd, std::string_view data, std::size_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts data into the open file in place of old, writing only from the first
// byte that differs. A file that grows gets its room first, so that a full
// disk fails the write before any byte has changed; should a write fail
// later all the same, the old bytes are put back as far as the disk allows.
bool Overwrite(int fd, std::string_view old, std::string_view data) {
  const auto diff = std::mismatch(old.begin(), old.end(), data.begin(), data.end());
  const auto same = static_cast<std::size_t>(diff.first - old.begin());
  if (data.size() > old.size()) {
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(data.size()));
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
      const int e = rc;
      if (::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
        // Nothing more can be done; the cause reported stays the first one.
      }
      errno = e;
      return false;
    }
  }
  if (!WriteAt(fd, data.substr(same), same)) {
    const int e = errno;
    if (WriteAt(fd, old.substr(same), same)) {
      if (::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
        // As above: the write's own cause is the one reported.
      }
    }
    errno = e;
    return false;
  }
  if (data.size() < old.size() && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    return false;
  }
  return true;
}

// Keeps read-modify-write cycles of this process from losing each other's
// changes, and a read in this process from seeing a write half done.
std::mutex& FileLock() {
  static std::mutex m;
  return m;
}

// Where the text of the file begins: after a UTF-8 byte-order mark, if any.
std::size_t BodyStart(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

}  // namespace

std::uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                               char* buffer, std::uint32_t size, const char* path) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (section == nullptr || key == nullptr) return 0;

  std::string_view result = TrimRight(defaultValue != nullptr ? defaultValue : "");
  std::string text;
  bool read = false;
  if (path != nullptr) {
    const std::lock_guard<std::mutex> lock(FileLock());
    read = ReadAll(path, text) == ReadStatus::Ok;
  }
  if (read) {
    const Location loc = Find(text, SplitLines(text, BodyStart(text)), Trim(section), Trim(key));
    if (loc.keyFound) result = Unquote(loc.value);
  }
  const std::size_t n = std::min<std::size_t>(result.size(), size - 1);
  std::memcpy(buffer, result.data(), n);
  buffer[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

int WriteProfileString(const char* section, const char* key, const char* value, const char* path,
                       int* error) {
  auto fail = [error](int cause) {
    if (error != nullptr) *error = cause;
    return 0;
  };
  if (section == nullptr || key == nullptr || path == nullptr) return fail(EINVAL);
  const std::lock_guard<std::mutex> lock(FileLock());

  // The file is opened for writing before anything is changed, so that the
  // system's (and the permission bits') answer decides, as on Windows.
  FileDescriptor file;
  std::string text;
  const bool exists = OpenForUpdate(path, file, text);
  if (!exists) {
    if (errno != ENOENT) return fail(errno);
    if (value == nullptr) return 1;  // nothing to delete
  }

  const std::string_view sectionName = Trim(section);
  const std::string_view keyName = Trim(key);
  const std::vector<Line> lines = SplitLines(text, BodyStart(text));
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

  if (exists && updated == text) return 1;
  if (!exists && !CreateForUpdate(path, file)) return fail(errno);
  if (!Overwrite(file.fd, text, updated)) return fail(errno);
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  return 1;
}

}  // namespace plat::ini
