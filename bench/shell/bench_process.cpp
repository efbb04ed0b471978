/*
 * Starts the measured programs as child processes, follows them through their log files and reads
 * their memory from /proc. spawn() sends a child's output to a log, wait_for_line() polls that log
 * for a marker, and start_sim() joins the two to learn the simulator's address. tree_pss() adds up
 * a process and its descendants, and slope() and median() condense series of readings. Errors end
 * the bench through fail(), which does not itself stop children already running.
 */
#include "bench_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrune::bench {

using namespace std::chrono_literals;

void fail(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// An unreadable file gives an empty string, just as an empty one does. wait_for_line() relies on
// this while the log does not exist yet, and process_tree() when a process ends during the scan.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // From here the child leaves only through execv or _exit, so it never runs the parent's exit
    // handlers or flushes its copied output buffers.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out == nullptr) _exit(127);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(out), STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so the first argument must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  // Allows 200 * 50 ms = 10 s for an orderly exit before killing. Either way waitpid collects the
  // child, so no zombie remains.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::optional<std::string> wait_for_line(const fs::path& log, std::string_view marker, pid_t pid,
                                         std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(log);
    if (const auto at = text.find(marker); at != std::string::npos) {
      const auto begin = text.rfind('\n', at);
      const auto end = text.find('\n', at);
      // A marker without a line end means the line is still being written; the next poll reads it
      // again.
      if (end != std::string::npos) {
        return text.substr(begin == std::string::npos ? 0 : begin + 1,
                           end - (begin == std::string::npos ? 0 : begin + 1));
      }
    }
    // Gives up early once the child has ended, instead of waiting out the limit. This also reaps
    // it. A pid of 0 or less skips the check.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

std::optional<SysClock::time_point> log_line_time(std::string_view line) {
  std::tm tm{};
  int millis = 0;
  if (line.size() < 24 || line[23] != 'Z' ||
      std::sscanf(std::string(line.substr(0, 24)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ",
                  &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                  &millis) != 7) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2026-11 becomes 126 and 10. timegm then reads
  // the fields as UTC, matching the Z.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return SysClock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

namespace {

// Every process below `root` (and `root`), by parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The name in parentheses may itself hold spaces or a ')', so the fields are counted from the
    // last one: "42 (a) b) S 1" gives state S and parent 1.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, pid);
  }
  std::vector<pid_t> out{root};
  // The list grows while it is walked, so it is indexed; push_back could invalidate iterators.
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [lo, hi] = children.equal_range(out[i]);
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  }
  return out;
}

}  // namespace

// Pss splits each shared page among the processes mapping it, so summing over the tree does not
// count shared memory several times.
Memory tree_pss(pid_t root) {
  Memory m;
  for (const pid_t pid : process_tree(root)) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::istringstream rollup(read_file(dir / "smaps_rollup"));
    std::string line;
    // -1 marks a figure that was not found, as distinct from a real 0 kB.
    long kb = -1;
    long anon_kb = 0;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) kb = std::strtol(line.c_str() + 4, nullptr, 10);
      if (line.starts_with("Anonymous:")) anon_kb = std::strtol(line.c_str() + 10, nullptr, 10);
    }
    std::string comm = read_file(dir / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (kb < 0) fail("cannot read Pss of " + comm + " (" + std::to_string(pid) + ")");
    const double mb = static_cast<double>(kb) / 1024.0;
    const double anon = static_cast<double>(anon_kb) / 1024.0;
    m.pss_mb += mb;
    m.anon_mb += anon;
    if (pid == root) m.core_mb += mb, m.core_anon_mb += anon;
    // The kernel cuts process names to 15 characters, hence the missing end.
    if (comm.starts_with("WebKitWebProces")) m.web_mb += mb, m.web_anon_mb += anon;
    if (!m.processes.empty()) m.processes += ", ";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %.1f", comm.c_str(), mb);
    m.processes += buf;
  }
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Least-squares slope over the index, so the unit is change per reading: {1, 3, 5} gives 2. Fewer
// than two readings give 0, as the divisor would be 0.
double slope(const std::vector<double>& y) {
  const auto n = static_cast<double>(y.size());
  if (y.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x, sy += y[i], sxx += x * x, sxy += x * y[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

std::map<std::string, std::string> private_dirs(const fs::path& dir) {
  return {{"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"NO_COLOR", "1"}};
}

// The directory matches the XDG_CONFIG_HOME of private_dirs(). `extra` lands between two members,
// so it must be empty or end with a comma.
void write_settings(const fs::path& dir, const std::string& base, int max_alerts,
                    const std::string& extra) {
  fs::create_directories(dir / "config" / "alert-monitor-gui");
  std::ofstream(dir / "config" / "alert-monitor-gui" / "settings.json")
      << "{\n  \"min_tier\": \"C\",\n  \"max_alerts\": " << max_alerts
      << ",\n  \"audio_alerts\": false,\n"
      << extra << "  \"api_url\": \"" << base << "\"\n}\n";
}

std::pair<pid_t, std::string> start_sim(const std::string& sim, std::vector<std::string> args,
                                        const fs::path& log) {
  std::vector<std::string> argv{sim, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, {{"NO_COLOR", "1"}}, log);
  const auto ready = wait_for_line(log, "ready: http", pid, 30s);
  if (!ready) fail("the simulator did not start; log:\n" + read_file(log));
  const auto from = ready->find("http");
  // The address ends at the next space, or at the line's end if there is none. The caller owns the
  // pid and ends it with stop().
  return {pid, ready->substr(from, ready->find(' ', from) - from)};
}

}  // namespace kestrune::bench
