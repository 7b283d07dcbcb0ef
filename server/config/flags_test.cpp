/*
 * Pins the command-line rules of parseFlags through tables of argument lists. Accepted lists must
 * leave exit unset and fill the flags; help requests and mistakes must set exit, with a code and
 * the text to print. The expected text is built from flagUsage, so rewording the usage affects
 * only the test that looks for its phrases. The last test goes through the argc and argv overload.
 */
#include "server/config/flags.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

TEST(Flags, Parse) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config, addr;
    bool version;
  };
  // A flag that needs a value takes the next argument whatever it looks like, so -addr -version
  // sets addr to "-version" and leaves version false. A boolean does not, so the "false" after
  // -version is a non-flag that ends parsing, and the -addr behind it is ignored.
  const Case cases[] = {
      {"none", {}, "", "", false},
      {"values as next arguments", {"-config", "/etc/o.json", "-addr", ":9"}, "/etc/o.json", ":9", false},
      {"values after equals, two dashes", {"--config=/c.json", "--addr=127.0.0.1:0"}, "/c.json", "127.0.0.1:0", false},
      {"value that looks like a flag", {"-addr", "-version"}, "", "-version", false},
      {"empty value", {"-config="}, "", "", false},
      {"value containing equals", {"-config=a=b"}, "a=b", "", false},
      {"last occurrence wins", {"-addr", ":1", "-addr=:2"}, "", ":2", false},
      {"boolean by name", {"-version"}, "", "", true},
      {"boolean by name, two dashes", {"--version"}, "", "", true},
      {"boolean explicit true", {"-version=true"}, "", "", true},
      {"boolean explicit false", {"-version", "-version=false"}, "", "", false},
      {"boolean numeric", {"-version=1"}, "", "", true},
      {"boolean does not take the next argument", {"-version", "false", "-addr", ":1"}, "", "", true},
      {"stops at first non-flag", {"-addr", ":1", "serve", "-version"}, "", ":1", false},
      {"single dash is a non-flag", {"-", "-version"}, "", "", false},
      {"stops after double dash", {"--", "-version"}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedFlags r = parseFlags(c.args);
    // A failed assertion here ends the whole test, so the rows after it do not run.
    ASSERT_FALSE(r.exit) << r.output;
    EXPECT_EQ(r.flags.config, c.config);
    EXPECT_EQ(r.flags.addr, c.addr);
    EXPECT_EQ(r.flags.version, c.version);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;  // "" when the output is the usage text alone
  };
  // Help ends parsing with code 0, so the -bogus after -h goes unreported. An undefined flag is
  // named with one dash and without its value: --port=80 is reported as -port.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-addr", ":1", "-h", "-bogus"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--port=80"}, 2, "flag provided but not defined: -port"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-version=yes"}, 2, R"(invalid boolean value "yes" for -version)"},
      {{"-version="}, 2, R"(invalid boolean value "" for -version)"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  const std::string usage = flagUsage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ParsedFlags r = parseFlags(c.args);
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.code, c.code);
    if (c.firstLine.empty()) {
      EXPECT_EQ(r.output, usage);
    } else {
      EXPECT_EQ(r.output, c.firstLine + "\n" + usage);
    }
  }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  const std::string usage = flagUsage();
  for (const char* s : {"-config", "path of the JSON config file", "-addr",
                        "listen address (overrides the config and ORINTHD_ADDR)", "-version",
                        "print the version and exit"}) {
    EXPECT_NE(usage.find(s), std::string::npos) << s;
  }
}

TEST(Flags, FromArgv) {
  // The program name in argv[0] must be skipped: taken as an argument it would be a non-flag and
  // stop parsing before -addr.
  const char* argv[] = {"orinthd", "-addr", ":7", "-version"};
  ParsedFlags r = parseFlags(4, argv);
  ASSERT_FALSE(r.exit);
  EXPECT_EQ(r.flags.addr, ":7");
  EXPECT_TRUE(r.flags.version);
}

}  // namespace
}  // namespace orinthd
