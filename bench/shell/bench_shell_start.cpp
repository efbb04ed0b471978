// Cold start and idle memory of the real app against a bare WebKitGTK window (bare_window).
// Run it under a display and a session bus (src/shell/tests/run_headless.sh; bench/shell/run.sh
// also starts a secret store). It starts the simulator on loopback, then alternately:
//  - the app, with a private configuration directory whose settings point at the simulator;
//    start-up ends at its log line "get_settings called", which the page sends once it holds
//    the answer to "get_alerts" and the three statuses (so the figure is an upper bound of the
//    moment of the first "get_alerts" answer, by three bridge round trips);
//  - the bare window; start-up ends when its empty page has loaded.
// Time runs from just before the process is started to that moment (wall clock, as the log's
// timestamps are). After a settle time it sums Pss over the whole process tree (the program and
// its WebKit web and network processes) and ends the process with SIGTERM.
// Then the app holding 5,000 alerts (sent by the simulator in one burst), read the same way.
// Usage: bench_shell_start MONITOR SIM BARE [runs] [settle seconds]
//        bench_shell_start --soak MONITOR SIM [minutes] [alerts/s]   (Pss once a minute)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_shell_start: %s\n", why.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Starts `argv` with `env` added to this process's environment and its output in `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out == nullptr) _exit(127);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(out), STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The first line of `log` containing `marker`, waiting for it up to `limit`.
std::optional<std::string> wait_for_line(const fs::path& log, std::string_view marker, pid_t pid,
                                         std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(log);
    if (const auto at = text.find(marker); at != std::string::npos) {
      const auto begin = text.rfind('\n', at);
      const auto end = text.find('\n', at);
      if (end != std::string::npos) {
        return text.substr(begin == std::string::npos ? 0 : begin + 1,
                           end - (begin == std::string::npos ? 0 : begin + 1));
      }
    }
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// The timestamp that starts an app log line: 2026-12-15T10:47:54.123Z.
std::optional<SysClock::time_point> log_line_time(std::string_view line) {
  std::tm tm{};
  int millis = 0;
  if (line.size() < 24 || line[23] != 'Z' ||
      std::sscanf(std::string(line.substr(0, 24)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ",
                  &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                  &millis) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return SysClock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// Every process below `root` (and `root`), by parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, pid);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [lo, hi] = children.equal_range(out[i]);
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  }
  return out;
}

struct Memory {
  double pss_mb = 0;
  std::string processes;  // "name pss, ..."
};

Memory tree_pss(pid_t root) {
  Memory m;
  for (const pid_t pid : process_tree(root)) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::istringstream rollup(read_file(dir / "smaps_rollup"));
    std::string line;
    long kb = -1;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) {
        kb = std::strtol(line.c_str() + 4, nullptr, 10);
        break;
      }
    }
    std::string comm = read_file(dir / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (kb < 0) fail("cannot read Pss of " + comm + " (" + std::to_string(pid) + ")");
    m.pss_mb += static_cast<double>(kb) / 1024.0;
    if (!m.processes.empty()) m.processes += ", ";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %.1f", comm.c_str(), static_cast<double>(kb) / 1024.0);
    m.processes += buf;
  }
  return m;
}

