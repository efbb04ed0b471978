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
//        bench_shell_start --soak MONITOR SIM [minutes] [alerts/s] [from minute]
//                          [readings a minute]
//          (Pss once a minute or more often; the trend from that minute on, 5 by default)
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

#include "bench_process.hpp"

namespace {

using namespace kestrune::bench;
using namespace std::chrono_literals;

double ms_between(SysClock::time_point a, SysClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Sample {
  double start_ms = 0;
  double page_loaded_ms = -1;  // the app's own "Page loaded" line
  Memory memory;
};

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

// A long run at `rate` alerts/s: the whole app's Pss once a minute, and the trends of the whole
// app, its page process and its own process (core and shell) from minute `from` on. The
// benchmark's KESTRUNE_BENCH_* switches pass through to the app (bench/shell/README.md).
int soak(const std::string& monitor, const std::string& sim, int minutes, double rate, int from,
         int per_minute) {
  char pattern[] = "/tmp/kestrune-bench-soak-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make a temporary directory");
  const fs::path dir(pattern);
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%g", rate);
  auto [sim_pid, base] = start_sim(sim, {"--rate", rate_text}, dir / "sim.log");
  write_settings(dir, base, 1000);
  const pid_t pid = spawn({monitor}, private_dirs(dir), dir / "app.log");
  if (!wait_for_line(dir / "app.log", "get_settings called", pid)) fail("the app did not start");
  const char* off = std::getenv("KESTRUNE_BENCH_OFF");
  const char* webkit = std::getenv("KESTRUNE_BENCH_WEBKIT");
  std::printf("soak: %s alerts/s for %d minutes; Pss of the app's processes each minute "
              "(off: [%s], WebKit: [%s])\n",
              rate_text, minutes, off ? off : "", webkit ? webkit : "");
  MemorySeries series;  // readings from minute `from` on
  const auto& [whole, core, web, whole_anon, core_anon, web_anon] = series;
  const auto started = std::chrono::steady_clock::now();
  const auto step = std::chrono::milliseconds(60000 / per_minute);
  for (int i = 0; i <= minutes * per_minute; ++i) {
    std::this_thread::sleep_until(started + i * step);
    if (waitpid(pid, nullptr, WNOHANG) == pid) fail("the app ended during the run");
    const Memory m = tree_pss(pid);
    if (i >= from * per_minute) series.add(m);
    std::printf("minute %5.2f: Pss %.1f MB, anonymous %.1f MB [%s]\n",
                static_cast<double>(i) / per_minute, m.pss_mb, m.anon_mb, m.processes.c_str());
    std::fflush(stdout);
  }
  stop(pid);
  stop(sim_pid);
  fs::remove_all(dir);
  if (whole.size() >= 2) {
    std::printf("growth after minute %d: %+.1f MB, last reading against minute %d\n", from,
                whole.back() - whole.front(), from);
    // The page's garbage collector swings a reading by tens of MB from one minute to the next,
    // so the trend over all the readings says more than any two of them.
    std::printf("trend from minute %d: whole app %+.2f MB a minute, page process %+.2f, "
                "app process %+.2f\n", from, slope(whole) * per_minute, slope(web) * per_minute,
                slope(core) * per_minute);
    std::printf("anonymous memory from minute %d: whole app %+.2f MB a minute, page process "
                "%+.2f, app process %+.2f\n", from, slope(whole_anon) * per_minute,
                slope(web_anon) * per_minute, slope(core_anon) * per_minute);
  }
  if (per_minute == 1 && whole.size() >= 10) {
    std::printf("median of the first five readings %.1f MB, of the last five %.1f MB (%+.1f MB)\n",
                median({whole.begin(), whole.begin() + 5}), median({whole.end() - 5, whole.end()}),
                median({whole.end() - 5, whole.end()}) - median({whole.begin(), whole.begin() + 5}));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--soak") {
    if (argc < 4) {
      std::fprintf(stderr,
                   "usage: bench_shell_start --soak MONITOR SIM [minutes] [alerts/s] [from] "
                   "[readings a minute]\n");
      return 2;
    }
    return soak(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(),
                argc > 4 ? std::atoi(argv[4]) : 30, argc > 5 ? std::atof(argv[5]) : 50,
                argc > 6 ? std::atoi(argv[6]) : 5,
                argc > 7 ? std::clamp(std::atoi(argv[7]), 1, 60) : 1);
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
    std::printf(
        "app holding 5,000 alerts, run %d: Pss %.1f MB [%s]; anonymous: app process %.1f MB, "
        "page process %.1f MB\n",
        i + 1, m.pss_mb, m.processes.c_str(), m.core_anon_mb, m.web_anon_mb);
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
