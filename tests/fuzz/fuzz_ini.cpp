// libFuzzer target: the INI reader and writer of the backends that do not run
// on Windows (platform/ini.cpp), on arbitrary file content.
//
// Checked for every input:
// - GetProfileString with fuzzed section, key, default and buffer size copies
//   exactly what an independent model of the file format (the rules in
//   platform/ini.h) finds, cut to size - 1 characters, NUL-terminates it,
//   returns the number of characters it copied, and leaves every byte of the
//   buffer behind the NUL as it was. The buffer and the three strings are
//   heap blocks of exactly their size, so AddressSanitizer catches any read
//   or write outside them.
// - WriteProfileString of a fuzzed key and value that the format can carry
//   (no line break, no "=" in the key, a key that does not start a comment or
//   a section, a value without blanks or one pair of quotes around it ...)
//   succeeds, the value reads back, and every other key of the file reads
//   back as it did before the write. A deleting write (null value) takes the
//   key's first line (a later duplicate then reads) and leaves the others. No temporary file is
//   left beside the INI file.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini.h"

namespace {

namespace fs = std::filesystem;
using plat::ini::GetProfileString;
using plat::ini::WriteProfileString;

// What the failure report shows: the file before the write, the call, the
// file after it.
std::string gReport;

void Note(const char* what, const std::string& text) {
  gReport += what;
  gReport += ": \"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    char esc[8];
    if (u >= 0x20 && u < 0x7F && c != '\\' && c != '"') {
      gReport += c;
    } else {
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      gReport += esc;
    }
  }
  gReport += "\"\n";
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%s", gReport.c_str());
  std::fprintf(stderr, "fuzz_ini: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

// ------------------------------------------------------ the format model ---
// Written from the rules in platform/ini.h, character by character, without
// the reader's code.

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

std::string Strip(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string StripRight(const std::string& s) {
  std::size_t e = s.size();
  while (e > 0 && Blank(s[e - 1])) --e;
  return s.substr(0, e);
}

std::string Fold(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool Quoted(const std::string& v) {
  return v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0];
}

// The file's lines without their line ends (LF, or CR LF); a UTF-8
// byte-order mark at the start belongs to no line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  const bool mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  for (char c : text.substr(mark ? 3 : 0)) {
    if (c == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

struct ModelLine {
  enum Kind { Ignored, Section, Pair } kind = Ignored;
  std::string name;   // section name or key, stripped
  std::string value;  // stripped, quotes kept
};

ModelLine Classify(const std::string& line) {
  ModelLine m;
  const std::string t = Strip(line);
  if (t.empty() || t[0] == ';') return m;
  if (t[0] == '[') {
    m.kind = ModelLine::Section;
    std::string name;
    for (std::size_t i = 1; i < t.size() && t[i] != ']'; ++i) name += t[i];
    m.name = Strip(name);
    return m;
  }
  const std::size_t eq = t.find('=');
  if (eq == std::string::npos) return m;
  m.kind = ModelLine::Pair;
  m.name = Strip(t.substr(0, eq));
  m.value = Strip(t.substr(eq + 1));
  return m;
}

// The value the reader must return for section and key, if the key is there;
// with nth 1 the value of the key's second line in that section (the one a
// read finds once the first line is deleted).
std::optional<std::string> Lookup(const std::string& text, const std::string& section,
                                  const std::string& key, int nth = 0) {
  const std::string s = Fold(Strip(section));
  const std::string k = Fold(Strip(key));
  bool inside = false;
  bool passed = false;
  for (const std::string& line : Lines(text)) {
    const ModelLine m = Classify(line);
    if (m.kind == ModelLine::Section) {
      if (passed) return std::nullopt;  // only the first matching section counts
      inside = Fold(m.name) == s;
      passed = inside;
    } else if (m.kind == ModelLine::Pair && inside && Fold(m.name) == k && nth-- == 0) {
      std::string v = m.value;
      if (Quoted(v)) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

struct Name {
  std::string section;
  std::string key;
};

// Every (section, key) that a key line of the file names, in file order;
// names with a NUL in them cannot be asked for and are left out.
std::vector<Name> Names(const std::string& text) {
  std::vector<Name> names;
  bool any = false;
  std::string section;
  for (const std::string& line : Lines(text)) {
    const ModelLine m = Classify(line);
    if (m.kind == ModelLine::Section) {
      section = m.name;
      any = true;
    } else if (m.kind == ModelLine::Pair && any && section.find('\0') == std::string::npos &&
               m.name.find('\0') == std::string::npos) {
      names.push_back({section, m.name});
    }
  }
  return names;
}

bool SameName(const Name& a, const Name& b) {
  return Fold(Strip(a.section)) == Fold(Strip(b.section)) &&
         Fold(Strip(a.key)) == Fold(Strip(b.key));
}

// ---------------------------------------------------------------- helpers ---

// A heap copy of exactly the string and its NUL.
struct CString {
  explicit CString(const std::string& s) : p(static_cast<char*>(std::malloc(s.size() + 1))) {
    std::memcpy(p, s.c_str(), s.size() + 1);
  }
  ~CString() { std::free(p); }
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;
  char* p;
};

std::string gDir;
std::string gPath;

std::string FileText() {
  std::string text;
  std::FILE* f = std::fopen(gPath.c_str(), "rb");
  if (f == nullptr) return text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  return text;
}

void PutFile(const std::string& text) {
  std::FILE* f = std::fopen(gPath.c_str(), "wb");
  if (f == nullptr) Fail("cannot write %s", gPath.c_str());
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) Fail("short write");
  std::fclose(f);
}

// One read into a heap buffer of exactly size bytes, checked against the
// expected value. Returns what was read.
std::string CheckedRead(const char* section, const char* key, const char* defaultValue,
                        std::uint32_t size, const std::string& expected) {
  auto* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  std::memset(buffer, 0xA5, size == 0 ? 1 : size);
  const std::uint32_t n = GetProfileString(section, key, defaultValue, buffer, size, gPath.c_str());
  std::string got;
  if (size == 0) {
    if (n != 0) Fail("size 0 returned %u", n);
    if (static_cast<unsigned char>(buffer[0]) != 0xA5) Fail("size 0 wrote into the buffer");
  } else {
    const std::size_t want = std::min<std::size_t>(expected.size(), size - 1);
    if (n != want) Fail("returned %u for a value of %zu in %u bytes", n, expected.size(), size);
    if (std::memcmp(buffer, expected.data(), want) != 0) Fail("wrong characters copied");
    if (buffer[want] != '\0') Fail("no NUL after %zu characters", want);
    for (std::size_t i = want + 1; i < size; ++i) {
      if (static_cast<unsigned char>(buffer[i]) != 0xA5) Fail("byte %zu behind the NUL changed", i);
    }
    got.assign(buffer, want);
  }
  std::free(buffer);
  return got;
}

// A full read (no cut), with an empty default.
std::string ReadAll(const Name& n, const std::string& fileText) {
  const CString s(n.section);
  const CString k(n.key);
  const std::optional<std::string> v = Lookup(fileText, n.section, n.key);
  return CheckedRead(s.p, k.p, "", static_cast<std::uint32_t>(fileText.size() + 8), v.value_or(""));
}

bool HasAny(const std::string& s, const char* chars) {
  return s.find_first_of(chars) != std::string::npos;
}

// What a written line can carry and give back unchanged.
bool Writable(const std::string& section, const std::string& key, const std::string* value) {
  if (HasAny(section, "\r\n]") || section.find('\0') != std::string::npos) return false;
  if (HasAny(key, "\r\n=") || key.find('\0') != std::string::npos) return false;
  const std::string k = Strip(key);
  if (!k.empty() && (k[0] == ';' || k[0] == '[')) return false;
  if (value != nullptr) {
    if (HasAny(*value, "\r\n") || value->find('\0') != std::string::npos) return false;
    if (Strip(*value) != *value || Quoted(*value)) return false;
  }
  return true;
}

// A name taken from the file, its case and blanks changed, or fuzzed text.
std::string PickName(FuzzedDataProvider& in, const std::vector<Name>& names, bool section) {
  const std::uint8_t how = in.ConsumeIntegral<std::uint8_t>();
  std::string s;
  if (!names.empty() && (how & 3) != 0) {
    const Name& n = names[in.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)];
    s = section ? n.section : n.key;
    if ((how & 4) != 0) {
      for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      }
    }
    if ((how & 8) != 0) s = " " + s + "\t";
  } else {
    s = in.ConsumeRandomLengthString(64);
  }
  return std::string(s.c_str());  // up to a NUL, as a C string ends
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/hx52k-fuzz-ini.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a folder");
  gDir = pattern;
  gPath = gDir + "/HX52K64.ini";
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  gReport.clear();
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  const std::string file = in.ConsumeRandomLengthString(4096);
  const bool missing = (mode & 1) != 0 && file.empty();
  std::error_code ec;
  fs::remove(gPath, ec);
  if (!missing) PutFile(file);
  Note("file", file);
  const std::vector<Name> names = Names(file);

  // Reads with fuzzed names, defaults and buffer sizes.
  const int reads = 1 + (mode >> 5);
  for (int r = 0; r < reads; ++r) {
    const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
    const std::string section = PickName(in, names, true);
    const std::string key = PickName(in, names, false);
    const std::string dflt = std::string(in.ConsumeRandomLengthString(64).c_str());
    const std::uint32_t bufferSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
    const CString s(section);
    const CString k(key);
    const CString d(dflt);
    const bool nullSection = (flags & 1) != 0 && (flags & 2) != 0;
    const bool nullKey = (flags & 4) != 0 && (flags & 8) != 0;
    const bool nullDefault = (flags & 16) != 0;
    std::string expected;
    if (!nullSection && !nullKey) {
      expected = Lookup(file, section, key).value_or(StripRight(nullDefault ? "" : dflt));
    }
    CheckedRead(nullSection ? nullptr : s.p, nullKey ? nullptr : k.p, nullDefault ? nullptr : d.p,
                bufferSize, expected);
  }

  // One write of a fuzzed key and value, or a delete.
  const std::string section = PickName(in, names, true);
  const std::string key = PickName(in, names, false);
  const bool remove = (mode & 2) != 0;
  const std::string value = std::string(in.ConsumeRandomLengthString(128).c_str());
  if (!Writable(section, key, remove ? nullptr : &value)) return 0;

  const Name written{section, key};
  std::vector<Name> others;
  for (const Name& n : names) {
    if (SameName(n, written)) continue;
    bool dup = false;
    for (const Name& o : others) dup = dup || SameName(o, n);
    if (!dup) others.push_back(n);
    if (others.size() == 48) break;
  }
  std::vector<std::string> before;
  for (const Name& n : others) before.push_back(ReadAll(n, file));

  Note("section", section);
  Note("key", key);
  Note(remove ? "delete" : "value", remove ? "" : value);
  const CString s(section);
  const CString k(key);
  const CString v(value);
  if (WriteProfileString(s.p, k.p, remove ? nullptr : v.p, gPath.c_str()) == 0) {
    Fail("the write failed");
  }
  const std::string after = FileText();
  Note("after", after);
  const std::optional<std::string> now = Lookup(after, section, key);
  if (remove) {
    // A delete takes the key's first line in the section, as the Windows
    // call does; a later duplicate of it is found from then on.
    if (now != Lookup(file, section, key, 1)) Fail("the delete did not take the key's line");
    ReadAll(written, after);  // checked against the model inside
  } else {
    if (now != value) Fail("the file does not hold the written value");
    if (ReadAll(written, after) != value) Fail("the written value does not read back");
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (ReadAll(others[i], after) != before[i]) {
      Fail("[%s] %s read \"%s\" before the write and \"%s\" after it", others[i].section.c_str(),
           others[i].key.c_str(), before[i].c_str(), ReadAll(others[i], after).c_str());
    }
  }
  for (const auto& e : fs::directory_iterator(gDir)) {
    if (e.path() != gPath) Fail("left behind: %s", e.path().c_str());
  }
  return 0;
}
