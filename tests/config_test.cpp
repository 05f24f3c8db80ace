// The INI file: what each key does on reading, and the write-back at stop.
#include "module/config.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "test_support.h"

namespace {

class ConfigTest : public ModuleTest {
 protected:
  // Loads the configuration from the given INI text (none: no file).
  void Load(const char* ini) {
    if (ini != nullptr) WriteIni(ini);
    LoadConfig();
  }
};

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
  struct Case {
    const char* ini;
    std::int32_t ModuleState::*field;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"[Connection]\nPort=com3\n", &ModuleState::comPort, 3},
      {"[Connection]\nPort=COM\n", &ModuleState::comPort, 0},
      {"[Connection]\nPort=COM0\n", &ModuleState::comPort, 0},
      {"[Connection]\nPort=USB1\n", &ModuleState::comPort, 0},
      {"[Connection]\nPort=\n", &ModuleState::comPort, 0},  // present but empty: no default
      {"[Connection]\nPort=  COM12  \n", &ModuleState::comPort, 12},
      {"[Connection]\nSpeed=115200\n", &ModuleState::baudRate, 115200},
      {"[Connection]\nSpeed=9600baud\n", &ModuleState::baudRate, 9600},
      {"[Connection]\nSpeed=fast\n", &ModuleState::baudRate, 0},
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
    Fresh(1000, 1);
    Load(c.ini);
    EXPECT_EQ(gState.*c.field, c.expected);
  }
}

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

TEST_F(ConfigTest, ZeroPortAndDebugAreDeletedAtStop) {
  Load("[Connection]\r\nPort=COM0\r\nDebug=0\r\nSpeed=38400\r\n");
  SaveConfig();
  const std::string ini = Ini();
  EXPECT_EQ(ini.find("Port"), std::string::npos);
  EXPECT_EQ(ini.find("Debug"), std::string::npos);
  EXPECT_NE(ini.find("Speed=38400"), std::string::npos);
}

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
  const std::string longDir = sim::ModuleDir() + "/" + std::string(250, 'd');
  sim::SetModulePath(longDir + "/HX52K64.dll");
  Load(nullptr);
  EXPECT_EQ(gState.pathUsable, 0);
  EXPECT_EQ(gState.comPort, 1);
  EXPECT_EQ(gState.logFile, nullptr);
  SaveConfig();
  EXPECT_EQ(HX52KStop(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(sim::ModuleDir()));
}

TEST_F(ConfigTest, StemIsCutAtTheLastDot) {
  sim::SetModulePath(sim::ModuleDir() + "/sim.v2/HX52K64.module.dll");
  std::filesystem::create_directory(sim::ModuleDir() + "/sim.v2");
  Load(nullptr);
  EXPECT_STREQ(gState.modulePath, (sim::ModuleDir() + "/sim.v2/HX52K64.module.ini").c_str());
  EXPECT_TRUE(sim::FileExists(sim::ModuleDir() + "/sim.v2/HX52K64.module.log"));
}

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
