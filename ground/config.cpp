#include "ground/config.h"

#include <cstdio>
#include <cstring>

#include "ground/log.h"
#include "ground/module_state.h"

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
    if (a == '\0') return true;
  }
  return true;
}

void WriteExtension(const char* extension) {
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

// Limits of the values the module can work with.
constexpr std::int32_t kMinSleepTime = 1;
constexpr std::int32_t kMaxSleepTime = 1000;

// A number key's text as ParseNumber reads it, and how well it reads.
struct NumberText {
  std::int32_t value = 0;  // ParseNumber's result
  bool digits = false;     // at least one digit
  bool rest = false;       // text follows the number
  bool tooLarge = false;   // beyond a signed 32-bit number
};

NumberText ReadNumberText(const char* text) {
  NumberText n;
  n.value = ParseNumber(text);
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  std::uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n.digits = true;
    if (magnitude <= 0x80000000u) {
      magnitude = magnitude * 10u + static_cast<std::uint32_t>(*p - '0');
    }
  }
  n.tooLarge = magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu);
  n.rest = *p != '\0';
  return n;
}

// The one report of a setting that the module does not use as written: key,
// text, what is wrong with it and what the module goes on with.
void ReportSetting(const char* key, const char* text, const char* problem, const char* outcome) {
  Tracef("Setting %s=\"%s\": %s; %s", key, text, problem, outcome);
}

// A number key: text without a number, or with one beyond 32 bits, gives the
// key's default; text after the number is ignored. Reports either case and
// returns the value to go on with.
std::int32_t NumberOrDefault(const char* key, const char* text, std::int32_t fallback) {
  const NumberText n = ReadNumberText(text);
  char outcome[48];
  if (!n.digits || n.tooLarge) {
    std::snprintf(outcome, sizeof outcome, "using %d", fallback);
    ReportSetting(key, text, n.digits ? "number too large" : "not a number", outcome);
    return fallback;
  }
  if (n.rest) {
    std::snprintf(outcome, sizeof outcome, "using %d", n.value);
    ReportSetting(key, text, "text after the number ignored", outcome);
  }
  return n.value;
}

// A sleep time, held to what keeps the threads both awake and responsive.
std::int32_t SleepTime(const char* key, const char* text, std::int32_t fallback) {
  const std::int32_t v = NumberOrDefault(key, text, fallback);
  if (v >= kMinSleepTime && v <= kMaxSleepTime) return v;
  const std::int32_t held = v < kMinSleepTime ? kMinSleepTime : kMaxSleepTime;
  char outcome[32];
  std::snprintf(outcome, sizeof outcome, "using %d", held);
  ReportSetting(key, text, "out of 1 to 1000 ms", outcome);
  return held;
}

// Port: the port to open. A name that is mistyped (one that names no port,
// unlike COM0) is kept as the user wrote it at the stop, so that the next
// start says so again instead of opening another port.
void ApplyPort(const char* text) {
  const PortName name = ParsePortName(text);
  gState.comPort = name.port;
  gState.portKept = name.mistyped ? 1 : 0;
  if (name.problem != nullptr) {
    char outcome[32];
    PortOutcome(name, outcome, sizeof outcome);
    ReportSetting("Port", text, name.problem, outcome);
  }
}

void ApplySpeed(const char* text) {
  const std::int32_t v = NumberOrDefault("Speed", text, kDefaultSpeed);
  if (v <= 0) {
    ReportSetting("Speed", text, "not a line speed", "using 38400");
    gState.baudRate = kDefaultSpeed;
    return;
  }
  gState.baudRate = v;
}

void ApplyDebug(const char* text) {
  const NumberText n = ReadNumberText(text);
  char outcome[32];
  if (n.tooLarge) {
    ReportSetting("Debug", text, "number too large", "using 0");
    gState.debugFlags = 0;
    return;
  }
  gState.debugFlags = static_cast<std::uint32_t>(n.value);
  if (!n.digits || n.rest) {
    std::snprintf(outcome, sizeof outcome, "using %d", n.value);
    ReportSetting("Debug", text, "not a decimal number", outcome);
  }
}

void ApplyAutoRestart(const char* text) {
  const std::int32_t v = NumberOrDefault("AutoRestartTime", text, 6000);
  if (v >= 1 && v <= 999) {
    if (DebugAny(kDebugHex)) {
      gState.autoRestartTime = v;
    } else {
      gState.autoRestartTime = 1000;
      ReportSetting("AutoRestartTime", text, "below 1000 without Debug bit 1", "using 1000");
    }
    return;
  }
  gState.autoRestartTime = v;
  if (v < 0) {
    ReportSetting("AutoRestartTime", text, "negative",
                  "kept: no restart and no silence warning (0 means no restart)");
  }
}

void ApplyYesNo(const char* text) {
  if (StartsWithNoCase(text, "YES", 3)) {
    gState.syncInit = 1;
  } else if (StartsWithNoCase(text, "NO", 2)) {
    gState.syncInit = 0;
  } else {
    ReportSetting("SyncInit", text, "neither YES nor NO",
                  gState.syncInit != 0 ? "kept YES" : "kept NO");
  }
}

// LED brightness: the number's low 8 bits.
std::uint8_t Brightness(const char* key, const char* text, std::int32_t fallback) {
  const std::int32_t v = NumberOrDefault(key, text, fallback);
  const auto low = static_cast<std::uint8_t>(v & 0xFF);
  if (v < 0 || v > 255) {
    char outcome[32];
    std::snprintf(outcome, sizeof outcome, "using %d", low);
    ReportSetting(key, text, "out of 0 to 255", outcome);
  }
  return low;
}

