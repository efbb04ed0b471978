#pragma once
// The program's command line, read with GLib's option parser: --version, --help, nothing else.

#include <string>
#include <vector>

namespace kestrune {

struct CommandLine {
  bool run = true;  // false: print `out`/`err` and exit with `exit_code`
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` includes the program name first. `version` is the version text for --version.
CommandLine parse_command_line(const std::vector<std::string>& args, const std::string& version);

}  // namespace kestrune
