/*
 * Finds the module's own path, reads the INI file beside it into the fields of gState, and writes
 * some of those fields back at stop. LoadConfig cuts the path down to its stem, opens the log,
 * puts ".ini" on the stem and then reads each key of kKeys in table order, turning its text into a
 * setting by the key's rule. A key that reads as no text leaves its setting as it was. SaveConfig
 * does nothing until LoadConfig has set configLoaded and the path is usable, and it puts ".ini"
 * back on the stem before writing.
 */
#include "module/config.h"

#include <cstdio>
#include <cstring>

#include "module/log.h"
#include "module/module_state.h"

namespace {

constexpr const char* kConnection = "Connection";
constexpr const char* kUser = "User";

// Case-insensitive comparison of the first n characters (ASCII).
bool StartsWithNoCase(const char* text, const char* prefix, int n) {
  for (int i = 0; i < n; ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
    // Both strings ended here at once, so texts that are equal and shorter than n also match.
    if (a == '\0') return true;
  }
  return true;
}

void WriteExtension(const char* extension) {
  // Copies the extension with its terminator right after the stem; DeriveModulePath kept room for
  // five characters, which is ".ini" plus its terminator.
  std::memcpy(gState.modulePath + gState.stemLength, extension, std::strlen(extension) + 1);
}

// Reads one key; the result is the number of characters read. Without a
// usable module path there is no INI file, which reads as all keys missing.
std::uint32_t ReadKey(const char* section, const char* key, const char* defaultValue, char* buffer,
                      std::uint32_t size) {
  if (gState.pathUsable != 0) {
    return plat::GetPrivateProfileStringA(section, key, defaultValue, buffer, size,
                                          gState.modulePath);
  }
  // With no path the default is copied instead, so a key whose default is empty reads as 0
  // characters and LoadConfig skips it.
  std::snprintf(buffer, size, "%s", defaultValue);
  return static_cast<std::uint32_t>(std::strlen(buffer));
}

// How a key's text becomes a setting.
enum class Rule {
  Port,
  Speed,
  Debug,
  AutoRestart,
  ReadSleep,
  WriteSleep,
  Ignore,
  SyncInit,
  LedDay,
  LedNight,
  Adf
};

struct KeySpec {
  const char* section;
  const char* key;
  const char* defaultValue;
  std::uint32_t bufferSize;
  Rule rule;
};

// In reading order: Debug comes before AutoRestartTime, whose rule uses it.
constexpr KeySpec kKeys[] = {
    {kConnection, "Port", "COM1", 58, Rule::Port},
    {kConnection, "Speed", "38400", 127, Rule::Speed},
    {kConnection, "Debug", "", 58, Rule::Debug},
    {kConnection, "AutoRestartTime", "", 58, Rule::AutoRestart},
    {kConnection, "ReadSleepTime", "", 58, Rule::ReadSleep},
    {kConnection, "WriteSleepTime", "", 58, Rule::WriteSleep},
    {kConnection, "ClearOnRestart", "", 58, Rule::Ignore},
    {kConnection, "SyncInit", "", 58, Rule::SyncInit},
    {kUser, "LEDdaytime", "48", 58, Rule::LedDay},
    {kUser, "LEDnighttime", "16", 58, Rule::LedNight},
    {kUser, "ADF100Hz", "Y", 58, Rule::Adf},
};

void ApplyKey(Rule rule, const char* text) {
  switch (rule) {
    case Rule::Port:
      if (StartsWithNoCase(text, "COM", 3)) gState.comPort = ParseNumber(text + 3);
      break;
    case Rule::Speed:
      gState.baudRate = ParseNumber(text);
      break;
    case Rule::Debug:
      gState.debugFlags = static_cast<std::uint32_t>(ParseNumber(text));
      break;
    case Rule::AutoRestart: {
      const std::int32_t v = ParseNumber(text);
      // A value from 1 to 999 becomes 1000 unless a kDebugHex flag is set, so 500 gives 1000.
      // Zero, negative values and values from 1000 up are kept as they are, which is why Debug
      // must be read first.
      if (v >= 1 && v <= 999) {
        gState.autoRestartTime = DebugAny(kDebugHex) ? v : 1000;
      } else {
        gState.autoRestartTime = v;
      }
      break;
    }
    case Rule::ReadSleep:
      gState.readSleepTime = ParseNumber(text);
      break;
    case Rule::WriteSleep:
      gState.writeSleepTime = ParseNumber(text);
      break;
    case Rule::Ignore:
      break;
    case Rule::SyncInit:
      // Text that matches neither word leaves syncInit as it was; only the first two characters
      // are checked for "NO".
      if (StartsWithNoCase(text, "YES", 3)) gState.syncInit = 1;
      if (StartsWithNoCase(text, "NO", 2)) gState.syncInit = 0;
      break;
    case Rule::LedDay:
      // Only the low byte is kept, so 300 gives 44.
      gState.ledDaytime = static_cast<std::uint8_t>(ParseNumber(text) & 0xFF);
      break;
    case Rule::LedNight:
      gState.ledNighttime = static_cast<std::uint8_t>(ParseNumber(text) & 0xFF);
      break;
    case Rule::Adf:
      gState.adf100Hz = (text[0] == 'Y' || text[0] == 'y') ? 1 : 0;
      break;
  }
}

// Fills modulePath with the module's path, extension cut, and sets
// stemLength. A path that does not fit (with room for a companion extension)
// is not used at all, so that no file appears at a cut or wrong path.
void DeriveModulePath() {
  const std::uint32_t n =
      plat::GetModuleFileNameA(gState.moduleHandle, gState.modulePath, kModulePathSize);
  // A result equal to the buffer size means the path was cut off, so it is dropped rather than
  // used.
  if (n == 0 || n >= static_cast<std::uint32_t>(kModulePathSize)) {
    gState.modulePath[0] = '\0';
    gState.stemLength = 0;
    gState.pathUsable = 0;
    return;
  }
  gState.modulePath[n] = '\0';
  char* dot = std::strrchr(gState.modulePath, '.');
  if (dot != nullptr) {
    *dot = '\0';
  } else {
    gState.modulePath[0] = '\0';
  }
  gState.stemLength = static_cast<std::int32_t>(std::strlen(gState.modulePath));
  // Five is the length of ".ini" plus its terminator.
  gState.pathUsable = gState.stemLength + 5 <= kModulePathSize ? 1 : 0;
}

}  // namespace

