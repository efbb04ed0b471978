// Events per second into the page: a real Shell and WebKit view (run it under a display, e.g.
// src/shell/tests/run_headless.sh) showing a page that counts "new-alert" events. Another thread
// emits N generated alert rows (about 1.5 KB of JSON each) as fast as the queue bound lets it
// (no more than 4,000 ahead of the page), then an end marker;
// the round ends when the page reports back through the bridge. The same process runs rounds
// with batched delivery and with one script evaluation per event, and prints both rates.
// Usage: bench_shell_events [events per round] [rounds]
#include <gtk/gtk.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/model/alert_row.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/sim/market.hpp"

extern "C" GResource* kestrune_bench_events_page_get_resource(void);

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

struct Round {
  double seconds = 0;
  std::size_t evaluations = 0;
};

struct PageReport {
  Clock::time_point at;
  std::string json;
};

// Alert rows as the feed would carry them, from the simulator's market.
std::vector<std::string> make_payloads(std::size_t n) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  sim::Market market(sim::MarketOptions{}, now);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(to_json(market.next_alert(now + std::chrono::milliseconds(50 * i)).row));
  }
  return out;
}

// Runs the main loop (sleeping when idle, so the page's process keeps the other core).
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  const guint tick = g_timeout_add(
      100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// How far the sender may run ahead of the page, in events.
constexpr std::size_t kAhead = 4000;

// One page in one window, fed round after round with the given batch limit.
class Bench {
 public:
  explicit Bench(std::size_t batch_limit) {
    ShellConfig config;
    config.title = "events benchmark";
    config.assets = AssetBundle(kestrune_bench_events_page_get_resource(), "/bench");
    config.event_batch_limit = batch_limit;
    config.on_command = [this](Shell&, CommandCall call, Responder reply) {
      if (call.command == "bench_ready") {
        ready_ = true;
      } else if (call.command == "bench_finished") {
        report_ = PageReport{Clock::now(), std::move(call.args_json)};
      }
      reply.resolve("null");
    };
    shell_.emplace(std::move(config));
    shell_->start();
    if (!pump_until([this] { return ready_; }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "bench_shell_events: the page never became ready\n");
      std::exit(1);
    }
  }

  Round round(const std::vector<std::string>& payloads) {
    report_.reset();
    const std::size_t evaluations_before = shell_->event_evaluations();
    const auto start = Clock::now();
    const std::size_t delivered_before = shell_->events_delivered();
    std::thread sender([this, &payloads, delivered_before] {
      // Keeps within the shell's queue bound (5,000 waiting): beyond it alert events are
      // coalesced into one "alerts-resync", which this page does not count.
      std::size_t sent = 0;
      for (const auto& p : payloads) {
        while (sent - (shell_->events_delivered() - delivered_before) >= kAhead) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        shell_->emit("new-alert", p);
        ++sent;
      }
      shell_->emit("bench-end", "null");
    });
    const bool done = pump_until([this] { return report_.has_value(); }, std::chrono::seconds(600));
    sender.join();
    if (!done) {
      std::fprintf(stderr, "bench_shell_events: the page did not report within 10 minutes\n");
      std::exit(1);
    }
    simdjson::dom::parser parser;
    std::uint64_t count = 0;
    if (parser.parse(report_->json)["count"].get(count) || count != payloads.size()) {
      std::fprintf(stderr, "bench_shell_events: the page counted %s, expected %zu\n",
                   report_->json.c_str(), payloads.size());
      std::exit(1);
    }
    return Round{std::chrono::duration<double>(report_->at - start).count(),
                 shell_->event_evaluations() - evaluations_before};
  }

  ~Bench() {
    (void)shell_->close_window();
    pump_until([this] { return shell_->is_closed(); }, std::chrono::seconds(10));
    shell_.reset();
  }

 private:
  std::optional<Shell> shell_;
  bool ready_ = false;
  std::optional<PageReport> report_;
};

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (events == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_shell_events [events per round] [rounds]\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_shell_events: no display (run it under run_headless.sh)\n");
    return 1;
  }
  const auto payloads = make_payloads(events);
  std::size_t bytes = 0;
  for (const auto& p : payloads) bytes += p.size();
  std::printf("events per round: %zu new-alert rows, mean %.0f bytes of JSON; %d rounds each\n",
              events, static_cast<double>(bytes) / static_cast<double>(events), rounds);

  std::vector<double> batched_rates, single_rates;
  {
    Bench batched(1000);
    Bench single(1);
    // Alternate the two modes so that a change in machine load touches both alike.
    for (int r = 0; r < rounds; ++r) {
      const Round b = batched.round(payloads);
      const Round s = single.round(payloads);
      batched_rates.push_back(static_cast<double>(events) / b.seconds);
      single_rates.push_back(static_cast<double>(events) / s.seconds);
      std::printf(
          "round %d: batched %.3f s (%zu evaluations, %.0f events/s); one per event %.3f s "
          "(%zu evaluations, %.0f events/s)\n",
          r + 1, b.seconds, b.evaluations, batched_rates.back(), s.seconds, s.evaluations,
          single_rates.back());
      std::fflush(stdout);
    }
  }
  const double batched = median(batched_rates);
  const double single = median(single_rates);
  std::printf("median events/s into the page: batched %.0f, one evaluation per event %.0f\n",
              batched, single);
  std::printf("ratio batched / one per event: %.1fx (goal: at least 20x)\n", batched / single);
  return 0;
}
