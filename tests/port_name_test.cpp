// Port names: the module's Port key and the check tool's --port and --ini
// read them with one grammar, so a name means the same port (or none, with
// the same words) to both; and the tool's command line says what is wrong.
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ground/config.h"
#include "options.h"
#include "test_support.h"

namespace {

class PortNameTest : public ModuleTest {
 protected:
  // The tool's reading of a command line.
  static check::Parsed Tool(const std::vector<std::string>& args, check::Options* o) {
    return check::ParseOptions(args, o);
  }
};

TEST_F(PortNameTest, ModuleAndToolAgree) {
  struct Case {
    const char* text;
    std::int32_t port;    // 0: no port
    const char* problem;  // the words both use, or null
  };
  const Case cases[] = {
      {"COM3", 3, nullptr},
      {"com3", 3, nullptr},
      {"Com255", 255, nullptr},
      {"COM 7", 7, nullptr},
      {"COM3 main", 3, "text after the port number ignored; using COM3"},
      {"COM256", 0, "port number out of 1 to 255; no port"},
      {"COM-2", 0, "port number out of 1 to 255; no port"},
      {"COM99999999999", 0, "port number out of 1 to 255; no port"},
      {"COMX", 0, "no port number after COM; no port"},
      {"COM", 0, "no port number after COM; no port"},
      {"3", 0, "not COMn; no port"},
      {"USB1", 0, "not COMn; no port"},
      {"\\\\.\\COM3", 0, "not COMn; no port"},
      {"COM0", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The module, from its INI file.
    Fresh(1000, 1);
    WriteIni(std::string("[Connection]\nPort=") + c.text + "\n");
    LoadConfig();
    EXPECT_EQ(gState.comPort, c.port);
    const std::vector<std::string> log = LogMessages();
    const std::string line =
        std::string("Setting Port=\"") + c.text + "\": " + (c.problem != nullptr ? c.problem : "");
    EXPECT_EQ(std::count(log.begin(), log.end(), line), c.problem != nullptr ? 1 : 0)
        << testing::PrintToString(log);

    // The tool, from --port and from the same INI file.
    for (const bool fromIni : {false, true}) {
      SCOPED_TRACE(fromIni ? "--ini" : "--port");
      check::Options o;
      const check::Parsed r =
          fromIni ? Tool({"--ini", IniPath()}, &o) : Tool({"--port", c.text}, &o);
      const std::string said = r.text + r.notes;
      if (c.port != 0) {
        EXPECT_EQ(r.action, check::Action::Run) << said;
        EXPECT_EQ(o.comPort, c.port);
        EXPECT_EQ(o.device, "/dev/ttyS" + std::to_string(c.port - 1));
      } else {
        EXPECT_EQ(r.action, check::Action::Usage) << said;
      }
      if (c.problem != nullptr) {
        EXPECT_THAT(said, testing::HasSubstr(std::string(c.text) + "\"" +
                                             (fromIni ? " in " + IniPath() : std::string()) + ": " +
                                             c.problem));
      } else if (c.port == 0) {
        EXPECT_THAT(said, testing::HasSubstr("COM0 means no port"));
      } else {
        EXPECT_EQ(said, "");
      }
    }
  }
}

// A settings file without Port is COM1 to both; an empty Port is no port to
// the module and a usage error to the tool; Device names what COMn opens on
// Linux, for both.
TEST_F(PortNameTest, MissingEmptyAndMappedPort) {
  struct Case {
    const char* ini;
    std::int32_t modulePort;
    check::Action action;
    const char* device;  // what the tool opens, or the reason it gives
  };
  const Case cases[] = {
      {"[Connection]\nSpeed=19200\n", 1, check::Action::Run, "/dev/ttyS0"},
      {"[Connection]\nPort=\n", 0, check::Action::Usage, "Port= is empty in"},
      {"[Connection]\nPort=COM2\nDevice=/dev/panel\n", 2, check::Action::Run, "/dev/panel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Fresh(1000, 1);
    WriteIni(c.ini);
    LoadConfig();
    EXPECT_EQ(gState.comPort, c.modulePort);
    check::Options o;
    const check::Parsed r = Tool({"--ini", IniPath()}, &o);
    EXPECT_EQ(r.action, c.action) << r.text;
    if (c.action == check::Action::Run) {
      EXPECT_EQ(o.device, c.device);
      EXPECT_EQ(o.comPort, c.modulePort);
    } else {
      EXPECT_THAT(r.text, testing::HasSubstr(c.device));
    }
  }
}

// Command lines the tool refuses: each says what to write instead.
TEST_F(PortNameTest, UsageErrorsSayWhatToWrite) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"COM3"}, "write hx52k-check --port COM3"},
      {{"/dev/ttyUSB0"}, "write hx52k-check --port /dev/ttyUSB0"},
      {{"--port", "3"}, "for port 3 write COM3"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "COM3", "--test", "leds"}, "not 'leds'"},
      {{"--port", "COM3", "--speed", "fast"}, "--speed takes a speed in baud"},
      {{"--seconds", "5"}, "name the panel's port with --port"},
      {{"--ini", "/nonexistent/HX52K64.ini"}, "no settings file /nonexistent/HX52K64.ini"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    check::Options o;
    const check::Parsed r = Tool(c.args, &o);
    EXPECT_EQ(r.action, check::Action::Usage);
    EXPECT_THAT(r.text, testing::HasSubstr(c.said));
  }
}

}  // namespace
