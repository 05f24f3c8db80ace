// The INI file: what each key does on reading, and the write-back at stop.
#include "ground/config.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "ground/log.h"
#include "test_support.h"

namespace {

// Adds Load to the module fixture. Every test loads an INI text and then checks the gState fields
// and the log that LoadConfig leaves.
class ConfigTest : public ModuleTest {
 protected:
  // Loads the configuration from the given INI text (none: no file).
  void Load(const char* ini) {
    // INI text is written only when one is given, so Load(nullptr) tests the path where no file
    // exists.
    if (ini != nullptr) WriteIni(ini);
    LoadConfig();
  }
};

// Without an INI file, every setting takes its built-in default. modulePath holds the INI path
// next to the module, built from the module's directory and stem.
TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
  Load(nullptr);
  EXPECT_EQ(gState.comPort, 1);
  EXPECT_EQ(gState.baudRate, 38400);
  EXPECT_EQ(gState.debugFlags, 0u);
  EXPECT_EQ(gState.autoRestartTime, 6000);
  EXPECT_EQ(gState.readSleepTime, 20);
  EXPECT_EQ(gState.writeSleepTime, 20);
  EXPECT_EQ(gState.syncInit, 1);
  EXPECT_EQ(gState.ledDaytime, 48);
  EXPECT_EQ(gState.ledNighttime, 16);
  EXPECT_EQ(gState.adf100Hz, 1);
  EXPECT_STREQ(gState.modulePath, (sim::ModuleDir() + "/HX52K64.ini").c_str());
}

