// kestrune-sim: the service simulator on loopback, for the demo, the tests and the benchmarks.

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/runtime/log.hpp"
#include "kestrune/sim/server.hpp"

namespace {

constexpr std::string_view kUsage = R"(Usage: kestrune-sim [options]

A stand-in for the kestrune service on this machine: alert, pattern and news feeds over
WebSocket and the HTTP API, all on one port, with a generated market; with --quic-port and a
certificate, the alert feed over QUIC as well.

Options:
  --host ADDR          address to listen on (default 127.0.0.1)
  --port N             HTTP and WebSocket port (default 8787; 0 picks a free one)
  --quic-port N        UDP port of the QUIC alert endpoint (needs --tls-cert and --tls-key)
  --rate R             generated alerts per second (default 2; 0 for none)
  --seed N             market seed: same seed, same market (default 1)
  --require-key KEY    refuse any other key (feeds: api_key query parameter, HTTP: X-API-Key)
  --tls-cert FILE      PEM certificate chain; with --tls-key serves wss:// and https://
  --tls-key FILE       PEM private key
  --ping-interval S    seconds between app-level Pings on every feed (default 30; 0: none)
  --day SPEED          a trading day instead of a steady rate: 16 hours (04:00-20:00) run SPEED
                       times faster, from the first alert client on; quiet pre-market, bursts at
                       the open and the close, a midday lull, four news storms; --rate is the
                       morning's rate, the others scale from it
  --storm-rate R       alerts per second in a news storm of the day (default 300)
  --storm-seconds S    how long each news storm lasts, in real seconds (default 15)
  --burst N            benchmark mode: N alerts at full speed once the first alert client is
                       connected, each stamped with its send time
  --journal FILE       play the alert feed from a recorded session journal (journal.db) at the
                       pace it was recorded, each alert stamped with the time it is sent
  --journal-speed X    play the journal X times faster (default 1)
  --help               this text

Signals:
  SIGUSR1              a 20-second outage of the alert feed: its clients are dropped and new
                       ones refused, while alerts go on into the history (for trying out the
                       client's recovery of missed alerts)
)";

// The whole text must be a number that fits the type of `out`: "80x" leaves characters over, and
// 70000 does not fit a 16-bit port. An unsigned target also refuses "-5", as from_chars takes no
// minus sign there.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

int usage_error(const std::string& message) {
  // Printing through data() needs a terminating zero, which kUsage has because it views a whole
  // string literal. A shortened view would still print to the end of the literal. Exit status 2
  // marks wrong usage, while a failed start returns 1.
  std::fprintf(stderr, "kestrune-sim: %s\n\n%s", message.c_str(), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::sim::ServerOptions opts;
  // These defaults suit a demo and are set before the arguments are read, so an option on the
  // command line replaces them.
  opts.port = 8787;
  opts.alert_rate = 2;
  opts.occasional_bursts = true;
  opts.pattern_rate = 0.2;
  opts.news_rate = 0.1;
  opts.app_ping_interval = std::chrono::seconds(30);
  opts.watchlist_movers = 3;  // a demo user has a few names on the pattern watchlist already

  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    // Apart from help, each option takes a value, so an argument in last place is refused before
    // its name is looked at. That is why the message covers both cases.
    if (i + 1 >= args.size())
      return usage_error(fmt::format("unknown option or missing value: {}", arg));
    // The next argument is taken as the value whatever it looks like: in "--host --port", "--port"
    // becomes the host.
    const std::string_view value = args[++i];
    bool ok = true;
    if (arg == "--host") {
      opts.host = std::string(value);
    } else if (arg == "--port") {
      ok = parse_number(value, opts.port);
    } else if (arg == "--quic-port") {
      std::uint16_t p = 0;
      ok = parse_number(value, p);
      opts.quic_port = p;
    } else if (arg == "--rate") {
      // The bounds also refuse "inf" and "nan", which from_chars can read into a floating-point
      // target; a comparison with NaN is false. 0 stays valid here, unlike for the two speeds
      // below.
      ok = parse_number(value, opts.alert_rate) && opts.alert_rate >= 0 && opts.alert_rate <= 1e6;
    } else if (arg == "--seed") {
      ok = parse_number(value, opts.seed);
    } else if (arg == "--require-key") {
      ok = !value.empty();
      opts.require_key = std::string(value);
    } else if (arg == "--tls-cert") {
      opts.tls_cert_file = std::string(value);
    } else if (arg == "--tls-key") {
      opts.tls_key_file = std::string(value);
    } else if (arg == "--ping-interval") {
      unsigned seconds = 0;
      ok = parse_number(value, seconds);
      opts.app_ping_interval = std::chrono::seconds(seconds);
    } else if (arg == "--day") {
      ok = parse_number(value, opts.day_speed) && opts.day_speed > 0 && opts.day_speed <= 3600;
    } else if (arg == "--storm-rate") {
      ok = parse_number(value, opts.storm_rate) && opts.storm_rate >= 0 && opts.storm_rate <= 1e5;
    } else if (arg == "--storm-seconds") {
      unsigned seconds = 0;
      ok = parse_number(value, seconds);
      opts.storm_length = std::chrono::seconds(seconds);
    } else if (arg == "--burst") {
      ok = parse_number(value, opts.burst);
    } else if (arg == "--journal") {
      opts.journal_file = std::string(value);
    } else if (arg == "--journal-speed") {
      ok = parse_number(value, opts.journal_speed) && opts.journal_speed > 0 &&
           opts.journal_speed <= 1e6;
    } else {
      return usage_error(fmt::format("unknown option: {}", arg));
    }
    // `opts` may already hold a refused value at this point, which does no harm because the
    // program ends here without starting a server.
    if (!ok) return usage_error(fmt::format("invalid value for {}: {}", arg, value));
  }

  // Signals are taken by this thread only; the server's thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Blocking must come before the server starts its thread, and sigtimedwait below relies on it
  // too. An unblocked SIGUSR1 would end the process by default instead of waiting to be collected.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kestrune::setup_logging();
  kestrune::sim::Server server(opts);
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "kestrune-sim: %s\n", port.error().c_str());
    return 1;
  }
  kestrune::logger("sim")->info("ready: {} (feeds at {}/api/ws/...)", server.http_base(),
                                server.ws_base());
  if (server.quic_port() != 0) {
    kestrune::logger("sim")->info("ready: {} (QUIC alert feed)", server.quic_url());
  }
  using Clock = std::chrono::steady_clock;
  // Set only while an outage runs; it tells the loop below when to lift the 503 override.
  std::optional<Clock::time_point> outage_ends;
  int sig = 0;
  for (;;) {
    // The wait ends after a second even without a signal, so that the end of an outage is noticed.
    // A 20-second outage therefore ends up to about a second late.
    timespec tick{1, 0};
    sig = sigtimedwait(&signals, nullptr, &tick);
    // An outage that has run out is closed before the signal is handled. If SIGUSR1 arrives in the
    // same pass, the old override is cleared first and the new one set afterwards, so the new
    // outage stands.
    if (outage_ends && Clock::now() >= *outage_ends) {
      server.clear_http_overrides();
      outage_ends.reset();
      kestrune::logger("sim")->info("alert feed outage over: clients may connect again");
    }
    if (sig < 0) continue;  // the tick, or an interruption
    if (sig != SIGUSR1) break;
    kestrune::logger("sim")->info("alert feed outage for 20 s: alert clients dropped and refused");
    // The refusal is in place before the clients are dropped, so one that reconnects at once gets
    // the 503 and not a new feed.
    server.set_http_override("/api/ws/alerts", {.status = 503, .body = "outage"});
    server.drop(kestrune::sim::Feed::alerts);
    // A second SIGUSR1 during an outage starts the 20 seconds again: signals at 0 and 15 seconds
    // end it at 35.
    outage_ends = Clock::now() + std::chrono::seconds(20);
  }
  kestrune::logger("sim")->info("signal {}: stopping", sig);
  server.stop();
  return 0;
}