// Skips leading blanks and tabs, takes one optional sign, then reads digits up to the first
// non-digit, so "-12x" gives -12 and text with no digits gives 0. The sum is kept unsigned, so a
// number too big for 32 bits wraps instead of overflowing.
std::int32_t ParseNumber(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') {
    negative = *text == '-';
    ++text;
  }
  std::uint32_t value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10u + static_cast<std::uint32_t>(*text - '0');
    ++text;
  }
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

void LoadConfig() {
  DeriveModulePath();
  if (gState.pathUsable != 0) {
    OpenLog();
    WriteExtension(".ini");
  }
  for (const KeySpec& spec : kKeys) {
    char buffer[128];
    // Each bufferSize is at most 127, which fits the 128-byte buffer.
    if (ReadKey(spec.section, spec.key, spec.defaultValue, buffer, spec.bufferSize) != 0) {
      ApplyKey(spec.rule, buffer);
    }
  }
  gState.configLoaded = 1;
}

void SaveConfig() {
  // Before the configuration was loaded there is nothing of the user's to
  // write back, and no path to write it to.
  if (gState.configLoaded == 0 || gState.pathUsable == 0) return;
  WriteExtension(".ini");
  const char* path = gState.modulePath;
  char text[32];
  std::snprintf(text, sizeof text, "%d", gState.baudRate);
  plat::WritePrivateProfileStringA(kConnection, "Speed", text, path);
  std::snprintf(text, sizeof text, "COM%d", gState.comPort);
  // A null value is passed when the port or the debug flags are 0, which is meant to remove the
  // key rather than write a zero.
  plat::WritePrivateProfileStringA(kConnection, "Port", gState.comPort != 0 ? text : nullptr, path);
  std::snprintf(text, sizeof text, "%d", static_cast<std::int32_t>(gState.debugFlags));
  plat::WritePrivateProfileStringA(kConnection, "Debug", gState.debugFlags != 0 ? text : nullptr,
                                   path);
  std::snprintf(text, sizeof text, "%d", gState.ledDaytime);
  plat::WritePrivateProfileStringA(kUser, "LEDdaytime", text, path);
  std::snprintf(text, sizeof text, "%d", gState.ledNighttime);
  plat::WritePrivateProfileStringA(kUser, "LEDnighttime", text, path);
  plat::WritePrivateProfileStringA(kUser, "ADF100Hz", gState.adf100Hz != 0 ? "Y" : "N", path);
}