// One key at a time: its text and the field it leaves.
TEST_F(ConfigTest, EachKeyRule) {
  // A pointer-to-member chooses which gState field each row checks, so one loop covers keys that
  // fill different fields.
  struct Case {
    const char* ini;
    std::int32_t ModuleState::*field;
    std::int32_t expected;
  };
  // Rows worth noting: an empty Port gives 0, not the default COM1. AutoRestartTime from 1 to 999
  // is raised to 1000 unless Debug is odd (1 or 77). 0 and negative values are kept.
  // SyncInit=maybe stays 1. Section and key names match regardless of case, as the
  // [connection]/PORT row shows.
  const Case cases[] = {
      {"[Connection]\nPort=com3\n", &ModuleState::comPort, 3},
      {"[Connection]\nPort=COM\n", &ModuleState::comPort, 0},
      {"[Connection]\nPort=COM0\n", &ModuleState::comPort, 0},
      {"[Connection]\nPort=USB1\n", &ModuleState::comPort, 0},
      {"[Connection]\nPort=\n", &ModuleState::comPort, 0},  // present but empty: no default
      {"[Connection]\nPort=  COM12  \n", &ModuleState::comPort, 12},
      {"[Connection]\nSpeed=115200\n", &ModuleState::baudRate, 115200},
      {"[Connection]\nSpeed=9600baud\n", &ModuleState::baudRate, 9600},
      {"[Connection]\nSpeed=fast\n", &ModuleState::baudRate, 38400},  // see ReportedValues
      {"[Connection]\nAutoRestartTime=500\n", &ModuleState::autoRestartTime, 1000},
      {"[Connection]\nDebug=1\nAutoRestartTime=500\n", &ModuleState::autoRestartTime, 500},
      {"[Connection]\nDebug=77\nAutoRestartTime=999\n", &ModuleState::autoRestartTime, 999},
      {"[Connection]\nAutoRestartTime=1\n", &ModuleState::autoRestartTime, 1000},
      {"[Connection]\nAutoRestartTime=0\n", &ModuleState::autoRestartTime, 0},
      {"[Connection]\nAutoRestartTime=-5\n", &ModuleState::autoRestartTime, -5},
      {"[Connection]\nAutoRestartTime=1000\n", &ModuleState::autoRestartTime, 1000},
      {"[Connection]\nAutoRestartTime=\n", &ModuleState::autoRestartTime, 6000},
      {"[Connection]\nReadSleepTime=5\n", &ModuleState::readSleepTime, 5},
      {"[Connection]\nWriteSleepTime=7\n", &ModuleState::writeSleepTime, 7},
      {"[Connection]\nSyncInit=yes\n", &ModuleState::syncInit, 1},
      {"[Connection]\nSyncInit=no\n", &ModuleState::syncInit, 0},
      {"[Connection]\nSyncInit=maybe\n", &ModuleState::syncInit, 1},
      {"[User]\nADF100Hz=yes\n", &ModuleState::adf100Hz, 1},
      {"[User]\nADF100Hz=N\n", &ModuleState::adf100Hz, 0},
      {"[User]\nADF100Hz=0\n", &ModuleState::adf100Hz, 0},
      {"[User]\nADF100Hz=\n", &ModuleState::adf100Hz, 1},  // empty: left at 1
      {"[connection]\nPORT=COM4\n", &ModuleState::comPort, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Each row starts from a fresh module state, so a field set by one row cannot carry over into
    // the next.
    Fresh(1000, 1);
    Load(c.ini);
    EXPECT_EQ(gState.*c.field, c.expected);
  }
}

// A value the module cannot work with as written: one line in the log with
// the key, the text and what the module goes on with.
TEST_F(ConfigTest, ReportedValues) {
  // The field is a function returning int64, so the unsigned debugFlags and the signed int32
  // fields can share one expected column. The captureless lambdas below convert to this
  // function-pointer type.
  struct Case {
    const char* ini;
    std::int64_t (*field)();
    std::int64_t expected;
    const char* line;
  };
  const auto port = [] { return std::int64_t{gState.comPort}; };
  const auto speed = [] { return std::int64_t{gState.baudRate}; };
  const auto debug = [] { return std::int64_t{gState.debugFlags}; };
  const auto restart = [] { return std::int64_t{gState.autoRestartTime}; };
  const auto readSleep = [] { return std::int64_t{gState.readSleepTime}; };
  const auto writeSleep = [] { return std::int64_t{gState.writeSleepTime}; };
  const auto day = [] { return std::int64_t{gState.ledDaytime}; };
  const auto night = [] { return std::int64_t{gState.ledNighttime}; };
  const auto adf = [] { return std::int64_t{gState.adf100Hz}; };
  const auto sync = [] { return std::int64_t{gState.syncInit}; };
  // Notable rows: "12 (packets)" is reported but 12 is still used. LEDdaytime keeps its low eight
  // bits, so 300 becomes 44 (300 - 256) and -1 becomes 255. An unclear ADF100Hz becomes N, while
  // an unclear SyncInit keeps YES.
  const Case cases[] = {
      {"[Connection]\nPort=COMX\n", port, 0,
       "Setting Port=\"COMX\": no port number after COM; no port"},
      {"[Connection]\nPort=COM65537\n", port, 0,
       "Setting Port=\"COM65537\": port number out of 1 to 255; no port"},
      {"[Connection]\nPort=COM256\n", port, 0,
       "Setting Port=\"COM256\": port number out of 1 to 255; no port"},
      {"[Connection]\nPort=COM-2\n", port, 0,
       "Setting Port=\"COM-2\": port number out of 1 to 255; no port"},
      {"[Connection]\nPort=COM99999999999\n", port, 0,
       "Setting Port=\"COM99999999999\": port number out of 1 to 255; no port"},
      {"[Connection]\nPort=USB1\n", port, 0, "Setting Port=\"USB1\": not COMn; no port"},
      {"[Connection]\nPort=COM3 main\n", port, 3,
       "Setting Port=\"COM3 main\": text after the port number ignored; using COM3"},
      {"[Connection]\nSpeed=abc\n", speed, 38400,
       "Setting Speed=\"abc\": not a number; using 38400"},
      {"[Connection]\nSpeed=0\n", speed, 38400,
       "Setting Speed=\"0\": not a line speed; using 38400"},
      {"[Connection]\nSpeed=-9600\n", speed, 38400,
       "Setting Speed=\"-9600\": not a line speed; using 38400"},
      {"[Connection]\nSpeed=99999999999\n", speed, 38400,
       "Setting Speed=\"99999999999\": number too large; using 38400"},
      {"[Connection]\nSpeed=19200 baud\n", speed, 19200,
       "Setting Speed=\"19200 baud\": text after the number ignored; using 19200"},
      {"[Connection]\nDebug=0x4F\n", debug, 0,
       "Setting Debug=\"0x4F\": not a decimal number; using 0"},
      {"[Connection]\nDebug=all\n", debug, 0,
       "Setting Debug=\"all\": not a decimal number; using 0"},
      {"[Connection]\nDebug=12 (packets)\n", debug, 12,
       "Setting Debug=\"12 (packets)\": not a decimal number; using 12"},
      {"[Connection]\nAutoRestartTime=500\n", restart, 1000,
       "Setting AutoRestartTime=\"500\": below 1000 without Debug bit 1; using 1000"},
      {"[Connection]\nAutoRestartTime=soon\n", restart, 6000,
       "Setting AutoRestartTime=\"soon\": not a number; using 6000"},
      {"[Connection]\nAutoRestartTime=-5\n", restart, -5,
       "Setting AutoRestartTime=\"-5\": negative; kept: no restart and no silence warning (0 "
       "means no restart)"},
      {"[Connection]\nReadSleepTime=-1\n", readSleep, 1,
       "Setting ReadSleepTime=\"-1\": out of 1 to 1000 ms; using 1"},
      {"[Connection]\nReadSleepTime=0\n", readSleep, 1,
       "Setting ReadSleepTime=\"0\": out of 1 to 1000 ms; using 1"},
      {"[Connection]\nReadSleepTime=100000\n", readSleep, 1000,
       "Setting ReadSleepTime=\"100000\": out of 1 to 1000 ms; using 1000"},
      {"[Connection]\nWriteSleepTime=100000\n", writeSleep, 1000,
       "Setting WriteSleepTime=\"100000\": out of 1 to 1000 ms; using 1000"},
      {"[Connection]\nWriteSleepTime=fast\n", writeSleep, 20,
       "Setting WriteSleepTime=\"fast\": not a number; using 20"},
      {"[Connection]\nSyncInit=maybe\n", sync, 1,
       "Setting SyncInit=\"maybe\": neither YES nor NO; kept YES"},
      {"[User]\nLEDdaytime=300\n", day, 44,
       "Setting LEDdaytime=\"300\": out of 0 to 255; using 44"},
      {"[User]\nLEDdaytime=-1\n", day, 255,
       "Setting LEDdaytime=\"-1\": out of 0 to 255; using 255"},
      {"[User]\nLEDnighttime=dim\n", night, 16,
       "Setting LEDnighttime=\"dim\": not a number; using 16"},
      {"[User]\nADF100Hz=maybe\n", adf, 0, "Setting ADF100Hz=\"maybe\": neither Y nor N; using N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Fresh(1000, 1);
    Load(c.ini);
    EXPECT_EQ(c.field(), c.expected);
    const std::vector<std::string> log = LogMessages();
    // The expected report must appear exactly once, and the log must hold only the banner and that
    // report. A single bad key therefore produces one line, with no follow-up line.
    EXPECT_EQ(std::count(log.begin(), log.end(), c.line), 1) << testing::PrintToString(log);
    EXPECT_EQ(log.size(), 2u) << testing::PrintToString(log);  // the banner and the report
  }
}

// Well-formed, empty and missing keys are read as they always were, without
// a word in the log.
TEST_F(ConfigTest, UsableValuesAreNotReported) {
  // Three files: every key at the edge of its accepted range, values that need no report (COM0, or
  // AutoRestartTime=500 with an odd Debug), and keys left empty. None of them may add anything to
  // the log beyond the banner.
  for (const char* ini :
       {"[Connection]\nPort=COM255\nSpeed=115200\nDebug=-1\nAutoRestartTime=0\n"
        "ReadSleepTime=1\nWriteSleepTime=1000\nClearOnRestart=whatever\nSyncInit=no\n"
        "[User]\nLEDdaytime=0\nLEDnighttime=255\nADF100Hz=n\n",
        "[Connection]\nPort=COM0\nDebug=1\nAutoRestartTime=500\nReadSleepTime=\n[User]\n"
        "ADF100Hz=Yes\nLEDdaytime=\n",
        "[Connection]\nPort=\nSpeed=\nDebug=\n"}) {
    SCOPED_TRACE(ini);
    Fresh(1000, 1);
    Load(ini);
    EXPECT_THAT(LogMessages(), testing::ElementsAre(kLogBanner));
  }
}

// A value that fell back is written back as the value in use, so the next
// start reads a working file; what the user wrote in other keys stays.
TEST_F(ConfigTest, WriteBackHealsReplacedValues) {
  Load("[Connection]\nPort=COM3 main\nSpeed=abc\nDebug=0x4F\nReadSleepTime=-1\n");
  SaveConfig();
  // Traced: "COM3 main" is written back as COM3 and "abc" as 38400. Debug, read as 0, is deleted.
  // ReadSleepTime=-1 stays as written. A [User] section with the three user keys is appended after
  // a blank line.
  EXPECT_EQ(Ini(),
            "[Connection]\nPort=COM3\nSpeed=38400\nReadSleepTime=-1\n\n"
            "[User]\nLEDdaytime=48\nLEDnighttime=16\nADF100Hz=Y\n");
}

// A Port that names no port because it is mistyped stays as the user wrote
// it, beside its comment, through the stop: the next start reports it again
// and opens nothing, where a deleted key would have opened COM1. COM0 and an
// empty Port mean no port on purpose and keep their deletion.
TEST_F(ConfigTest, MistypedPortIsKeptThroughTheStop) {
  struct Case {
    const char* port;
    // A null after means the Port line is gone after SaveConfig, while the comment line above it
    // stays.
    const char* after;  // the Port line after the stop, or null: deleted
  };
  const Case cases[] = {
      {"COM256", "Port=COM256"}, {"COMX", "Port=COMX"},      {"USB1", "Port=USB1"},
      {"COM-2", "Port=COM-2"},   {"COM0", nullptr},          {"", nullptr},
      {"com7", "Port=COM7"},     {"COM7 main", "Port=COM7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Fresh(1000, 1);
    const std::string before =
        std::string("[Connection]\r\n; the panel's port\r\nPort=") + c.port + "\r\nSpeed=38400\r\n";
    Load(before.c_str());
    SaveConfig();
    const std::string portLine = c.after != nullptr
                                     ? std::string("; the panel's port\r\n") + c.after + "\r\n"
                                     : std::string("; the panel's port\r\n");
    EXPECT_EQ(Ini(), "[Connection]\r\n" + portLine +
                         "Speed=38400\r\n\r\n[User]\r\nLEDdaytime=48\r\nLEDnighttime=16\r\n"
                         "ADF100Hz=Y\r\n");
    // The next start reads the same Port again: a mistyped one is reported
    // again and opens no port; a deleted one is COM1, the default.
    const std::int32_t first = gState.comPort;
    const std::string kept = Ini();
    Fresh(1000, 1);
    Load(kept.c_str());
    // A deleted Port reads back as the default 1. A kept Port reads back as the same number as
    // before.
    EXPECT_EQ(gState.comPort, c.after != nullptr ? first : 1);
    const std::vector<std::string> log = LogMessages();
    const bool reported = std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.rfind("Setting Port=", 0) == 0 && line.find("; no port") != std::string::npos;
    });
    // The report repeats only for a kept Port that gave 0. For example, "COM7 main" is reported
    // once, then written back as COM7, and reads without complaint the second time.
    EXPECT_EQ(reported, c.after != nullptr && first == 0) << testing::PrintToString(log);
  }
}

// The INI file as users keep it: the values read, the file after the stop and
// what the log says. The module lives in a folder of its own here, so that
// the folder's permissions can be taken away.
TEST_F(ConfigTest, FileShapes) {
  namespace fs = std::filesystem;
  constexpr auto kNoFile = std::nullopt;
  // readOnlyFile and readOnlyFolder take away write permission before loading. after is the
  // expected INI text after the stop, or nullopt where no file may exist. report is the tail of
  // the "not saved" log line.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool readOnlyFile;
    bool readOnlyFolder;
    std::int32_t port;
    std::uint32_t debug;
    std::optional<std::string> after;
    const char* report;  // the log's report of the write-back, or null
  };
  // Traced rows: a byte-order mark and the file's own line ending are kept. An LF file gets
  // missing keys added to its existing section before a new section is appended. With a duplicate
  // section, only the first is read (port 3, debug 0) and only the first gets Speed. A read-only
  // file stays unchanged, and the log reports 6 of 6 keys not saved.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF[Connection]\nPort=COM3\nDebug=4\n", false, false, 3, 4,
       "\xEF\xBB\xBF[Connection]\nPort=COM3\nDebug=4\nSpeed=38400\n\n"
       "[User]\nLEDdaytime=48\nLEDnighttime=16\nADF100Hz=Y\n",
       nullptr},
      {"CRLF", "[Connection]\r\nPort=COM3\r\n", false, false, 3, 0,
       "[Connection]\r\nPort=COM3\r\nSpeed=38400\r\n\r\n"
       "[User]\r\nLEDdaytime=48\r\nLEDnighttime=16\r\nADF100Hz=Y\r\n",
       nullptr},
      {"LF", "[User]\nADF100Hz=N\n", false, false, 1, 0,
       "[User]\nADF100Hz=N\nLEDdaytime=48\nLEDnighttime=16\n\n"
       "[Connection]\nSpeed=38400\nPort=COM1\n",
       nullptr},
      {"duplicate section", "[Connection]\nPort=COM3\n[Connection]\nPort=COM4\nDebug=4\n", false,
       false, 3, 0,
       "[Connection]\nPort=COM3\nSpeed=38400\n[Connection]\nPort=COM4\nDebug=4\n\n"
       "[User]\nLEDdaytime=48\nLEDnighttime=16\nADF100Hz=Y\n",
       nullptr},
      {"empty keys", "[Connection]\nPort=\nDebug=\n[User]\nLEDdaytime=\n", false, false, 0, 0,
       "[Connection]\nSpeed=38400\n[User]\nLEDdaytime=0\nLEDnighttime=16\nADF100Hz=Y\n", nullptr},
      {"read-only file", "[Connection]\nPort=COM3\nSpeed=abc\n", true, false, 3, 0,
       "[Connection]\nPort=COM3\nSpeed=abc\n", "(6 of 6 keys): error 5 (Access is denied.)"},
      {"read-only folder, no file", kNoFile, false, true, 1, 0, kNoFile,
       "(5 of 6 keys): error 5 (Access is denied.)"},  // deleting Debug from no file succeeds
      {"read-only folder, writable file", "[Connection]\nPort=COM2\n", false, true, 2, 0,
       "[Connection]\nPort=COM2\nSpeed=38400\n\n"
       "[User]\nLEDdaytime=48\nLEDnighttime=16\nADF100Hz=Y\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(1000, 1);
    // The module is placed in its own subfolder, so the chmod calls below affect only this row's
    // files.
    const fs::path folder = fs::path(sim::ModuleDir()) / "panel";
    fs::create_directory(folder);
    sim::SetModulePath((folder / "HX52K64.dll").string());
    const fs::path ini = folder / "HX52K64.ini";
    const fs::path log = folder / "HX52K64.log";
    if (c.before) sim::WriteFileText(ini.string(), *c.before);
    // A log from an earlier run, which the module may truncate where it may
    // not create a file.
    sim::WriteFileText(log.string(), "");
    if (c.readOnlyFile) chmod(ini.c_str(), 0444);
    // 0444 makes the INI file read-only. 0555 prevents new files in the folder.
    if (c.readOnlyFolder) chmod(folder.c_str(), 0555);

    LoadConfig();
    EXPECT_EQ(gState.comPort, c.port);
    EXPECT_EQ(gState.debugFlags, c.debug);
    SaveConfig();
    if (c.after) {
      EXPECT_EQ(sim::ReadFileText(ini.string()), *c.after);
    } else {
      EXPECT_FALSE(sim::FileExists(ini.string()));
    }
    const std::string logText = sim::ReadFileText(log.string());
    if (c.report != nullptr) {
      const std::string line =
          "Settings not saved to \"" + ini.string() + "\" " + c.report + "\r\n";
      EXPECT_NE(logText.find(line), std::string::npos) << logText;
    } else {
      EXPECT_EQ(logText.find("not saved"), std::string::npos) << logText;
    }
    EXPECT_EQ(CloseLog(), 1);
    // The folder's permissions are restored at the end of each row. This also happens after a
    // failed EXPECT, which does not leave the loop, so the next row and the cleanup can still
    // write.
    chmod(folder.c_str(), 0755);
  }
}

