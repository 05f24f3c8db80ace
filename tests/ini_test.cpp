/*
 * Tests plat::ini::GetProfileString and WriteProfileString against real files in a fresh temporary
 * folder per test. The IniTest fixture gives each test the path of a file that does not exist yet,
 * and helpers to write raw bytes to it, read its bytes back, list the folder, and call the two
 * functions on it. Table-driven suites cover how values are found and parsed, how defaults are
 * used, and how writes replace, add, delete and append while keeping untouched bytes. Further
 * tests check that output stays inside the caller's buffer, that refused writes report an errno
 * value and leave the file as it was, and that writes keep the file's inode, hard links,
 * permissions and symlink.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using plat::ini::GetProfileString;
using plat::ini::WriteProfileString;

// A fresh folder under /tmp for each test, removed afterwards.
class IniTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
  // literal. A failed ASSERT here ends the test before its body runs. path_ only names panel.ini;
  // no file is created, so every test starts with no profile.
  void SetUp() override {
    char pattern[] = "/tmp/ini_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "panel.ini").string();
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown. Tests that strip
  // permissions give the folder owner_all back first, so that remove_all can empty it.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Binary mode and the view's own size write every byte unchanged, including CRs and embedded
  // NULs that strlen would stop at.
  void Put(std::string_view contents) const {
    std::ofstream out(path_, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  // The file's bytes, or nothing when there is no file.
  std::optional<std::string> Contents() const {
    // A failed open is taken as "no file" and yields nullopt. That lets a test compare the result
    // directly with an optional expectation in which nullopt stands for no file.
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Lists file names in the test folder only. Tests use it to prove that a write left no temporary
  // file and created nothing else.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  // Reads a value and checks that the result counts what the buffer holds.
  std::string Read(const char* section, const char* key, const char* defaultValue = "dflt") {
    // The buffer holds 256 bytes, enough for every value the table tests read. The check below
    // also proves that the returned count excludes the terminator, and that it matches where the
    // first NUL actually is.
    char buffer[256];
    const std::uint32_t n =
        GetProfileString(section, key, defaultValue, buffer, sizeof buffer, path_.c_str());
    EXPECT_EQ(n, std::strlen(buffer));
    return buffer;
  }
  // The tests treat a nonzero return as success and 0 as failure.
  int Write(const char* section, const char* key, const char* value) {
    return WriteProfileString(section, key, value, path_.c_str());
  }

  // Each test gets its own folder, so tests cannot see one another's files.
  fs::path dir_;
  std::string path_;
};

// Names each parameterized test after its case.
struct CaseName {
  // gtest builds each test's name from the case's name field, so those names must be unique within
  // a table and use only letters, digits and underscores.
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& test) const {
    return test.param.name;
  }
};

// ------------------------------------------------------------------ read ---

struct ReadCase {
  // A string_view is used so that a literal with the sv suffix can carry an embedded NUL, as in
  // NulInSectionName.
  const char* name;
  std::string_view file;
  const char* section;
  const char* key;
  const char* expected;  // "dflt" is the default
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
  return os << c.name;
}

// The rows fix the reader's rules. Section and key names match without regard to case, and blanks
// are trimmed around names and values. Only the first matching section is searched, so a later
// duplicate is ignored even when the first one lacks the key. Quotes are removed only when the
// same quote character opens and closes the value. A line without '=' or starting with ';' is
// skipped, and a byte-order mark counts only at the very start of the file.
const ReadCase kReadCases[] = {
    {"Plain", "[Panel]\nPort=COM3\n", "Panel", "Port", "COM3"},
    {"SectionIgnoresCase", "[PANEL]\nPort=COM3\n", "panel", "Port", "COM3"},
    {"KeyIgnoresCase", "[Panel]\nPORT=COM3\n", "Panel", "port", "COM3"},
    {"BlanksAroundSection", " \t[ \tPanel  ]\t \nPort=COM3\n", "Panel", "Port", "COM3"},
    {"BlanksAroundKeyAndValue", "[Panel]\n \t Port \t= \tCOM3 \t\n", "Panel", "Port", "COM3"},
    {"BlanksAroundCallerNames", "[Panel]\nPort=COM3\n", " Panel\t", "\tPort ", "COM3"},
    {"InnerBlanksKept", "[Panel]\nName=Left \t Panel\n", "Panel", "Name", "Left \t Panel"},
    {"ValueWithEquals", "[Panel]\nMode=a=b\n", "Panel", "Mode", "a=b"},
    {"TextAfterHeader", "[Panel] ; main\nPort=COM3\n", "Panel", "Port", "COM3"},
    {"HeaderWithoutBracket", "[Panel\nPort=COM3\n", "Panel", "Port", "COM3"},
    {"DoubleQuotes", "[Panel]\nPort=\"COM3\"\n", "Panel", "Port", "COM3"},
    {"SingleQuotes", "[Panel]\nPort='COM3'\n", "Panel", "Port", "COM3"},
    {"QuotesKeepInnerBlanks", "[Panel]\nPort=\" COM3 \"  \n", "Panel", "Port", " COM3 "},
    {"EmptyQuotes", "[Panel]\nPort=\"\"\n", "Panel", "Port", ""},
    {"MismatchedQuotesKept", "[Panel]\nPort=\"COM3'\n", "Panel", "Port", "\"COM3'"},
    {"LoneQuoteKept", "[Panel]\nPort=\"\n", "Panel", "Port", "\""},
    {"EmptyValue", "[Panel]\nPort=\nBaud=9600\n", "Panel", "Port", ""},
    {"BlankValue", "[Panel]\nPort= \t \n", "Panel", "Port", ""},
    {"FirstKeyWins", "[Panel]\nPort=COM3\nport=COM4\n", "Panel", "Port", "COM3"},
    {"FirstSectionWins", "[Panel]\nPort=COM3\n[panel]\nPort=COM4\n", "Panel", "Port", "COM3"},
    {"LaterDuplicateSectionIgnored", "[Panel]\nBaud=1\n[Panel]\nPort=COM4\n", "Panel", "Port",
     "dflt"},
    {"KeyInOtherSection", "[Other]\nPort=COM9\n[Panel]\nBaud=1\n[More]\nPort=COM8\n", "Panel",
     "Port", "dflt"},
    {"KeyBeforeAnySection", "Port=COM9\n[Panel]\n", "Panel", "Port", "dflt"},
    {"CommentsIgnored", "[Panel]\n;Port=COM9\n \t; Port=COM8\nPort=COM3\n", "Panel", "Port",
     "COM3"},
    {"CommentedHeaderIgnored", "[Other]\n;[Panel]\nPort=COM9\n", "Panel", "Port", "dflt"},
    {"LineWithoutEqualsIgnored", "[Panel]\nPort\nPort COM9\n", "Panel", "Port", "dflt"},
    {"MissingSection", "[Other]\nBaud=9600\n", "Panel", "Baud", "dflt"},
    {"MissingKey", "[Panel]\nBaud=9600\n", "Panel", "Port", "dflt"},
    {"EmptyFile", "", "Panel", "Port", "dflt"},
    {"Crlf", "[Panel]\r\nPort=COM3\r\nBaud=9600\r\n", "Panel", "Port", "COM3"},
    {"CrlfQuoted", "[Panel]\r\nPort=\"COM3\"\r\n", "Panel", "Port", "COM3"},
    {"CrlfEmptyValue", "[Panel]\r\nPort=\r\n", "Panel", "Port", ""},
    {"NoFinalLineEnd", "[Panel]\nPort=COM3", "Panel", "Port", "COM3"},
    {"NulInSectionName", "[Pa\0nel]\nPort=COM9\n[Panel]\nPort=COM3\n"sv, "Panel", "Port", "COM3"},
    {"ByteOrderMarkSkipped", "\xEF\xBB\xBF[Panel]\r\nPort=COM3\r\n", "Panel", "Port", "COM3"},
    {"ByteOrderMarkOnlyAtStart", "[Other]\n\xEF\xBB\xBF[Panel]\nPort=COM3\n", "Panel", "Port",
     "dflt"},
};

class ReadTest : public IniTest, public ::testing::WithParamInterface<ReadCase> {};

// Read passes "dflt" as the default, which is why missing values expect that text.
TEST_P(ReadTest, FindsValue) {
  Put(GetParam().file);
  EXPECT_EQ(Read(GetParam().section, GetParam().key), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Ini, ReadTest, ::testing::ValuesIn(kReadCases), CaseName());

// defaultValue may be nullptr, and the rows expect that to behave like an empty default.
struct DefaultCase {
  const char* name;
  const char* defaultValue;
  const char* expected;
};

std::ostream& operator<<(std::ostream& os, const DefaultCase& c) {
  return os << c.name;
}

// Trailing blanks of a default are dropped but leading ones are kept. For example, "9600 \t "
// reads back as "9600", while "  9600" comes back unchanged.
const DefaultCase kDefaultCases[] = {
    {"Null", nullptr, ""},
    {"Empty", "", ""},
    {"Plain", "9600", "9600"},
    {"TrailingBlanksDropped", "9600 \t ", "9600"},
    {"LeadingBlanksKept", "  9600", "  9600"},
    {"OnlyBlanks", " \t", ""},
};

class DefaultTest : public IniTest, public ::testing::WithParamInterface<DefaultCase> {};

// The default is used alike for a missing file, section and key.
TEST_P(DefaultTest, UsedWhenValueMissing) {
  const DefaultCase& c = GetParam();
  // No Put has run yet, so this first read covers the case where the file is missing.
  EXPECT_EQ(Read("Panel", "Baud", c.defaultValue), c.expected) << "no file";
  Put("[Other]\nBaud=1\n");
  EXPECT_EQ(Read("Panel", "Baud", c.defaultValue), c.expected) << "no section";
  Put("[Panel]\nPort=COM3\n");
  EXPECT_EQ(Read("Panel", "Baud", c.defaultValue), c.expected) << "no key";
}

INSTANTIATE_TEST_SUITE_P(Ini, DefaultTest, ::testing::ValuesIn(kDefaultCases), CaseName());

// ------------------------------------------------------------ buffer size ---

constexpr char kFill = '#';
// The size is larger than the longest text in the cases below, so the bytes past each test's size
// are left for the overrun check.
constexpr std::uint32_t kBufferSize = 16;

// size is passed as the buffer length, result is the count expected back, and text is the string
// the buffer must hold.
struct SizeCase {
  std::uint32_t size;
  std::uint32_t result;
  const char* text;
};

// Room is kept for the terminator, so at most size - 1 characters are copied. For size 5, "COM12"
// is cut to "COM1" and 4 is returned; size 1 leaves only the terminator and returns 0. At size 16
// the whole value fits, giving 5.
const SizeCase kSizeCases[] = {
    {1, 0, ""}, {2, 1, "C"}, {5, 4, "COM1"}, {6, 5, "COM12"}, {kBufferSize, 5, "COM12"},
};

// Both a value from the file and a default are cut to fit, and nothing past
// size is touched.
TEST_F(IniTest, TruncatesToBufferSize) {
  Put("[Panel]\nPort=COM12\n");
  // The "Missing" key falls back to the default "COM12 ". Its trailing blank is trimmed, so both
  // keys must give the same rows.
  for (const char* key : {"Port", "Missing"}) {
    for (const SizeCase& c : kSizeCases) {
      SCOPED_TRACE(testing::Message() << key << " size " << c.size);
      char buffer[kBufferSize];
      // Filling with '#' exposes any byte written at or past the given size.
      std::memset(buffer, kFill, sizeof buffer);
      EXPECT_EQ(GetProfileString("Panel", key, "COM12 ", buffer, c.size, path_.c_str()), c.result);
      EXPECT_STREQ(buffer, c.text);
      for (std::uint32_t i = c.size; i < kBufferSize; ++i) EXPECT_EQ(buffer[i], kFill) << i;
    }
  }
}

// With size 0 not even a terminator may be written. This holds both for a found value and for the
// default.
TEST_F(IniTest, SizeZeroWritesNothing) {
  Put("[Panel]\nPort=COM3\n");
  char buffer[4] = {kFill, kFill, kFill, kFill};
  EXPECT_EQ(GetProfileString("Panel", "Port", "x", buffer, 0, path_.c_str()), 0u);
  EXPECT_EQ(GetProfileString("Panel", "Missing", "x", buffer, 0, path_.c_str()), 0u);
  for (char c : buffer) EXPECT_EQ(c, kFill);
}

// Whatever the file holds, the buffer bounds hold and parsing goes on.
TEST_F(IniTest, HostileContentStaysInBuffer) {
  // Lines far larger than the 8-byte buffer used below test truncation and how the parser goes on
  // after an overlong line.
  const std::string longLine(100000, 'x');
  // The s suffix keeps the embedded NULs. The junk mixes high and control bytes, a NUL before '['
  // and '=', and lone CRs.
  const std::string junk = "\x01\xff\x7f\0[\0=\0\r\r"s;
  struct {
    const char* name;
    std::string file;
    const char* expected;  // nullptr: only the bounds are checked
  } const cases[] = {
      {"long value", "[Panel]\nPort=" + longLine + "\n", "xxxxxxx"},
      {"long junk line first", "[Panel]\n" + longLine + "\nPort=COM3\n", "COM3"},
      {"binary line first", "[Panel]\n" + junk + "\nPort=COM3\n", "COM3"},
      {"binary value", "[Panel]\nPort=" + junk + longLine, nullptr},
      {"binary only", junk + junk + longLine, "dflt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file);
    char buffer[kBufferSize];
    std::memset(buffer, kFill, sizeof buffer);
    // 8 is less than kBufferSize, so a write past size lands on the '#' fill and is caught. A long
    // value of x's therefore comes back as seven of them plus the terminator.
    const std::uint32_t size = 8;
    const std::uint32_t n = GetProfileString("Panel", "Port", "dflt", buffer, size, path_.c_str());
    // Asserted rather than expected, because buffer[n] is read on the next line.
    ASSERT_LT(n, size);
    EXPECT_EQ(buffer[n], '\0');
    for (std::uint32_t i = size; i < kBufferSize; ++i) EXPECT_EQ(buffer[i], kFill) << i;
    // For "binary value" there is no line end after the junk, so the test checks only the bounds
    // and not the text. For "binary only" there is no header at all, so the default is expected.
    if (c.expected != nullptr) {
      EXPECT_EQ(std::string(buffer, n), c.expected);
    }
  }
}

// A null section or key is not treated as missing. The read returns 0 with an empty buffer, not
// "dflt", and every write returns 0 without touching the file.
TEST_F(IniTest, NullSectionOrKeyDoesNothing) {
  const std::string file = "[Panel]\nPort=COM3\n";
  Put(file);
  char buffer[8] = "junk";
  EXPECT_EQ(GetProfileString(nullptr, "Port", "dflt", buffer, sizeof buffer, path_.c_str()), 0u);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "junk");
  EXPECT_EQ(GetProfileString("Panel", nullptr, "dflt", buffer, sizeof buffer, path_.c_str()), 0u);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(Write(nullptr, "Port", "COM4"), 0);
  EXPECT_EQ(Write("Panel", nullptr, "COM4"), 0);
  EXPECT_EQ(Write("Panel", nullptr, nullptr), 0);
  // The optional<string> compares equal to the string only when the file exists and still holds
  // exactly those bytes.
  EXPECT_EQ(Contents(), file);
}

// ----------------------------------------------------------------- write ---

struct WriteCase {
  const char* name;
  // nullopt means no file exists before the write.
  std::optional<std::string_view> before;  // nullopt: no file
  const char* section;
  const char* key;
  const char* value;  // nullptr deletes
  // nullopt means no file may exist after the write.
  std::optional<std::string_view> after;
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) {
  return os << c.name;
}

// Named so that rows for a missing file read plainly in the table.
constexpr auto kNoFile = std::nullopt;

// New lines take the ending of the file's first line end, and a file with none gets CRLF. A new
// key goes after the last key line of the first matching section, ahead of blank and comment
// lines. A replaced line becomes Key=value in the file's own key spelling. A new section gets a
// blank line before it unless the file is empty, ends blank or holds only a mark. A last line
// ending in a bare CR is closed with CRLF, as in "Baud=9600\r" becoming "Baud=9600\r\r\n".
const WriteCase kWriteCases[] = {
    // Creating.
    {"CreatesFile", kNoFile, "Panel", "Port", "COM3", "[Panel]\r\nPort=COM3\r\n"},
    {"TrimsCallerNames", kNoFile, " Panel\t", "\tPort ", "COM3", "[Panel]\r\nPort=COM3\r\n"},
    {"FillsEmptyFile", "", "Panel", "Port", "COM3", "[Panel]\r\nPort=COM3\r\n"},
    // Replacing.
    {"ReplacesInPlace", "[Panel]\nBaud=9600\nPort=COM1\nMode=fast\n", "Panel", "Port", "COM3",
     "[Panel]\nBaud=9600\nPort=COM3\nMode=fast\n"},
    {"ReplaceKeepsFileKeySpelling", "[PANEL]\n  PORT \t= COM1 \n", "panel", "port", "COM3",
     "[PANEL]\nPORT=COM3\n"},
    {"ReplacesFirstDuplicateKey", "[Panel]\nPort=COM1\nPort=COM2\n", "Panel", "Port", "COM3",
     "[Panel]\nPort=COM3\nPort=COM2\n"},
    {"ReplacesInFirstSection", "[Panel]\nPort=COM1\n[panel]\nPort=COM2\n", "Panel", "Port", "COM3",
     "[Panel]\nPort=COM3\n[panel]\nPort=COM2\n"},
    {"ReplaceSkipsOtherSections", "[Other]\nPort=COM1\n[Panel]\nPort=COM2\n", "Panel", "Port",
     "COM3", "[Other]\nPort=COM1\n[Panel]\nPort=COM3\n"},
    {"ReplaceKeepsCrlf", "[Panel]\r\nPort=COM1\r\nBaud=9600\r\n", "Panel", "Port", "COM3",
     "[Panel]\r\nPort=COM3\r\nBaud=9600\r\n"},
    {"ReplaceLastLineWithoutLineEnd", "[Panel]\nPort=COM1", "Panel", "Port", "COM3",
     "[Panel]\nPort=COM3"},
    {"ReplaceWithEmptyValue", "[Panel]\nPort=COM1\n", "Panel", "Port", "", "[Panel]\nPort=\n"},
    // Adding a key to a section.
    {"AddsKeyAfterLastKey", "[Panel]\nBaud=9600\n\n; next\n[Other]\nX=1\n", "Panel", "Port", "COM3",
     "[Panel]\nBaud=9600\nPort=COM3\n\n; next\n[Other]\nX=1\n"},
    {"AddsKeyBeforeTrailingComment", "[Panel]\nBaud=1\n; Port=old\n[Other]\n", "Panel", "Port",
     "COM3", "[Panel]\nBaud=1\nPort=COM3\n; Port=old\n[Other]\n"},
    {"AddsKeyToSectionOfOtherCase", "[PANEL]\nBaud=9600\n", "panel", "Port", "COM3",
     "[PANEL]\nBaud=9600\nPort=COM3\n"},
    {"AddsKeyToEmptySection", "[Panel]\n\n[Other]\n", "Panel", "Port", "COM3",
     "[Panel]\nPort=COM3\n\n[Other]\n"},
    {"AddsKeyToFirstDuplicateSection", "[Panel]\nA=1\n[Panel]\nB=2\n", "Panel", "Port", "COM3",
     "[Panel]\nA=1\nPort=COM3\n[Panel]\nB=2\n"},
    {"AddsKeyAfterLastLineWithoutLineEnd", "[Panel]\nBaud=9600", "Panel", "Port", "COM3",
     "[Panel]\nBaud=9600\nPort=COM3\n"},
    {"AddsKeyAfterHeaderWithoutLineEnd", "; x\n[Panel]", "Panel", "Port", "COM3",
     "; x\n[Panel]\nPort=COM3\n"},
    // A bare CR ending the last line stays part of that line's text.
    {"AddsKeyAfterLastLineEndingInCr", "[Panel]\nBaud=9600\r", "Panel", "Port", "COM3",
     "[Panel]\nBaud=9600\r\r\nPort=COM3\n"},
    {"AddsKeyWithCrlf", "[Panel]\r\nBaud=9600\r\n", "Panel", "Port", "COM3",
     "[Panel]\r\nBaud=9600\r\nPort=COM3\r\n"},
    {"NewLineFollowsFirstCrlf", "[Panel]\r\nBaud=9600\n", "Panel", "Port", "COM3",
     "[Panel]\r\nBaud=9600\nPort=COM3\r\n"},
    {"NewLineFollowsFirstLf", "[Panel]\nBaud=9600\r\n", "Panel", "Port", "COM3",
     "[Panel]\nBaud=9600\r\nPort=COM3\n"},
    // Adding a section.
    {"AppendsSection", "[Other]\nX=1\n", "Panel", "Port", "COM3",
     "[Other]\nX=1\n\n[Panel]\nPort=COM3\n"},
    {"AppendsSectionWithCrlf", "[Other]\r\nX=1\r\n", "Panel", "Port", "COM3",
     "[Other]\r\nX=1\r\n\r\n[Panel]\r\nPort=COM3\r\n"},
    {"AppendsSectionAfterBlankLine", "[Other]\nX=1\n \n", "Panel", "Port", "COM3",
     "[Other]\nX=1\n \n[Panel]\nPort=COM3\n"},
    {"AppendsSectionAfterLastLineWithoutLineEnd", "[Other]\nX=1", "Panel", "Port", "COM3",
     "[Other]\nX=1\n\n[Panel]\nPort=COM3\n"},
    {"AppendsSectionAfterLastLineEndingInCr", "[Other]\nX=1\r", "Panel", "Port", "COM3",
     "[Other]\nX=1\r\r\n\n[Panel]\nPort=COM3\n"},
    {"AppendsSectionWhenOnlyCommented", "; [Panel]\n", "Panel", "Port", "COM3",
     "; [Panel]\n\n[Panel]\nPort=COM3\n"},
    {"AppendsSectionToFileWithoutLineEnd", "; x", "Panel", "Port", "COM3",
     "; x\r\n\r\n[Panel]\r\nPort=COM3\r\n"},
    // Deleting.
    {"DeletesKeyLine", "[Panel]\nBaud=9600\nPort=COM1\nMode=fast\n", "Panel", "port", nullptr,
     "[Panel]\nBaud=9600\nMode=fast\n"},
    {"DeletesFirstDuplicateKey", "[Panel]\nPort=COM1\nPort=COM2\n", "Panel", "Port", nullptr,
     "[Panel]\nPort=COM2\n"},
    {"DeleteSkipsOtherSections", "[Other]\nPort=1\n[Panel]\n;Port=0\nPort=2\n", "Panel", "Port",
     nullptr, "[Other]\nPort=1\n[Panel]\n;Port=0\n"},
    {"DeletesCrlfLine", "[Panel]\r\nPort=COM1\r\nBaud=1\r\n", "Panel", "Port", nullptr,
     "[Panel]\r\nBaud=1\r\n"},
    {"DeletesLastLineWithoutLineEnd", "[Panel]\nBaud=1\nPort=COM1", "Panel", "Port", nullptr,
     "[Panel]\nBaud=1\n"},
    {"DeleteMissingKeyChangesNothing", "[Panel]\nBaud=1\n", "Panel", "Port", nullptr,
     "[Panel]\nBaud=1\n"},
    {"DeleteMissingSectionChangesNothing", "[Other]\nPort=1\n", "Panel", "Port", nullptr,
     "[Other]\nPort=1\n"},
    {"DeleteOnMissingFileCreatesNothing", kNoFile, "Panel", "Port", nullptr, kNoFile},
    // A byte-order mark stays where it is.
    {"ReplaceKeepsByteOrderMark", "\xEF\xBB\xBF[Panel]\nPort=COM1\n", "Panel", "Port", "COM3",
     "\xEF\xBB\xBF[Panel]\nPort=COM3\n"},
    {"AddsKeyAfterByteOrderMarkSection", "\xEF\xBB\xBF[Panel]\n", "Panel", "Port", "COM3",
     "\xEF\xBB\xBF[Panel]\nPort=COM3\n"},
    {"AppendsSectionToByteOrderMarkOnly", "\xEF\xBB\xBF", "Panel", "Port", "COM3",
     "\xEF\xBB\xBF[Panel]\r\nPort=COM3\r\n"},
};

class WriteTest : public IniTest, public ::testing::WithParamInterface<WriteCase> {};

// Every row, including deleting a missing key or from a missing file, expects success.
TEST_P(WriteTest, ChangesOnlyThatLine) {
  const WriteCase& c = GetParam();
  // Rows with kNoFile skip Put, so the write sees no file.
  if (c.before) Put(*c.before);
  EXPECT_NE(Write(c.section, c.key, c.value), 0);
  EXPECT_EQ(Contents(), c.after);
  // No temporary file is left behind.
  EXPECT_EQ(Entries(), c.after ? std::set<std::string>{"panel.ini"} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ini, WriteTest, ::testing::ValuesIn(kWriteCases), CaseName());

// A file as a user edits it keeps every byte the writes do not touch.
TEST_F(IniTest, WritesKeepUserFile) {
  // A file as a user might edit it: a key before any section, a header with a trailing comment, a
  // quoted value with blanks, one LF line among CRLF lines, non-ASCII bytes, and no final line
  // end.
  Put("; panel settings\r\n"
      "stray=before any section\r\n"
      "\r\n"
      "[Panel]   ; the main one\r\n"
      "  Port = \"COM1\"  \r\n"
      "\tBaud=9600\r\n"
      "  ; Mode=slow\r\n"
      "Mode=fast\n"
      "just a note\r\n"
      "Caf\xc3\xa9=\xe2\x82\xac\r\n"
      "\r\n"
      "[Lights]\r\n"
      "Brightness = 80 \r\n"
      "Port=COM9\r\n"
      "\r\n"
      "; end");

  // The key matches "Port" without regard to case. The line is rewritten in the file's spelling,
  // losing its blanks and quotes but keeping its CRLF.
  EXPECT_NE(Write("panel", "PORT", "COM3"), 0);
  // The LF-ended Mode line is removed together with its own line end; the commented Mode line
  // stays.
  EXPECT_NE(Write("Panel", "mode", nullptr), 0);
  // Dim goes after Port=COM9, the last key of Lights, and before the blank line.
  EXPECT_NE(Write("Lights", "Dim", "10"), 0);
  // The unterminated "; end" line is closed with CRLF, the file's first line end, then a blank
  // line and the new section follow.
  EXPECT_NE(Write("Sound", "Volume", "5"), 0);

  EXPECT_EQ(Contents(),
            "; panel settings\r\n"
            "stray=before any section\r\n"
            "\r\n"
            "[Panel]   ; the main one\r\n"
            "Port=COM3\r\n"
            "\tBaud=9600\r\n"
            "  ; Mode=slow\r\n"
            "just a note\r\n"
            "Caf\xc3\xa9=\xe2\x82\xac\r\n"
            "\r\n"
            "[Lights]\r\n"
            "Brightness = 80 \r\n"
            "Port=COM9\r\n"
            "Dim=10\r\n"
            "\r\n"
            "; end\r\n"
            "\r\n"
            "[Sound]\r\n"
            "Volume=5\r\n");
}

// What is written reads back, across sections and after other writes.
TEST_F(IniTest, WrittenValuesReadBack) {
  // Each write acts on the file the previous writes left. "PANEL"/"port" replaces COM1 in Panel,
  // and the delete removes Baud.
  struct {
    const char* section;
    const char* key;
    const char* value;  // nullptr deletes
  } const writes[] = {
      {"Panel", "Port", "COM1"}, {"Panel", "Baud", "9600"},  {"Lights", "Port", "COM2"},
      {"PANEL", "port", "COM3"}, {"Panel", "Baud", nullptr}, {"Panel", "Mode", " 'a b' "},
      {"Lights", "Dim", ""},
  };
  // Asserted, because the reads below rely on every write having been made.
  for (const auto& w : writes) ASSERT_NE(Write(w.section, w.key, w.value), 0);

  EXPECT_EQ(Read("Panel", "Port"), "COM3");
  EXPECT_EQ(Read("Panel", "Baud"), "dflt");
  // The written value's outer blanks are trimmed on reading, and then the matching single quotes
  // are removed.
  EXPECT_EQ(Read("Panel", "Mode"), "a b");
  EXPECT_EQ(Read("Lights", "Port"), "COM2");
  // An empty value is found and read as empty, not replaced by the default.
  EXPECT_EQ(Read("Lights", "Dim"), "");
}

// Found by the INI fuzzer: a last line "[\r" without a line end names the
// section "\r". Appending a section "" behind it used to end that line with a
// lone LF, which made "\r\n" a line end and the line a section "" without
// keys, ahead of the new one: the written key did not read back, and the
// section "\r" was gone.
TEST_F(IniTest, LastLineEndingInCrKeepsItsMeaning) {
  // The header has no closing bracket, a form the reader accepts, and the CR is the last byte.
  // That CR belongs to the section's name, so the file holds a section named "\r" and no section
  // named "".
  Put("\n\n[\r");
  ASSERT_NE(Write("", "", "v"), 0);
  EXPECT_EQ(Read("", ""), "v");
  ASSERT_NE(Write("\r", "K", "1"), 0);  // the section "\r" is still there
  EXPECT_EQ(Read("\r", "K"), "1");
  // The earlier section "" still holds its key after the second write.
  EXPECT_EQ(Read("", ""), "v");
}

// A file that cannot be written is left exactly as it was, and the cause
// comes back. Permission bits that grant write access to nobody make a file
// or folder read-only for root as well.
TEST_F(IniTest, RefusedWriteLeavesTheFileAsItWas) {
  const std::string file = "[Panel]\nPort=COM1\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    fs::perms fileMode;    // none: left as created
    fs::perms folderMode;  // none: left as created
    const char* value;     // nullptr deletes
    int error;
  };
  // none marks a mode the case leaves untouched.
  const auto none = fs::perms::none;
  const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  // The exec bits keep the folder searchable, so the file can still be read and checked; only
  // write access is taken away.
  const auto readOnlyFolder =
      readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  const Case cases[] = {
      {"read-only file", file, readOnly, none, "COM3", EACCES},
      {"read-only file, delete", file, readOnly, none, nullptr, EACCES},
      {"read-only folder, new file", std::nullopt, none, readOnlyFolder, "COM3", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file. The folder was given owner_all again at the end of the
    // previous case, so this removal can succeed.
    fs::remove(path_);
    if (c.before) Put(*c.before);
    if (c.fileMode != none) fs::permissions(path_, c.fileMode);
    if (c.folderMode != none) fs::permissions(dir_, c.folderMode);
    int error = 0;
    // The extra argument receives the errno value that caused the failure.
    EXPECT_EQ(WriteProfileString("Panel", "Port", c.value, path_.c_str(), &error), 0);
    EXPECT_EQ(error, c.error);
    // Restored before the check and the next case, so that Put, remove and TearDown can work in
    // the folder.
    fs::permissions(dir_, fs::perms::owner_all);
    // For the new-file case, nullopt here means no file was created.
    EXPECT_EQ(Contents(), c.before);
    if (c.before) fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The file is changed in place, as the Windows call does: a writable file in
// a folder that is read-only keeps its owner, links and identity.
TEST_F(IniTest, WritesInPlace) {
  Put("[Panel]\nPort=COM1\nBaud=9600\n");
  const fs::path link = dir_ / "second.ini";
  // The hard link shares the inode, so it sees the change only if the file is rewritten in place.
  fs::create_hard_link(path_, link);
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // With the folder not writable, no file can be created or renamed in it; only writing into the
  // existing file can succeed.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_NE(Write("Panel", "Port", "COM12"), 0);  // grows
  // Shrinking must also cut the file, or stale bytes would remain after the new end.
  EXPECT_NE(Write("Panel", "Baud", nullptr), 0);  // shrinks
  fs::permissions(dir_, fs::perms::owner_all);
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  // An unchanged inode shows that the same file was modified and not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Contents(), "[Panel]\nPort=COM12\n");
  std::ifstream in(link, std::ios::binary);
  // The braces build the end-of-stream iterator.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[Panel]\nPort=COM12\n");
}

TEST_F(IniTest, WriteFailsWithoutFolder) {
  // The parent folder "gone" does not exist.
  const std::string missing = (dir_ / "gone" / "panel.ini").string();
  int error = 0;
  EXPECT_EQ(WriteProfileString("Panel", "Port", "COM3", missing.c_str(), &error), 0);
  EXPECT_EQ(error, ENOENT);
  // The failed write must not create the missing folder.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(IniTest, PathIsFolder) {
  // The profile's path is now a folder. Writing fails with EISDIR, and reading falls back to the
  // default.
  fs::create_directory(path_);
  int error = 0;
  EXPECT_EQ(WriteProfileString("Panel", "Port", "COM3", path_.c_str(), &error), 0);
  EXPECT_EQ(error, EISDIR);
  EXPECT_EQ(Read("Panel", "Port"), "dflt");
  EXPECT_TRUE(fs::is_directory(path_));
  // The folder is left in place and no other entry appears beside it.
  EXPECT_EQ(Entries(), std::set<std::string>{"panel.ini"});
}

TEST_F(IniTest, WriteKeepsPermissions) {
  Put("[Panel]\nPort=COM1\n");
  // Owner read/write plus group read must survive the write exactly.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_NE(Write("Panel", "Port", "COM3"), 0);
  EXPECT_EQ(fs::status(path_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A profile reached through a link keeps the link; the file it names changes.
TEST_F(IniTest, WriteThroughSymlink) {
  const fs::path real = dir_ / "real.ini";
  {
    std::ofstream out(real, std::ios::binary);
    out << "[Panel]\nPort=COM1\n";
  }
  // path_ is a symbolic link to real.ini. The write must change real.ini through the link and
  // leave the link itself in place.
  fs::create_symlink(real, path_);
  ASSERT_NE(Write("Panel", "Port", "COM3"), 0);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(Contents(), "[Panel]\nPort=COM3\n");
  // Only the link and its target exist, so no temporary file was left.
  EXPECT_EQ(Entries(), (std::set<std::string>{"panel.ini", "real.ini"}));
}

}  // namespace
