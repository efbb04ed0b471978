#pragma once
// What the window benchmarks share for running the real app from outside: starting processes
// with an environment and a log, waiting for a log line, the timestamps of the app's log lines,
// and the Pss of a process tree read from /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::bench {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

[[noreturn]] void fail(const std::string& why);
std::string read_file(const fs::path& path);

// Starts `argv` with `env` added to this process's environment and its output in `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log);
// SIGTERM, then SIGKILL after 10 s.
void stop(pid_t pid);

// The first line of `log` containing `marker`, waiting for it up to `limit`; none when the
// process `pid` (if positive) ends first.
std::optional<std::string> wait_for_line(const fs::path& log, std::string_view marker, pid_t pid,
                                         std::chrono::seconds limit = std::chrono::seconds(60));

// The timestamp that starts an app or simulator log line: 2026-12-15T10:47:54.123Z.
std::optional<SysClock::time_point> log_line_time(std::string_view line);

struct Memory {
  double pss_mb = 0;      // the whole tree
  double core_mb = 0;     // the root process: the app's own (its core and the shell)
  double web_mb = 0;      // WebKit's page process(es)
  // The same three for anonymous memory (heaps and the like): unlike Pss it does not move when
  // another process that maps the same libraries starts or ends (soaks run side by side do).
  double anon_mb = 0, core_anon_mb = 0, web_anon_mb = 0;
  std::string processes;  // "name pss, ..."
};
Memory tree_pss(pid_t root);

// Readings over a run, one series per figure of Memory, for their trends.
struct MemorySeries {
  std::vector<double> whole, core, web;
  std::vector<double> whole_anon, core_anon, web_anon;
  void add(const Memory& m) {
    whole.push_back(m.pss_mb);
    core.push_back(m.core_mb);
    web.push_back(m.web_mb);
    whole_anon.push_back(m.anon_mb);
    core_anon.push_back(m.core_anon_mb);
    web_anon.push_back(m.web_anon_mb);
  }
};

double median(std::vector<double> v);
// Least-squares slope of `y` against its index (per reading); 0 for fewer than two readings.
double slope(const std::vector<double>& y);

// Fresh configuration, cache and data directories under `dir`, so every run starts alike.
std::map<std::string, std::string> private_dirs(const fs::path& dir);
// The app's settings file under `dir` pointing at `base`; `extra` is added as JSON members.
void write_settings(const fs::path& dir, const std::string& base, int max_alerts,
                    const std::string& extra = {});
// The simulator on a free port with `args` added; its pid and base URL.
std::pair<pid_t, std::string> start_sim(const std::string& sim, std::vector<std::string> args,
                                        const fs::path& log);

}  // namespace kestrune::bench