// Traced: Debug=0x200 reads as 0 because only the decimal digits before x are used. LED values
// keep their low eight bits: 300 becomes 44 and -1 becomes 255. Empty LED keys give 0, not the
// defaults 48 and 16.
TEST_F(ConfigTest, DebugIsDecimalAndLedsKeepTheirLowEightBits) {
  struct Case {
    const char* ini;
    std::uint32_t debug;
    std::uint8_t day;
    std::uint8_t night;
  };
  const Case cases[] = {
      {"[Connection]\nDebug=512\n", 512, 48, 16},
      {"[Connection]\nDebug=0x200\n", 0, 48, 16},
      {"[User]\nLEDdaytime=300\nLEDnighttime=-1\n", 0, 44, 255},
      {"[User]\nLEDdaytime=\nLEDnighttime=\n", 0, 0, 0},  // empty: fields stay at 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Fresh(1000, 1);
    Load(c.ini);
    EXPECT_EQ(gState.debugFlags, c.debug);
    EXPECT_EQ(gState.ledDaytime, c.day);
    EXPECT_EQ(gState.ledNighttime, c.night);
  }
}

TEST_F(ConfigTest, WriteBackKeepsWhatTheUserWrote) {
  // The file has a comment, unknown keys and a third section. The stop must keep all of them as
  // written, while rewriting only the values the module uses.
  Load(
      "; my panel\r\n"
      "[Connection]\r\n"
      "Port=COM3\r\n"
      "Speed=19200\r\n"
      "AutoRestartTime=500\r\n"
      "ReadSleepTime=10\r\n"
      "ClearOnRestart=1\r\n"
      "Custom=kept\r\n"
      "\r\n"
      "[User]\r\n"
      "LEDdaytime=300\r\n"
      "ADF100Hz=no\r\n"
      "\r\n"
      "[Other]\r\n"
      "Key=value\r\n");
  SaveConfig();
  // Traced: LEDdaytime=300 becomes 44, and ADF100Hz=no becomes N. The missing LEDnighttime is
  // added at the end of [User], before the blank line. Everything else keeps its text and order.
  EXPECT_EQ(Ini(),
            "; my panel\r\n"
            "[Connection]\r\n"
            "Port=COM3\r\n"
            "Speed=19200\r\n"
            "AutoRestartTime=500\r\n"
            "ReadSleepTime=10\r\n"
            "ClearOnRestart=1\r\n"
            "Custom=kept\r\n"
            "\r\n"
            "[User]\r\n"
            "LEDdaytime=44\r\n"
            "ADF100Hz=N\r\n"
            "LEDnighttime=16\r\n"
            "\r\n"
            "[Other]\r\n"
            "Key=value\r\n");
}

