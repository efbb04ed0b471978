// A trader's whole day in the real window, compressed: the simulator plays a 16-hour day (quiet
// pre-market, a burst at the open, a midday lull, a burst at the close, four news storms) SPEED
// times faster, over WebSocket or QUIC, and the app takes it as it would live. Printed: the Pss
// of the whole app, its own process (core and shell) and its page process every minute; the
// trend and growth from minute 10 to the end; the page's frames over 50 and 100 ms in each
// phase of the day (the page's frame probe, on for this run only); the alerts the simulator sent
// against those the app kept (its journal), and whether the app's alert cache holds the newest
// the simulator sent. Nothing is judged; the goals are printed beside the figures.
// Run it under a display with a secret store (bench/shell/day.sh does both).
// Usage: bench_shell_day MONITOR SIM [speed] [morning alerts/s] [ws|quic TLS_CERT TLS_KEY]
#include <simdjson.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_process.hpp"

namespace {

using namespace kestrune::bench;
using namespace std::chrono_literals;

constexpr int kMaxAlerts = 1000;
constexpr int kSlopeFrom = 10;  // minutes: start-up and the first fills are over by then

// One stretch of the day as the simulator announced it: "day: open at 09:30, ...".
struct Stretch {
  std::string name;
  SysClock::time_point from;
  int frames = 0, over50 = 0, over100 = 0, longest = 0;
  bool storm() const { return name.find("storm") != std::string::npos; }
};

std::vector<std::string> lines_with(const fs::path& log, std::string_view marker) {
  std::istringstream in(read_file(log));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<Stretch> day_stretches(const fs::path& sim_log) {
  std::vector<Stretch> out;
  for (const std::string& line : lines_with(sim_log, "day: ")) {
    const auto at = line.find("day: ");
    const auto comma = line.find(',', at);
    const auto t = log_line_time(line);
    if (!t || line.find(" at ", at) == std::string::npos || line.find("day: 16 hours") != std::string::npos) {
      continue;
    }
    out.push_back({line.substr(at + 5, comma - at - 5), *t});
  }
  return out;
}

// The page's frame reports laid over the day's stretches.
void add_frames(const fs::path& app_log, std::vector<Stretch>& day) {
  for (const std::string& line : lines_with(app_log, "bench frames: ")) {
    const auto t = log_line_time(line);
    if (!t || day.empty() || *t < day.front().from) continue;
    int frames = 0, over50 = 0, over100 = 0, longest = 0;
    const char* text = line.c_str() + line.find("bench frames: ");
    if (std::sscanf(text, "bench frames: %d frames, %d over 50 ms, %d over 100 ms, longest %d ms",
                    &frames, &over50, &over100, &longest) != 4) {
      continue;
    }
    // A report covers the 5 s before it: it goes to the stretch it mostly fell in.
    const auto middle = *t - 2500ms;
    auto it = std::ranges::find_if(day.rbegin(), day.rend(),
                                   [&](const Stretch& s) { return s.from <= middle; });
    Stretch& s = it == day.rend() ? day.front() : *it;
    s.frames += frames, s.over50 += over50, s.over100 += over100;
    s.longest = std::max(s.longest, longest);
  }
}

std::size_t sent_count(const fs::path& sim_log) {
  const auto over = lines_with(sim_log, "day: over, ");
  if (over.empty()) return 0;
  return std::strtoull(over.back().c_str() + over.back().find("over, ") + 6, nullptr, 10);
}

using Key = std::tuple<std::string, std::string, std::string>;  // symbol, kind, time

// Alerts in a JSON array of records (the simulator's recent list, the app's cache file).
std::vector<Key> keys_of(const std::string& json) {
  std::vector<Key> out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc) != simdjson::SUCCESS) return out;
  simdjson::dom::array list;
  if (doc.get_array().get(list) != simdjson::SUCCESS) return out;
  for (simdjson::dom::element e : list) {
    std::string_view sym, kind, time;
    if (e["symbol"].get_string().get(sym) || e["alert_type"].get_string().get(kind) ||
        e["timestamp"].get_string().get(time)) {
      continue;
    }
    out.emplace_back(std::string(sym), std::string(kind), std::string(time));
  }
  return out;
}

// The rows the app's journal kept; -1 when it cannot be read.
long long journal_rows(const fs::path& db) {
  sqlite3* handle = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM alerts", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return n;
}