double ms_between(SysClock::time_point a, SysClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Sample {
  double start_ms = 0;
  double page_loaded_ms = -1;  // the app's own "Page loaded" line
  Memory memory;
};

// Fresh configuration, cache and data directories for one start, so every run starts alike.
std::map<std::string, std::string> private_dirs(const fs::path& dir) {
  return {{"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"NO_COLOR", "1"}};
}

void write_settings(const fs::path& dir, const std::string& base, int max_alerts) {
  fs::create_directories(dir / "config" / "alert-monitor-gui");
  std::ofstream(dir / "config" / "alert-monitor-gui" / "settings.json")
      << "{\n  \"min_tier\": \"C\",\n  \"max_alerts\": " << max_alerts
      << ",\n  \"audio_alerts\": false,\n"
      << "  \"api_url\": \"" << base << "\"\n}\n";
}

// A saved layout of the main window and `extra` alert windows beside it, as a trader's second
// monitor would hold; the app opens them at start-up.
void write_layout(const fs::path& dir, int extra) {
  std::ofstream out(dir / "config" / "alert-monitor-gui" / "layout.json");
  out << "{\"windows\":[{\"label\":\"main\",\"kind\":\"main\"}";
  for (int i = 1; i <= extra; ++i) {
    out << ",{\"label\":\"w" << i << "\",\"kind\":\"alerts\",\"width\":900,\"height\":600}";
  }
  out << "]}\n";
}

Sample run_app(const std::string& monitor, const std::string& base, const fs::path& dir,
               std::chrono::seconds settle, int extra_windows = 0) {
  write_settings(dir, base, 1000);
  if (extra_windows > 0) write_layout(dir, extra_windows);
  const fs::path log = dir / "app.log";
  const auto t0 = SysClock::now();
  const pid_t pid = spawn({monitor}, private_dirs(dir), log);
  const auto line = wait_for_line(log, "get_settings called", pid);
  if (!line) fail("the app never answered the page's start-up calls; log:\n" + read_file(log));
  const auto at = log_line_time(*line);
  if (!at) fail("no timestamp on the app's log line: " + *line);
  Sample s;
  s.start_ms = ms_between(t0, *at);
  if (const auto loaded = wait_for_line(log, "Page loaded: ", pid, 1s)) {
    if (const auto t = log_line_time(*loaded)) s.page_loaded_ms = ms_between(t0, *t);
  }
  std::this_thread::sleep_for(settle);
  s.memory = tree_pss(pid);
  stop(pid);
  return s;
}

Sample run_bare(const std::string& bare, const fs::path& dir, std::chrono::seconds settle) {
  fs::create_directories(dir);
  const fs::path log = dir / "bare.log";
  const auto t0 = SysClock::now();
  const pid_t pid = spawn({bare}, private_dirs(dir), log);
  const auto line = wait_for_line(log, "bare page loaded at ", pid);
  if (!line) fail("the bare window never loaded its page; log:\n" + read_file(log));
  const long long ns = std::strtoll(line->c_str() + line->rfind(' ') + 1, nullptr, 10);
  Sample s;
  s.start_ms = ms_between(t0, SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
                                  std::chrono::nanoseconds(ns))));
  std::this_thread::sleep_for(settle);
  s.memory = tree_pss(pid);
  stop(pid);
  return s;
}

// The simulator on a free port with `args` added; its base URL.
std::pair<pid_t, std::string> start_sim(const std::string& sim, std::vector<std::string> args,
                                        const fs::path& log) {
  std::vector<std::string> argv{sim, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, {{"NO_COLOR", "1"}}, log);
  const auto ready = wait_for_line(log, "ready: http://", pid, 30s);
  if (!ready) fail("the simulator did not start; log:\n" + read_file(log));
  const auto from = ready->find("http://");
  return {pid, ready->substr(from, ready->find(' ', from) - from)};
}

// The app holding `held` alerts: the simulator sends them at full speed once the app's alert
// feed connects; Pss is read when the page has drawn them and `settle` more has passed.
Memory held_memory(const std::string& monitor, const std::string& sim, const fs::path& dir,
                   int held, std::chrono::seconds settle) {
  fs::create_directories(dir);
  auto [sim_pid, base] =
      start_sim(sim, {"--rate", "0", "--burst", std::to_string(held)}, dir / "sim.log");
  write_settings(dir, base, held);
  const pid_t pid = spawn({monitor}, private_dirs(dir), dir / "app.log");
  if (!wait_for_line(dir / "sim.log", "burst: ", sim_pid, 60s)) fail("no burst from the simulator");
  if (!wait_for_line(dir / "sim.log", "alerts queued in", sim_pid, 120s))
    fail("the burst did not end");
  std::this_thread::sleep_for(settle);
  Memory m = tree_pss(pid);
  stop(pid);
  stop(sim_pid);
  return m;
}

// A long run at `rate` alerts/s: the whole app's Pss once a minute.
int soak(const std::string& monitor, const std::string& sim, int minutes, double rate) {
  char pattern[] = "/tmp/kestrune-bench-soak-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make a temporary directory");
  const fs::path dir(pattern);
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%g", rate);
  auto [sim_pid, base] = start_sim(sim, {"--rate", rate_text}, dir / "sim.log");
  write_settings(dir, base, 1000);
  const pid_t pid = spawn({monitor}, private_dirs(dir), dir / "app.log");
  if (!wait_for_line(dir / "app.log", "get_settings called", pid)) fail("the app did not start");
  std::printf("soak: %s alerts/s for %d minutes; Pss of the app's processes each minute\n",
              rate_text, minutes);
  std::vector<double> from5;  // readings from minute 5 on
  for (int minute = 0; minute <= minutes; ++minute) {
    if (minute > 0) std::this_thread::sleep_for(60s);
    if (waitpid(pid, nullptr, WNOHANG) == pid) fail("the app ended during the run");
    const Memory m = tree_pss(pid);
    if (minute >= 5) from5.push_back(m.pss_mb);
    std::printf("minute %2d: Pss %.1f MB [%s]\n", minute, m.pss_mb, m.processes.c_str());
    std::fflush(stdout);
  }
  stop(pid);
  stop(sim_pid);
  fs::remove_all(dir);
  if (!from5.empty()) {
    std::printf(
        "growth after minute 5: %+.1f MB, last reading against minute 5 (goal: under 10 MB)\n",
        from5.back() - from5.front());
  }
  // The page's garbage collector swings a reading by tens of MB from one minute to the next, so
  // the runs of five readings at each end, and the trend over all of them, say more.
  if (from5.size() >= 10) {
    const auto n = static_cast<std::ptrdiff_t>(from5.size());
    const double head = median({from5.begin(), from5.begin() + 5});
    const double tail = median({from5.end() - 5, from5.end()});
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i), y = from5[static_cast<std::size_t>(i)];
      sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    std::printf(
        "median of minutes 5-9 %.1f MB, of the last five %.1f MB (%+.1f MB); "
        "trend from minute 5 %+.2f MB a minute\n",
        head, tail, tail - head, slope);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--soak") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: bench_shell_start --soak MONITOR SIM [minutes] [alerts/s]\n");
      return 2;
    }
    return soak(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(),
                argc > 4 ? std::atoi(argv[4]) : 30, argc > 5 ? std::atof(argv[5]) : 50);
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_shell_start MONITOR SIM BARE [runs] [settle seconds]\n");
    return 2;
  }
  const std::string monitor = fs::absolute(argv[1]).string();
  const std::string sim = fs::absolute(argv[2]).string();
  const std::string bare = fs::absolute(argv[3]).string();
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::chrono::seconds settle(argc > 5 ? std::atoi(argv[5]) : 8);
  if (runs <= 0) fail("runs must be at least 1");

  char pattern[] = "/tmp/kestrune-bench-start-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make a temporary directory");
  const fs::path work(pattern);

  const pid_t sim_pid =
      spawn({sim, "--port", "0", "--rate", "2"}, {{"NO_COLOR", "1"}}, work / "sim.log");
  const auto ready = wait_for_line(work / "sim.log", "ready: http://", sim_pid, 30s);
  if (!ready) fail("the simulator did not start");
  const auto from = ready->find("http://");
  const std::string base = ready->substr(from, ready->find(' ', from) - from);
  std::printf("simulator at %s (2 alerts/s); %d runs each, Pss read %lld s after start-up\n",
              base.c_str(), runs, static_cast<long long>(settle.count()));

  std::vector<double> app_start, bare_start, app_pss, bare_pss;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so a drift in machine load touches both alike.
    Sample a, b;
    const fs::path dir = work / ("run" + std::to_string(i));
    if (i % 2 == 0) {
      a = run_app(monitor, base, dir / "app", settle);
      b = run_bare(bare, dir / "bare", settle);
    } else {
      b = run_bare(bare, dir / "bare", settle);
      a = run_app(monitor, base, dir / "app", settle);
    }
    app_start.push_back(a.start_ms);
    bare_start.push_back(b.start_ms);
    app_pss.push_back(a.memory.pss_mb);
    bare_pss.push_back(b.memory.pss_mb);
    std::printf(
        "run %d: app %.0f ms to its start-up answers (page loaded at %.0f ms), Pss %.1f MB "
        "[%s]\n       bare %.0f ms to page loaded, Pss %.1f MB [%s]\n",
        i + 1, a.start_ms, a.page_loaded_ms, a.memory.pss_mb, a.memory.processes.c_str(),
        b.start_ms, b.memory.pss_mb, b.memory.processes.c_str());
    std::fflush(stdout);
  }

  // More windows: the same start with alert windows restored beside the main one; they share
  // the main window's web process, so each costs its page, not a process.
  struct Extra {
    int windows;
    std::vector<double> pss;
  };
  std::vector<Extra> extras{{1, {}}, {3, {}}};
  for (auto& e : extras) {
    for (int i = 0; i < std::min(runs, 3); ++i) {
      const fs::path dir = work / ("windows" + std::to_string(e.windows) + "-" + std::to_string(i));
      const Sample a = run_app(monitor, base, dir, settle, e.windows);
      e.pss.push_back(a.memory.pss_mb);
      std::printf("app with %d more alert window(s), run %d: Pss %.1f MB [%s]\n", e.windows, i + 1,
                  a.memory.pss_mb, a.memory.processes.c_str());
      std::fflush(stdout);
    }
  }
  stop(sim_pid);

  // Held alerts: the app at its largest list against the bare window's median.
  std::vector<double> held_pss;
  for (int i = 0; i < std::min(runs, 3); ++i) {
    const Memory m = held_memory(monitor, sim, work / ("held" + std::to_string(i)), 5000, settle);
    held_pss.push_back(m.pss_mb);
    std::printf("app holding 5,000 alerts, run %d: Pss %.1f MB [%s]\n", i + 1, m.pss_mb,
                m.processes.c_str());
    std::fflush(stdout);
  }
  fs::remove_all(work);

  const double as = median(app_start), bs = median(bare_start);
  const double ap = median(app_pss), bp = median(bare_pss);
  std::printf(
      "median cold start: app %.0f ms, bare window %.0f ms, ratio %.2fx (goal: at most "
      "1.5x)\n",
      as, bs, as / bs);
  std::printf(
      "median idle Pss: app %.1f MB, bare window %.1f MB, difference %+.1f MB (goal: at "
      "most +50 MB)\n",
      ap, bp, ap - bp);
  for (const auto& e : extras) {
    const double with = median(e.pss);
    std::printf(
        "median idle Pss with %d more alert window(s): %.1f MB against %.1f MB with one window, "
        "%+.1f MB per extra window (goal: at most +40 MB each)\n",
        e.windows, with, ap, (with - ap) / e.windows);
  }
  std::printf(
      "median Pss holding 5,000 alerts: app %.1f MB, difference to the bare window %+.1f MB "
      "(goal: at most +100 MB)\n",
      median(held_pss), median(held_pss) - bp);
  return 0;
}
