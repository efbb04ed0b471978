/*
 * Runs parse_command_line over argument lists and checks its whole answer: whether the program
 * goes on to run, the exit code, and the texts in out and err. The first argument is the program's
 * own name, and an empty list counts as no options.
 */
#include "kestrune/app/command_line.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(CommandLine, OptionsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    int code;
    // Substrings to find; an empty one demands that the text itself is empty.
    std::string out_has, err_has;
  };
  // In the last row the stray word beats --version: code 2 and no version text, so parsing must
  // not stop at the first option it knows.
  const std::vector<Case> cases = {
      {{"kestrune-monitor"}, true, 0, "", ""},
      {{}, true, 0, "", ""},
      {{"/usr/bin/kestrune-monitor", "--version"},
       false,
       0,
       "kestrune Monitor v0.9.260 (46e9a5d2)\n",
       ""},
      {{"kestrune-monitor", "-V"}, false, 0, "kestrune Monitor v0.9.260 (46e9a5d2)\n", ""},
      {{"kestrune-monitor", "--help"}, false, 0, "--version", ""},
      {{"kestrune-monitor", "-h"}, false, 0, "Usage:", ""},
      {{"kestrune-monitor", "--bogus"}, false, 2, "", "kestrune-monitor: Unknown option --bogus"},
      {{"kestrune-monitor", "stray"}, false, 2, "", "unexpected argument: stray"},
      {{"kestrune-monitor", "--version", "stray"}, false, 2, "", "unexpected argument: stray"},
  };
  for (const auto& c : cases) {
    const std::string label = c.args.empty() ? "<none>" : c.args.back();
    const CommandLine cli = parse_command_line(c.args, "0.9.260 (46e9a5d2)");
    EXPECT_EQ(cli.run, c.run) << label;
    EXPECT_EQ(cli.exit_code, c.code) << label;
    if (c.out_has.empty()) {
      EXPECT_EQ(cli.out, "") << label;
    } else {
      EXPECT_NE(cli.out.find(c.out_has), std::string::npos) << label << ": " << cli.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(cli.err, "") << label;
    } else {
      EXPECT_NE(cli.err.find(c.err_has), std::string::npos) << label << ": " << cli.err;
      EXPECT_NE(cli.err.find("--help"), std::string::npos) << label << ": " << cli.err;
    }
  }
}

// Equality catches extra text around the line, which the substring search above lets through.
TEST(CommandLine, VersionIsExactlyOneLine) {
  EXPECT_EQ(parse_command_line({"x", "--version"}, "0.9.260 (46e9a5d2)").out,
            "kestrune Monitor v0.9.260 (46e9a5d2)\n");
}

}  // namespace
}  // namespace kestrune