// The simulator's newest `limit` alerts through its HTTP API (curl, trusting SSL_CERT_FILE).
std::string sim_recent(const std::string& base, int limit, const fs::path& out) {
  std::string cmd = "curl -sS --max-time 20 -o '" + out.string() + "'";
  if (const char* ca = std::getenv("SSL_CERT_FILE")) cmd += std::string(" --cacert '") + ca + "'";
  cmd += " '" + base + "/api/alerts/recent?limit=" + std::to_string(limit) + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_shell_day MONITOR SIM [speed] [morning alerts/s] "
                         "[ws|quic TLS_CERT TLS_KEY]\n");
    return 2;
  }
  const std::string monitor = fs::absolute(argv[1]).string();
  const std::string sim = fs::absolute(argv[2]).string();
  const std::string speed = argc > 3 ? argv[3] : "16";
  const std::string rate = argc > 4 ? argv[4] : "50";
  const std::string protocol = argc > 5 ? argv[5] : "ws";
  if (protocol != "ws" && protocol != "quic") fail("the protocol is ws or quic");
  if (protocol == "quic" && argc < 8) fail("QUIC needs the simulator's TLS certificate and key");

  char pattern[] = "/tmp/kestrune-bench-day-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make a temporary directory");
  const fs::path dir(pattern);
  std::vector<std::string> sim_args{"--day", speed, "--rate", rate, "--seed", "7"};
  if (protocol == "quic") {
    sim_args.insert(sim_args.end(), {"--quic-port", "0", "--tls-cert", fs::absolute(argv[6]),
                                     "--tls-key", fs::absolute(argv[7])});
  }
  auto [sim_pid, base] = start_sim(sim, sim_args, dir / "sim.log");
  std::string extra;
  if (protocol == "quic") {
    const auto quic = wait_for_line(dir / "sim.log", "ready: quic://", sim_pid, 10s);
    if (!quic) fail("the simulator did not start its QUIC endpoint");
    std::string url = quic->substr(quic->find("quic://"));
    url = url.substr(0, url.find(' '));
    // The certificate names localhost.
    for (std::string* s : {&url, &base}) {
      if (auto at = s->find("127.0.0.1"); at != std::string::npos) s->replace(at, 9, "localhost");
    }
    extra = "  \"protocol\": \"quic\",\n  \"quic_url\": \"" + url + "\",\n";
  }
  write_settings(dir, base, kMaxAlerts, extra);
  auto env = private_dirs(dir);
  env["KESTRUNE_BENCH_PROBE"] = "frames";
  const pid_t pid = spawn({monitor}, env, dir / "app.log");
  const auto began = wait_for_line(dir / "sim.log", "day: 16 hours", sim_pid, 120s);
  if (!began) fail("the day never began (no alert client); app log:\n" + read_file(dir / "app.log"));
  std::printf("day: %s over %s, %s alerts/s in the morning; Pss each minute (MB)\n",
              began->substr(began->find("day: ") + 5).c_str(), protocol.c_str(), rate.c_str());
  std::fflush(stdout);

  MemorySeries series;  // from minute kSlopeFrom on
  const auto& [whole, core, web, whole_anon, core_anon, web_anon] = series;
  const auto start = std::chrono::steady_clock::now();
  for (int minute = 0;; ++minute) {
    std::this_thread::sleep_until(start + std::chrono::minutes(minute));
    if (waitpid(pid, nullptr, WNOHANG) == pid) fail("the app ended during the day");
    const Memory m = tree_pss(pid);
    const auto now_phase = day_stretches(dir / "sim.log");
    if (minute >= kSlopeFrom) series.add(m);
    std::printf(
        "minute %3d [%s]: whole %.1f, app process %.1f, page process %.1f (anonymous %.1f, "
        "%.1f, %.1f)\n",
        minute, now_phase.empty() ? "?" : now_phase.back().name.c_str(), m.pss_mb, m.core_mb,
        m.web_mb, m.anon_mb, m.core_anon_mb, m.web_anon_mb);
    std::fflush(stdout);
    if (!lines_with(dir / "sim.log", "day: over, ").empty()) break;
  }
  std::this_thread::sleep_for(15s);  // the last alerts through the page, the journal's last batch
  const std::string recent = sim_recent(base, kMaxAlerts, dir / "recent.json");
  stop(pid);
  const std::size_t sent = sent_count(dir / "sim.log");
  stop(sim_pid);

  if (whole.size() >= 2) {
    const double per_minute = slope(whole);
    std::printf("from minute %d to the end (%zu readings): whole app %+.2f MB a minute (page "
                "process %+.2f, app process %+.2f), %+.1f MB over the stretch by the trend, "
                "last reading %+.1f MB against minute %d (goal: at most +20 MB)\n",
                kSlopeFrom, whole.size(), per_minute, slope(web), slope(core),
                per_minute * static_cast<double>(whole.size() - 1), whole.back() - whole.front(),
                kSlopeFrom);
    std::printf("anonymous memory from minute %d: whole app %+.2f MB a minute (page process "
                "%+.2f, app process %+.2f)\n",
                kSlopeFrom, slope(whole_anon), slope(web_anon), slope(core_anon));
  }

  auto day = day_stretches(dir / "sim.log");
  add_frames(dir / "app.log", day);
  int outside_over100 = 0;
  for (const Stretch& s : day) {
    if (s.name.starts_with("over")) continue;
    if (!s.storm()) outside_over100 += s.over100;
    std::printf("frames in %-26s %6d frames, %4d over 50 ms, %4d over 100 ms, longest %d ms\n",
                (s.name + ":").c_str(), s.frames, s.over50, s.over100, s.longest);
  }
  std::printf("frames over 100 ms outside the news storms: %d (goal: none)\n", outside_over100);

  const long long kept = journal_rows(dir / "data" / "alert-monitor-gui" / "journal.db");
  const auto journal_drops = lines_with(dir / "app.log", "dropped");
  std::printf("alerts sent %zu, kept by the app (its journal) %lld (goal: all); app log lines "
              "about drops: %zu\n", sent, kept, journal_drops.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(journal_drops.size(), 3); ++i) {
    std::printf("  %s\n", journal_drops[i].c_str());
  }

  // The alert cache file holds the newest alerts the app held: they are the simulator's newest.
  const auto newest = keys_of(recent);
  const auto cached = keys_of(read_file(dir / "config" / "alert-monitor-gui" / "alert_cache.json"));
  const std::set<Key> sim_set(newest.begin(),
                              newest.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(newest.size(), cached.size())));
  const std::size_t matched =
      std::ranges::count_if(cached, [&](const Key& k) { return sim_set.contains(k); });
  std::printf("alert cache: %zu alerts, %zu of them among the simulator's newest %zu "
              "(goal: all)\n", cached.size(), matched, sim_set.size());
  fs::remove_all(dir);
  return 0;
}