// COM0 and Debug=0 are removed from the file rather than written back, while Speed stays.
TEST_F(ConfigTest, ZeroPortAndDebugAreDeletedAtStop) {
  Load("[Connection]\r\nPort=COM0\r\nDebug=0\r\nSpeed=38400\r\n");
  SaveConfig();
  const std::string ini = Ini();
  EXPECT_EQ(ini.find("Port"), std::string::npos);
  EXPECT_EQ(ini.find("Debug"), std::string::npos);
  EXPECT_NE(ini.find("Speed=38400"), std::string::npos);
}

// With no file, the stop creates one with CRLF endings. It writes Port=COM1 from the default, and
// Debug=4 because it is nonzero.
TEST_F(ConfigTest, MissingFileIsCreatedAtStop) {
  Load(nullptr);
  gState.debugFlags = 4;
  SaveConfig();
  EXPECT_EQ(Ini(),
            "[Connection]\r\nSpeed=38400\r\nPort=COM1\r\nDebug=4\r\n\r\n"
            "[User]\r\nLEDdaytime=48\r\nLEDnighttime=16\r\nADF100Hz=Y\r\n");
}

// A module path that does not fit its buffer is not used at all: no log or
// INI file appears at a cut path, and the defaults apply.
TEST_F(ConfigTest, TooLongModulePathMeansNoCompanionFiles) {
  // A directory name of 250 characters pushes the module path past its buffer. The path is marked
  // unusable, no log is opened, and the defaults apply.
  const std::string longDir = sim::ModuleDir() + "/" + std::string(250, 'd');
  sim::SetModulePath(longDir + "/HX52K64.dll");
  Load(nullptr);
  EXPECT_EQ(gState.pathUsable, 0);
  EXPECT_EQ(gState.comPort, 1);
  EXPECT_EQ(gState.logFile, nullptr);
  SaveConfig();
  // The stop runs here too. The module directory must still be empty afterwards, so no file may
  // appear at a shortened path.
  EXPECT_EQ(HX52KStop(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(sim::ModuleDir()));
}

TEST_F(ConfigTest, StemIsCutAtTheLastDot) {
  // The directory name contains a dot as well. Only the last dot of the file name is cut, so
  // "HX52K64.module.dll" gives HX52K64.module.ini and HX52K64.module.log.
  sim::SetModulePath(sim::ModuleDir() + "/sim.v2/HX52K64.module.dll");
  std::filesystem::create_directory(sim::ModuleDir() + "/sim.v2");
  Load(nullptr);
  EXPECT_STREQ(gState.modulePath, (sim::ModuleDir() + "/sim.v2/HX52K64.module.ini").c_str());
  EXPECT_TRUE(sim::FileExists(sim::ModuleDir() + "/sim.v2/HX52K64.module.log"));
}

// Traced from the cases: leading spaces and tabs are skipped and one sign is accepted. Digits are
// read until the first non-digit, text with no digits gives 0, and both ends of the int32 range
// are read exactly.
TEST(ParseNumber, ReadsLikeADecimalInteger) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {{"42", 42},
                        {"  -17x", -17},
                        {"+8", 8},
                        {"abc", 0},
                        {"", 0},
                        {"0x200", 0},
                        {"\t9", 9},
                        {"2147483647", 2147483647},
                        {"-2147483648", INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;
}

}  // namespace