void ApplyAdf(const char* text) {
  const char c = text[0];
  gState.adf100Hz = (c == 'Y' || c == 'y') ? 1 : 0;
  if (c != 'Y' && c != 'y' && c != 'N' && c != 'n') {
    ReportSetting("ADF100Hz", text, "neither Y nor N", "using N");
  }
}

// Applies one key's text (a key that read no characters never gets here).
// Well-formed values follow the reading rules exactly; a value the module
// cannot work with is reported once and replaced as each case says.
void ApplyKey(Rule rule, const char* key, const char* text) {
  switch (rule) {
    case Rule::Port:
      ApplyPort(text);
      break;
    case Rule::Speed:
      ApplySpeed(text);
      break;
    case Rule::Debug:
      ApplyDebug(text);
      break;
    case Rule::AutoRestart:
      ApplyAutoRestart(text);
      break;
    case Rule::ReadSleep:
      gState.readSleepTime = SleepTime(key, text, 20);
      break;
    case Rule::WriteSleep:
      gState.writeSleepTime = SleepTime(key, text, 20);
      break;
    case Rule::Ignore:
      break;
    case Rule::SyncInit:
      ApplyYesNo(text);
      break;
    case Rule::LedDay:
      gState.ledDaytime = Brightness(key, text, 48);
      break;
    case Rule::LedNight:
      gState.ledNighttime = Brightness(key, text, 16);
      break;
    case Rule::Adf:
      ApplyAdf(text);
      break;
  }
}

// Writes one key back. The first failure is kept with the system's reason,
// taken at once, for the report at the end.
struct SaveFailures {
  int count = 0;
  std::uint32_t error = 0;
  char reason[160] = {};
};

void SaveKey(const char* section, const char* key, const char* value, SaveFailures* failures) {
  if (plat::WritePrivateProfileStringA(section, key, value, gState.modulePath) != 0) return;
  if (failures->count++ == 0) {
    failures->error = plat::GetLastError();
    SystemMessage(failures->error, failures->reason, sizeof failures->reason);
  }
}

// Fills modulePath with the module's path, extension cut, and sets
// stemLength. A path that does not fit (with room for a companion extension)
// is not used at all, so that no file appears at a cut or wrong path.
void DeriveModulePath() {
  const std::uint32_t n =
      plat::GetModuleFileNameA(gState.moduleHandle, gState.modulePath, kModulePathSize);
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
  gState.pathUsable = gState.stemLength + 5 <= kModulePathSize ? 1 : 0;
}

}  // namespace

PortName ParsePortName(const char* text) {
  PortName name;
  if (!StartsWithNoCase(text, "COM", 3)) {
    name.problem = "not COMn";
  } else if (const NumberText n = ReadNumberText(text + 3); !n.digits) {
    name.problem = "no port number after COM";
  } else if (n.tooLarge || n.value < 0 || n.value > kMaxComPort) {
    // Never a number cut to fit: that would open some other port.
    name.problem = "port number out of 1 to 255";
  } else {
    name.port = n.value;
    if (n.rest) name.problem = "text after the port number ignored";
    return name;
  }
  name.mistyped = true;
  return name;
}

void PortOutcome(const PortName& name, char* out, std::size_t size) {
  if (name.port != 0) {
    std::snprintf(out, size, "using COM%d", name.port);
  } else {
    std::snprintf(out, size, "no port");
  }
}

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
    if (ReadKey(spec.section, spec.key, spec.defaultValue, buffer, spec.bufferSize) != 0) {
      ApplyKey(spec.rule, spec.key, buffer);
    }
  }
  gState.configLoaded = 1;
}

void SaveConfig() {
  // Before the configuration was loaded there is nothing of the user's to
  // write back, and no path to write it to.
  if (gState.configLoaded == 0 || gState.pathUsable == 0) return;
  WriteExtension(".ini");
  SaveFailures failures;
  int keys = 6;
  char text[32];
  std::snprintf(text, sizeof text, "%d", gState.baudRate);
  SaveKey(kConnection, "Speed", text, &failures);
  // A mistyped Port stays as written (see ApplyPort); COM0 or an empty Port
  // deletes the key.
  if (gState.portKept != 0) {
    --keys;
  } else {
    std::snprintf(text, sizeof text, "COM%d", gState.comPort);
    SaveKey(kConnection, "Port", gState.comPort != 0 ? text : nullptr, &failures);
  }
  std::snprintf(text, sizeof text, "%d", static_cast<std::int32_t>(gState.debugFlags));
  SaveKey(kConnection, "Debug", gState.debugFlags != 0 ? text : nullptr, &failures);
  std::snprintf(text, sizeof text, "%d", gState.ledDaytime);
  SaveKey(kUser, "LEDdaytime", text, &failures);
  std::snprintf(text, sizeof text, "%d", gState.ledNighttime);
  SaveKey(kUser, "LEDnighttime", text, &failures);
  SaveKey(kUser, "ADF100Hz", gState.adf100Hz != 0 ? "Y" : "N", &failures);
  if (failures.count != 0) {
    Tracef("Settings not saved to \"%s\" (%d of %d keys): error %u%s%s%s", gState.modulePath,
           failures.count, keys, failures.error, failures.reason[0] != '\0' ? " (" : "",
           failures.reason, failures.reason[0] != '\0' ? ")" : "");
  }
}
