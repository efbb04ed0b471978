// The alert feed's ingest path under load: the simulator's burst mode -> the real WebSocket
// consumer -> supervisor -> intake -> a counting event sink, over ws://, wss:// and QUIC on
// loopback. Prints figures; judges nothing.
//
// The simulator runs in a child process, so the RSS and CPU figures are the client's alone.
// One file, as one program: its runs share the child simulator, the counting sink and the
// figures' printing.
// Usage: bench_ingest [alerts per throughput run = 20000] [rounds = 3]
//        bench_ingest journal [alerts = 20000] [rounds = 3]: only the pipeline without and with
//        the session journal

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feed_test_support.hpp"
#include "kestrune/feed/event_sink.hpp"
#include "kestrune/feed/supervisor.hpp"
#include "kestrune/journal/journal.hpp"
#include "kestrune/model/time.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/sim/server.hpp"
#include "udp_relay.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kestrune {
namespace {

// ---------------------------------------------------------------------------------------------
// The simulator process: two servers (plain, and TLS with the QUIC endpoint) driven by one-line
// commands on a pipe.
//   burst <ws|wss|quic> N          N alerts at full speed once a client is on the feed
//   steady <ws|wss|quic> N RATE    N alerts, one every 1/RATE s, each stamped when sent
//   first <ws|wss|quic>            one alert as soon as a client is on the feed
//   idle <ws|wss|quic>             answers once no client is left on the feed
// Every command is answered with one line once it has been carried out (burst: once queued).

int run_simulator(FILE* in, FILE* out, const std::filesystem::path& certs) {
  logger("sim")->set_level(spdlog::level::warn);
  sim::ServerOptions plain_options;
  sim::ServerOptions tls_options;
  tls_options.tls_cert_file = (certs / "server.pem").string();
  tls_options.tls_key_file = (certs / "server.key").string();
  // With port 0 the QUIC endpoint gets its real port at start, which is why the number is read
  // back through quic_port() below and sent to the parent.
  tls_options.quic_port = 0;
  sim::Server plain(plain_options);
  sim::Server tls(tls_options);
  auto p1 = plain.start();
  auto p2 = tls.start();
  // The error line holds no numbers, so the parent's scan for three ports matches nothing and
  // start_simulator returns false.
  if (!p1 || !p2) {
    std::fprintf(out, "error %s\n", (!p1 ? p1.error() : p2.error()).c_str());
    std::fflush(out);
    return 1;
  }
  // The first line on the pipe tells the parent that both servers are up and where. Output to a
  // pipe is buffered in full, so without the flush the parent would wait for a line that is still
  // in this process.
  std::fprintf(out, "%u %u %u\n", unsigned{*p1}, unsigned{*p2}, unsigned{tls.quic_port()});
  std::fflush(out);

  char line[256];
  // The loop ends when the parent closes its end of the command pipe: fgets then returns null and
  // the process leaves with 0.
  while (std::fgets(line, sizeof line, in)) {
    char cmd[32] = {}, which[8] = {};
    std::size_t n = 0;
    double rate = 0;
    // The widths leave one byte of each array for the terminator. Count and rate are optional:
    // "first quic" yields 2 fields with n still 0, "steady ws 5000 1000" yields 4. A line with
    // fewer than two words ends the simulator.
    const int got = std::sscanf(line, "%31s %7s %zu %lf", cmd, which, &n, &rate);
    if (got < 2) break;
    const bool quic = std::string_view(which) == "quic";
    // wss and quic are both served by the TLS server, so one send_burst call covers either; the
    // `quic` flag only decides which clients are waited for and counted.
    sim::Server& server = std::string_view(which) == "ws" ? plain : tls;
    auto wait_for_client = [&](std::chrono::milliseconds limit) {
      return quic ? server.wait_for_quic_clients(1, limit)
                  : server.wait_for_clients(sim::Feed::alerts, 1, limit);
    };
    const std::string_view c = cmd;
    if (c == "first") {
      // No pause here, unlike in the next two commands: it would be counted in the time to the
      // first alert.
      wait_for_client(10s);
      server.send_burst(1);
    } else if (c == "burst") {
      wait_for_client(10s);
      // The pause separates connection set-up from the stream. It does not lower the measured
      // rate, since the client times from the first alert's arrival to the last.
      std::this_thread::sleep_for(100ms);
      server.send_burst(n);
    } else if (c == "steady") {
      wait_for_client(10s);
      std::this_thread::sleep_for(100ms);
      // The gap between two alerts in ticks of the steady clock: a rate of 1000 gives 1 ms.
      const auto period =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      const auto start = Clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        // Each alert is due at a time counted from the start, not from the one before, so a late
        // wake-up does not push back the rest. At 1000/s the alert with i = 4999 is due 4.999 s
        // after the start even if earlier ones slipped.
        std::this_thread::sleep_until(start + period * static_cast<long>(i));
        server.send_burst(1);
      }
    } else if (c == "idle") {
      // The next run's wait for a client must not be met by the connection of the run just ended,
      // so this polls until the count is zero. After 10 s it gives up and still answers, which
      // keeps the parent from hanging.
      const auto until = Clock::now() + 10s;
      while ((quic ? server.quic_clients() : server.clients(sim::Feed::alerts)) > 0 &&
             Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    }
    std::fprintf(out, "ok\n");
    std::fflush(out);
  }
  return 0;
}

// The parent's side of the child simulator: the pipe ends, the pid to reap and the ports it
// reported. The protocol is strictly one answer per command, so each send() needs its own
// wait_done() before the next command; otherwise a later wait would take the earlier answer for
// its own. command() does both.
struct SimProcess {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  unsigned ws_port = 0;
  unsigned wss_port = 0;
  unsigned quic_port = 0;

  void command(const std::string& text) {
    send(text);
    wait_done();
  }
  void send(const std::string& text) {
    std::fprintf(to, "%s\n", text.c_str());
    std::fflush(to);
  }
  void wait_done() {
    char line[256];
    // End of file means the child has gone. No further run could be driven, so the whole bench
    // stops. The text of the answer is not looked at.
    if (!std::fgets(line, sizeof line, from)) {
      std::fprintf(stderr, "simulator process ended\n");
      std::exit(1);
    }
  }
  ~SimProcess() {
    // The order matters: closing the command pipe is what ends the child's read loop, and only
    // then can waitpid return. Waiting first would block both processes for good.
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Forks the simulator; call before any thread exists.
bool start_simulator(SimProcess& sim, const std::filesystem::path& certs) {
  // `down` carries commands to the child, `up` its answers back; index 0 is the read end and 1 the
  // write end.
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
  // fork copies only the calling thread. A lock held by another thread at that moment would stay
  // locked in the child, hence the rule above.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // The child drops the parent's ends first. If it kept the write end of `down`, its own copy
  // would hold the pipe open and it would not see the end of file that tells it to stop.
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    FILE* in = ::fdopen(down[0], "r");
    FILE* out = ::fdopen(up[1], "w");
    // _Exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // whose pending output would otherwise appear twice. The simulator's own answers have been
    // flushed by then.
    std::_Exit(run_simulator(in, out, certs));
  }
  ::close(down[0]);
  ::close(up[1]);
  // Filled in before the first read, so that the destructor closes the pipes and reaps the child
  // even when start-up fails below.
  sim.pid = pid;
  sim.to = ::fdopen(down[1], "w");
  sim.from = ::fdopen(up[0], "r");
  char line[256];
  // Blocks until the child has tried to start both servers. End of file, an error line or a QUIC
  // port of 0 all count as a failed start.
  if (!std::fgets(line, sizeof line, sim.from)) return false;
  return std::sscanf(line, "%u %u %u", &sim.ws_port, &sim.wss_port, &sim.quic_port) == 3 &&
         sim.quic_port != 0;
}

// A throw-away CA and a certificate for localhost, trusted through SSL_CERT_FILE.
std::optional<std::filesystem::path> make_certificates() {
  // The process id keeps benches that run at the same time out of each other's folder.
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrune-bench-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // -nodes stores the private keys without a passphrase, so openssl does not stop to ask for one.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The steps are chained with && because each uses the files of those before: the self-signed CA,
  // the server's key and signing request, then the certificate signed by that CA. The only subject
  // alternative name is DNS:localhost, so clients that check the host name must connect to
  // "localhost" and not to 127.0.0.1.
  const std::string script =
      "cd '" + dir.string() + "' && openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=kestrune-bench-ca && openssl req " + key +
      " -keyout server.key -out server.csr -subj /CN=localhost && "
      "printf 'subjectAltName=DNS:localhost' > san.ext && openssl x509 -req -in server.csr "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext";
  // The parentheses make one redirection cover the whole chain; the exit status is non-zero as
  // soon as one step fails.
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  return dir;
}

// ---------------------------------------------------------------------------------------------
// Measuring.

long rss_kib() {
  // The kernel writes a line such as "VmRSS:     12345 kB". Skipping the six characters of the
  // label leaves atol the blanks, which it passes over, and the number, where it stops at the
  // unit. -1 means that no such line was found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User plus system time of all threads of this process since it started; callers take the
// difference of two readings. RUSAGE_SELF leaves out the simulator child.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy, so the caller's list keeps the order of the rounds. With an even count it
// takes the upper of the two middle values: {1, 2, 3, 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The latency from an alert's `timestamp` to `now`, in microseconds, if the text holds one.
std::optional<double> latency_us(std::string_view json, std::chrono::system_clock::time_point now) {
  // A plain text search instead of a JSON parse, so the measuring adds little to the measured
  // path. It matches only compact JSON, with no blank around the colon, and takes the first
  // occurrence.
  constexpr std::string_view key = R"("timestamp":")";
  const std::size_t from = json.find(key);
  if (from == std::string_view::npos) return std::nullopt;
  const std::size_t start = from + key.size();
  const std::size_t end = json.find('"', start);
  auto ts = parse_rfc3339(json.substr(start, end - start));
  if (!ts) return std::nullopt;
  // The stamp comes from another process, so both ends must use the wall clock, which the two
  // share on one machine. If that clock is stepped during a run, the figures shift with it.
  return std::chrono::duration<double, std::micro>(now - *ts).count();
}

// Counts "new-alert" events; notes the first and last arrival and, when asked, each alert's
// latency from its `timestamp` (stamped by the simulator when sent) to this emit.
class CountingSink final : public EventSink {
 public:
  CountingSink(std::size_t target, bool latency, std::size_t mark = 0)
      : target_(target), latency_(latency), mark_(mark) {
    // Room for all samples is taken up front, so the vector does not grow and copy in the middle
    // of a run. Without latencies it takes no memory that would show in the RSS.
    if (latency) latencies_.reserve(target);
  }

  void emit(std::string_view name, std::string json) override {
    if (name == "connection-status") {
      // Looks for the word "true" in the status text to detect a connection. The event may come
      // again after a reconnect, hence the guarded set.
      if (json.find("true") != std::string::npos) connected_.set_value_once();
      return;
    }
    if (name != "new-alert") return;
    // Both clocks are read before any other work, so neither the lock nor the RSS reading below
    // counts towards this alert. The wall clock is compared with the alert's stamp; the steady
    // clock measures the span of the run.
    const auto now = std::chrono::system_clock::now();
    const auto at = Clock::now();
    // The atomic increment gives each call its own number starting at 1, so exactly one call is
    // the first, one hits the mark and one hits the target. A mark of 0 therefore matches no
    // alert.
    const std::size_t n = ++count_;
    if (n == 1) first_ = at;
    if (n == mark_) rss_at_mark_ = rss_kib();
    if (latency_) {
      if (auto us = latency_us(json, now)) {
        std::lock_guard lock(mutex_);
        latencies_.push_back(*us);
      }
    }
    // Equality, not >=: setting a promise twice throws, and alerts past the target are merely
    // counted. last_ is written before the promise is set, so a thread that has waited on done()
    // reads the finished value.
    if (n == target_) {
      last_ = at;
      done_.set_value();
    }
  }

  struct Once {
    std::promise<void> p;
    std::atomic<bool> set{false};
    void set_value_once() {
      // exchange returns the old value, so only the first caller sees false and sets the promise,
      // even if two calls meet.
      if (!set.exchange(true)) p.set_value();
    }
  };

  // A promise hands out its future once; a second call throws. So wait_connected() and done() may
  // each be called once per sink.
  bool wait_connected(std::chrono::seconds limit) {
    return connected_.p.get_future().wait_for(limit) == std::future_status::ready;
  }
  std::future<void> done() { return done_.get_future(); }
  // Meaningful only after done() is ready. N alerts span N - 1 gaps, which is why the rates
  // further down divide count - 1 by this.
  double seconds() const { return std::chrono::duration<double>(last_ - first_).count(); }
  Clock::time_point first() const { return first_; }
  std::size_t count() const { return count_; }
  long rss_at_mark() const { return rss_at_mark_; }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  std::size_t target_;
  bool latency_;
  std::size_t mark_;
  std::atomic<long> rss_at_mark_{0};
  std::atomic<std::size_t> count_{0};
  Clock::time_point first_, last_;
  Once connected_;
  std::promise<void> done_;
  std::mutex mutex_;
  std::vector<double> latencies_;
};

// Hands every accepted alert to the journal, then to the sink behind it: what the window's
// event sink does in the application.
class JournalingSink final : public EventSink {
 public:
  JournalingSink(std::shared_ptr<Journal> journal, std::shared_ptr<EventSink> next)
      : journal_(std::move(journal)), next_(std::move(next)) {}
  void emit(std::string_view name, std::string json) override {
    // The journal must get the text before the next line moves it away. Both calls run within the
    // consumer's emit, so what append_alert costs there is part of the measured path.
    if (name == "new-alert") journal_->append_alert(json);
    next_->emit(name, std::move(json));
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<EventSink> next_;
};

// The application's runtime: the tests' io_context on two worker threads.
using test::Runtime;

// The TLS address uses the name that the certificate was issued for; the plain one needs no name
// and goes to the loopback address directly.
std::string alert_url(bool tls, const SimProcess& sim) {
  return tls ? "wss://localhost:" + std::to_string(sim.wss_port) + "/api/ws/alerts"
             : "ws://127.0.0.1:" + std::to_string(sim.ws_port) + "/api/ws/alerts";
}

enum class Transport { ws, wss, quic };

// These words are also the ones the simulator's commands expect, so they must match what
// run_simulator compares against.
const char* name_of(Transport t) {
  return t == Transport::ws ? "ws" : t == Transport::wss ? "wss" : "quic";
}

// `quic_port`: where the QUIC client connects instead of the simulator (a relay in front of it).
ReconnectConfig config_for(Transport t, const SimProcess& sim, unsigned quic_port = 0) {
  if (t == Transport::quic) {
    return {alert_url(true, sim), "quic",
            "quic://localhost:" + std::to_string(quic_port ? quic_port : sim.quic_port),
            std::nullopt};
  }
  return {alert_url(t == Transport::wss, sim), "ws", "quic://127.0.0.1:4433", std::nullopt};
}

// `seconds` runs from the first alert to the last, while `cpu` starts before the command is sent
// and so also covers the wait for the first alert. run_bare fills only these two and the
// latencies.
struct PipelineResult {
  double seconds = 0;
  double cpu = 0;
  std::vector<double> latencies;
  long rss_before = 0, rss_after = 0;
  long rss_at_mark = 0;  // when the sink counted `mark` alerts
  std::size_t held = 0;
};

// One supervisor run over `count` alerts sent by `command` ("burst ..." or "steady ...").
// `quic_port`: see config_for. `mark`: the alert count at which the RSS is also read.
PipelineResult run_pipeline(Runtime& rt, SimProcess& sim, Transport transport, std::size_t count,
                            const std::string& command, bool latency, std::uint64_t max_alerts,
                            unsigned quic_port = 0, std::size_t mark = 0,
                            std::shared_ptr<Journal> journal = nullptr) {
  const char* which = name_of(transport);
  auto ex = rt.executor();
  RuntimeSettings s;
  s.min_tier = "C";
  s.max_alerts = max_alerts;
  s.audio_alerts = true;
  auto settings = std::make_shared<AsyncRwLock<RuntimeSettings>>(s);
  auto alerts = std::make_shared<AsyncMutex<AlertList>>(ex);
  auto notify = std::make_shared<Notify>(ex);
  auto status = std::make_shared<AsyncMutex<bool>>(ex, false);
  auto sink = std::make_shared<CountingSink>(count, latency, mark);
  // `sink` remains the counting end that is waited on and read; `first` is what the consumer emits
  // into, with the journal put in between when one is given.
  std::shared_ptr<EventSink> first = sink;
  if (journal) first = std::make_shared<JournalingSink>(journal, sink);
  WatchSender<bool> shutdown{false};
  auto [reconnect_tx, reconnect_rx] = make_queue<ReconnectConfig>(ex, kSingleSlot);
  // The runtime has two threads; the strand keeps handlers of this coroutine from running at the
  // same time on both. The future lets this ordinary thread wait for the end and rethrows an
  // exception from the consumer.
  auto task = asio::co_spawn(
      asio::make_strand(ex),
      start_consumer(config_for(transport, sim, quic_port), first, shutdown.subscribe(),
                     reconnect_rx, alerts, settings, notify, status),
      asio::use_future);
  // Nothing is measured until the feed is up, so the TCP, TLS or QUIC set-up stays out of both the
  // RSS baseline and the CPU figure.
  if (!sink->wait_connected(20s)) {
    std::fprintf(stderr, "the consumer did not connect over %s\n", which);
    std::exit(1);
  }
  PipelineResult r;
  r.rss_before = rss_kib();
  const double cpu0 = cpu_seconds();
  auto done = sink->done();
  sim.command(command);
  // The limit is at least 120 s and otherwise 1 ms per alert: 20,000 alerts would give 20 s, so
  // 120 s applies, while a million get 1000 s. The two durations differ in type, so std::max needs
  // the common one spelled out.
  if (done.wait_for(std::max<Clock::duration>(120s, count * 1ms)) != std::future_status::ready) {
    std::fprintf(stderr, "only %zu of %zu alerts arrived over %s\n", sink->count(), count, which);
    std::exit(1);
  }
  // The figures are read straight after the last alert, before the list query and the shutdown add
  // work of their own.
  r.cpu = cpu_seconds() - cpu0;
  r.rss_after = rss_kib();
  r.rss_at_mark = sink->rss_at_mark();
  r.seconds = sink->seconds();
  r.latencies = sink->latencies();
  // The list's lock has to be awaited, so a small coroutine does it on the runtime while this
  // thread waits. The list is passed as a parameter, which the coroutine's frame keeps; a capture
  // would die with the temporary lambda.
  r.held = asio::co_spawn(
               ex,
               [](SharedAlerts a) -> asio::awaitable<std::size_t> {
                 auto list = co_await a->lock();
                 co_return list->size();
               }(alerts),
               asio::use_future)
               .get();
  // Stop, wait for the consumer to end, then wait until the simulator has seen the client leave.
  // Without the last step the next run's command could start on this run's old connection.
  shutdown.send(true);
  task.get();
  sim.command(std::string("idle ") + which);
  return r;
}

// ---------------------------------------------------------------------------------------------
// The yardstick: a bare Beast read loop on the same feed that only receives the frames.

template <class Ws>
asio::awaitable<std::pair<double, std::size_t>> read_frames(Ws& ws, std::size_t count,
                                                            std::promise<void>& ready,
                                                            std::vector<double>* latencies) {
  beast::flat_buffer buffer;
  std::size_t alerts = 0;
  Clock::time_point first, last;
  // Tells the caller that the connection is up, so it can take its CPU baseline and ask for the
  // stream.
  ready.set_value();
  while (alerts < count) {
    // async_read appends to the buffer; without the clear, the view below would begin with the
    // previous message.
    buffer.clear();
    // as_tuple turns a closed or failed connection into a value instead of an exception. The loop
    // then ends early and the short count tells run_bare that alerts are missing.
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const auto now = std::chrono::system_clock::now();
    const std::string_view text(static_cast<const char*>(buffer.data().data()), n);
    // Other frames on the feed are read but not counted, so the count compares with the sink's
    // "new-alert" events.
    if (text.find(R"("type":"Alert")") == std::string_view::npos) continue;
    if (++alerts == 1) first = Clock::now();
    last = Clock::now();
    if (latencies) {
      if (auto us = latency_us(text, now)) latencies->push_back(*us);
    }
  }
  co_return std::pair{std::chrono::duration<double>(last - first).count(), alerts};
}

// Host and port are taken by value so that they live in the coroutine's frame across suspensions.
// `ready` and `latencies` belong to the caller, who must keep them until the coroutine has
// finished. The stream is local and closes when this returns.
asio::awaitable<std::pair<double, std::size_t>> bare_loop(bool tls, std::string host,
                                                          std::string port, std::size_t count,
                                                          std::promise<void>& ready,
                                                          std::vector<double>* latencies) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  const std::string path = "/api/ws/alerts";
  if (tls) {
    // Declared before the stream so that it outlives it. The default verify paths honour
    // SSL_CERT_FILE, which is how the bench's own CA comes to be trusted.
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, ctx);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
    // The server name and the host name check both have to be in place before the TLS handshake
    // that uses them. The layers then come up from the bottom: TCP, TLS, WebSocket.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await ws.async_handshake(host + ":" + port, path, asio::use_awaitable);
    co_return co_await read_frames(ws, count, ready, latencies);
  }
  websocket::stream<beast::tcp_stream> ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
  co_await ws.async_handshake(host + ":" + port, path, asio::use_awaitable);
  co_return co_await read_frames(ws, count, ready, latencies);
}

PipelineResult run_bare(Runtime& rt, SimProcess& sim, bool tls, std::size_t count,
                        const std::string& command, bool latency) {
  PipelineResult r;
  std::promise<void> ready;
  auto connected = ready.get_future();
  auto task = asio::co_spawn(rt.executor(),
                             bare_loop(tls, tls ? "localhost" : "127.0.0.1",
                                       std::to_string(tls ? sim.wss_port : sim.ws_port), count,
                                       ready, latency ? &r.latencies : nullptr),
                             asio::use_future);
  // As in run_pipeline, the baseline is taken only once the connection stands, so that the two CPU
  // figures can be compared.
  connected.wait();
  const double cpu0 = cpu_seconds();
  const char* which = tls ? "wss" : "ws";
  sim.command(command);
  // The coroutine fills r.latencies without a lock; this thread touches it only after get() has
  // returned, when the coroutine is done.
  auto [seconds, got] = task.get();
  r.cpu = cpu_seconds() - cpu0;
  r.seconds = seconds;
  if (got != count) {
    std::fprintf(stderr, "the bare loop got %zu of %zu alerts\n", got, count);
    std::exit(1);
  }
  sim.command(std::string("idle ") + which);
  return r;
}

// From the supervisor's start to the first "new-alert", the simulator sending one alert as
// soon as the client is on the feed: connection set-up (and, for QUIC, the auth line) included.
double time_to_first_ms(Runtime& rt, SimProcess& sim, Transport transport) {
  auto ex = rt.executor();
  RuntimeSettings s;
  s.min_tier = "C";
  auto settings = std::make_shared<AsyncRwLock<RuntimeSettings>>(s);
  auto alerts = std::make_shared<AsyncMutex<AlertList>>(ex);
  auto notify = std::make_shared<Notify>(ex);
  auto status = std::make_shared<AsyncMutex<bool>>(ex, false);
  auto sink = std::make_shared<CountingSink>(1, false);
  WatchSender<bool> shutdown{false};
  auto [reconnect_tx, reconnect_rx] = make_queue<ReconnectConfig>(ex, kSingleSlot);
  // Sent ahead without waiting for the answer: the simulator must already be watching for the
  // client, and command() would block here for a client that has not been started yet.
  sim.send(std::string("first ") + name_of(transport));
  auto done = sink->done();
  // The clock starts after the shared objects are built, so only the consumer's own start,
  // connection and first alert are counted.
  const auto start = Clock::now();
  auto task = asio::co_spawn(asio::make_strand(ex),
                             start_consumer(config_for(transport, sim), sink, shutdown.subscribe(),
                                            reconnect_rx, alerts, settings, notify, status),
                             asio::use_future);
  if (done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "no first alert over %s\n", name_of(transport));
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(sink->first() - start).count();
  // Collects the answer to "first". Left out, the "idle" below would take it for its own and
  // return too early.
  sim.wait_done();
  shutdown.send(true);
  task.get();
  sim.command(std::string("idle ") + name_of(transport));
  return ms;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank in an ascending list, which the caller must have sorted. For 5000 samples and p =
  // 0.99: 0.99 * 4999 + 0.5 = 4949.51, so index 4949, with 50 samples above it.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void first_alert_rounds(Runtime& rt, SimProcess& sim, int rounds) {
  std::vector<double> wss_ms, quic_ms;
  for (int round = 0; round < rounds; ++round) {
    // Both transports are timed in the same round, so a slow drift of the machine touches both
    // medians alike.
    wss_ms.push_back(time_to_first_ms(rt, sim, Transport::wss));
    quic_ms.push_back(time_to_first_ms(rt, sim, Transport::quic));
    std::printf("round %d: start to first alert: wss %.2f ms, quic %.2f ms\n", round + 1,
                wss_ms.back(), quic_ms.back());
  }
  std::printf("median start to first alert: wss %.2f ms, quic %.2f ms\n", median(wss_ms),
              median(quic_ms));
}

// One QUIC connection through a long burst at the simulator's fastest rate: the client's RSS
// after the first 10,000 alerts and at the end (the alert list holds 5,000 throughout).
void quic_soak(Runtime& rt, SimProcess& sim, std::size_t count) {
  // By this mark the list has long reached its bound of 5,000, so growth after it does not come
  // from the list filling up. The count must reach the mark, or the RSS noted there stays 0.
  constexpr std::size_t kMark = 10'000;
  std::printf("quic soak: %zu alerts over one connection, alert list bounded at 5,000\n", count);
  auto r = run_pipeline(rt, sim, Transport::quic, count, "burst quic " + std::to_string(count),
                        false, 5000, 0, kMark);
  std::printf(
      "quic soak: %.0f alerts/s; RSS %ld KiB connected, %ld KiB at alert %zu, %ld KiB at alert "
      "%zu: growth after the first %zu: %.2f MB (goal <= 5 MB); every alert arrived\n",
      static_cast<double>(count - 1) / r.seconds, r.rss_before, r.rss_at_mark, kMark, r.rss_after,
      count, kMark, static_cast<double>(r.rss_after - r.rss_at_mark) / 1024.0);
}

// The same ws:// pipeline without and with the session journal, round by round (the two runs of
// a round back to back): throughput of a burst, latency at 1,000 alerts/s, and what the journal
// wrote or dropped. The journal writes a real database in a temporary folder.
void compare_journal(Runtime& rt, SimProcess& sim, std::size_t count, int rounds) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrune-bench-ingest-journal-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  logger("journal")->set_level(spdlog::level::warn);
  std::vector<double> off_rates, on_rates, off_p99, on_p99, off_p50, on_p50;
  constexpr std::size_t kSteady = 5000;
  const std::string burst = "burst ws " + std::to_string(count);
  const std::string steady = "steady ws " + std::to_string(kSteady) + " 1000";
  for (int round = 0; round < rounds; ++round) {
    JournalOptions options;
    options.path = dir / ("journal-" + std::to_string(round) + ".db");
    // Each round gets a new database, so none starts with the rows of an earlier one. The journal
    // already exists during the "off" runs but receives nothing, as no sink there leads to it.
    auto journal = Journal::start(options);
    auto off = run_pipeline(rt, sim, Transport::ws, count, burst, false, 5000);
    auto on = run_pipeline(rt, sim, Transport::ws, count, burst, false, 5000, 0, 0, journal);
    off_rates.push_back(static_cast<double>(count - 1) / off.seconds);
    on_rates.push_back(static_cast<double>(count - 1) / on.seconds);
    auto off_l = run_pipeline(rt, sim, Transport::ws, kSteady, steady, true, 5000);
    auto on_l = run_pipeline(rt, sim, Transport::ws, kSteady, steady, true, 5000, 0, 0, journal);
    std::sort(off_l.latencies.begin(), off_l.latencies.end());
    std::sort(on_l.latencies.begin(), on_l.latencies.end());
    off_p50.push_back(percentile(off_l.latencies, 0.50));
    on_p50.push_back(percentile(on_l.latencies, 0.50));
    off_p99.push_back(percentile(off_l.latencies, 0.99));
    on_p99.push_back(percentile(on_l.latencies, 0.99));
    // Flushed before the counters are read. One journal serves both "on" runs of the round, so the
    // figures cover the burst and the steady stream: 25,000 alerts handed over with the default
    // count.
    journal->flush();
    const JournalStats st = journal->stats();
    std::printf(
        "journal round %d: burst %9.0f alerts/s off, %9.0f on (%.2f / %.2f us CPU/alert); at "
        "1,000/s p50 %.0f / %.0f us, p99 %.0f / %.0f us off / on; journal wrote %llu, dropped "
        "%llu\n",
        round + 1, off_rates.back(), on_rates.back(), off.cpu / static_cast<double>(count) * 1e6,
        on.cpu / static_cast<double>(count) * 1e6, off_p50.back(), on_p50.back(), off_p99.back(),
        on_p99.back(), static_cast<unsigned long long>(st.written),
        static_cast<unsigned long long>(st.dropped));
  }
  std::printf(
      "journal median: burst %.0f alerts/s off, %.0f on (%.0f %%); at 1,000/s p50 %.0f / %.0f us, "
      "p99 %.0f / %.0f us off / on\n",
      median(off_rates), median(on_rates), median(on_rates) / median(off_rates) * 100,
      median(off_p50), median(on_p50), median(off_p99), median(on_p99));
  std::filesystem::remove_all(dir);
}

// QUIC beside wss:// (both over TLS to the same simulator), round by round: throughput, latency
// loss-free and through a lossy relay, and the time to the first alert.
void compare_quic(Runtime& rt, SimProcess& sim, std::size_t count, int rounds) {
  {
    std::vector<double> wss_rates, quic_rates, ratios;
    for (int round = 0; round < rounds; ++round) {
      const std::string n = std::to_string(count);
      auto wss = run_pipeline(rt, sim, Transport::wss, count, "burst wss " + n, false, 5000);
      auto quic = run_pipeline(rt, sim, Transport::quic, count, "burst quic " + n, false, 5000);
      wss_rates.push_back(static_cast<double>(count - 1) / wss.seconds);
      quic_rates.push_back(static_cast<double>(count - 1) / quic.seconds);
      // The ratio is taken within the round and the median over those ratios, so each QUIC run is
      // judged against the wss run next to it.
      ratios.push_back(quic_rates.back() / wss_rates.back());
      std::printf(
          "quic round %d: pipeline %9.0f alerts/s (%.2f us CPU/alert) vs wss %9.0f alerts/s "
          "(%.2f us CPU/alert): %.0f %%\n",
          round + 1, quic_rates.back(), quic.cpu / static_cast<double>(count) * 1e6,
          wss_rates.back(), wss.cpu / static_cast<double>(count) * 1e6, ratios.back() * 100);
    }
    std::printf("quic median: %.0f alerts/s vs wss %.0f alerts/s: %.0f %% (goal >= 100 %%)\n",
                median(quic_rates), median(wss_rates), median(ratios) * 100);
  }
  {
    // At 1,000 alerts/s each run streams for about 5 s, and the p99 rests on the 50 slowest alerts
    // above it.
    constexpr std::size_t kSteady = 5000;
    std::vector<double> wss_p50, quic_p50, quic_p99, wss_p99;
    for (int round = 0; round < rounds; ++round) {
      const std::string n = std::to_string(kSteady);
      auto wss =
          run_pipeline(rt, sim, Transport::wss, kSteady, "steady wss " + n + " 1000", true, 5000);
      auto quic =
          run_pipeline(rt, sim, Transport::quic, kSteady, "steady quic " + n + " 1000", true, 5000);
      std::sort(wss.latencies.begin(), wss.latencies.end());
      std::sort(quic.latencies.begin(), quic.latencies.end());
      wss_p50.push_back(percentile(wss.latencies, 0.50));
      wss_p99.push_back(percentile(wss.latencies, 0.99));
      quic_p50.push_back(percentile(quic.latencies, 0.50));
      quic_p99.push_back(percentile(quic.latencies, 0.99));
      std::printf(
          "quic round %d: latency at 1,000 alerts/s: p50 %.0f us, p99 %.0f us, max %.0f us "
          "(wss: p50 %.0f us, p99 %.0f us)\n",
          round + 1, quic_p50.back(), quic_p99.back(),
          quic.latencies.empty() ? 0 : quic.latencies.back(), wss_p50.back(), wss_p99.back());
    }
    std::printf(
        "quic median: p50 %.0f us, %+.0f us against wss (goal <= +100 us), p99 %.0f us (goal < "
        "2000 us)\n",
        median(quic_p50), median(quic_p50) - median(wss_p50), median(quic_p99));

    // The same stream through a relay that drops 2 % of the datagrams each way and delays the
    // rest by 20 ms each way; an alert's figure includes the 20 ms on its way in.
    std::vector<double> lossy_p50, lossy_p99;
    for (int round = 0; round < rounds; ++round) {
      const test::UdpRelay::Way way{0.02, 20ms};
      // A new relay for each round, which lives until the run through it is over. The seed follows
      // the round number, so rounds differ from each other while the same round gets the same seed
      // in every run of the bench.
      test::UdpRelay relay({.server_port = static_cast<std::uint16_t>(sim.quic_port),
                            .to_server = way,
                            .to_client = way,
                            .seed = static_cast<std::uint32_t>(round + 1)});
      auto quic = run_pipeline(rt, sim, Transport::quic, kSteady,
                               "steady quic " + std::to_string(kSteady) + " 1000", true, 5000,
                               relay.port());
      std::sort(quic.latencies.begin(), quic.latencies.end());
      lossy_p50.push_back(percentile(quic.latencies, 0.50));
      lossy_p99.push_back(percentile(quic.latencies, 0.99));
      std::printf(
          "quic round %d, 2 %% loss and 20 ms each way: p50 %.0f us, p99 %.0f us, max %.0f us "
          "(%llu datagrams dropped of %llu)\n",
          round + 1, lossy_p50.back(), lossy_p99.back(),
          quic.latencies.empty() ? 0 : quic.latencies.back(),
          static_cast<unsigned long long>(relay.dropped()),
          static_cast<unsigned long long>(relay.dropped() + relay.passed()));
    }
    std::printf(
        "quic median, 2 %% loss and 20 ms each way: p50 %.0f us, p99 %.0f us (loss-free: p50 %.0f "
        "us, p99 %.0f us)\n",
        median(lossy_p50), median(lossy_p99), median(quic_p50), median(quic_p99));
  }
  first_alert_rounds(rt, sim, rounds);
}

int run(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool soak = mode == "quic-soak";
  const bool first_only = mode == "first";
  const bool journal_only = mode == "journal";
  const bool quic_only = mode == "quic";
  // The word "journal" or "quic" takes the first place and moves the numbers along by one:
  // "journal 50000 5" reads its count from argv[2], a plain "50000 5" from argv[1].
  const int first_number =
      journal_only || quic_only ? 2 : 1;  // where the counts start on the command line
  // The soak defaults to a million alerts and takes no rounds. "first" sends one alert per run, so
  // it has no count and its one number is the rounds, 5 by default.
  const std::size_t count = soak ? (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1'000'000)
                            : first_only          ? 0
                            : argc > first_number ? std::strtoul(argv[first_number], nullptr, 10)
                                                  : 20000;
  const int rounds = first_only                         ? (argc > 2 ? std::atoi(argv[2]) : 5)
                     : !soak && argc > first_number + 1 ? std::atoi(argv[first_number + 1])
                                                        : 3;
  // The order of the set-up is fixed: the certificates must exist before the simulator loads them,
  // and the fork must come before the runtime starts its threads.
  auto certs = make_certificates();
  if (!certs) {
    std::fprintf(stderr, "openssl could not make the bench certificates\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", (*certs / "ca.pem").c_str(), 1);
  // Declared before the runtime and so destroyed after it: the client's threads have ended by the
  // time the simulator is told to stop.
  SimProcess sim;
  if (!start_simulator(sim, *certs)) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  // The connection lines of every run would drown the figures.
  logger("feed")->set_level(spdlog::level::warn);

  Runtime rt;
  if (soak || first_only || journal_only || quic_only) {
    if (soak) quic_soak(rt, sim, count);
    if (first_only) first_alert_rounds(rt, sim, rounds);
    if (journal_only) compare_journal(rt, sim, count, rounds);
    if (quic_only) compare_quic(rt, sim, count, rounds);
    std::filesystem::remove_all(*certs);
    return 0;
  }
  std::printf("bench_ingest: %zu alerts per throughput run, %d rounds, 2 runtime threads\n", count,
              rounds);

  // Memory first, while the heap is fresh: 5,000 alerts held in the alert list.
  {
    constexpr std::size_t kHeld = 5000;
    // The list's bound equals the number of alerts sent, so none has to make room for another and
    // the growth stands for all 5,000.
    auto r = run_pipeline(rt, sim, Transport::ws, kHeld, "burst ws " + std::to_string(kHeld), false,
                          kHeld);
    std::printf(
        "memory: RSS %ld KiB connected, %ld KiB with %zu alerts held: growth %.2f MB "
        "(goal < 15 MB)\n",
        r.rss_before, r.rss_after, r.held,
        static_cast<double>(r.rss_after - r.rss_before) / 1024.0);
  }

  for (const bool tls : {false, true}) {
    const char* which = tls ? "wss" : "ws";
    std::vector<double> bare_rates, rates, ratios;
    for (int round = 0; round < rounds; ++round) {
      // The bare loop and the pipeline get the same command one after the other; their ratio is
      // the share of the plain read rate that is left once the whole pipeline works on each alert.
      auto bare = run_bare(rt, sim, tls, count,
                           "burst " + std::string(which) + " " + std::to_string(count), false);
      auto pipe =
          run_pipeline(rt, sim, tls ? Transport::wss : Transport::ws, count,
                       "burst " + std::string(which) + " " + std::to_string(count), false, 5000);
      const double bare_rate = static_cast<double>(count - 1) / bare.seconds;
      const double rate = static_cast<double>(count - 1) / pipe.seconds;
      bare_rates.push_back(bare_rate);
      rates.push_back(rate);
      ratios.push_back(rate / bare_rate);
      std::printf(
          "%-3s round %d: bare read loop %9.0f alerts/s (%.2f us CPU/alert), pipeline "
          "%9.0f alerts/s (%.2f us CPU/alert): %.0f %%\n",
          which, round + 1, bare_rate, bare.cpu / static_cast<double>(count) * 1e6, rate,
          pipe.cpu / static_cast<double>(count) * 1e6, rate / bare_rate * 100);
    }
    std::printf(
        "%-3s median: bare %.0f alerts/s, pipeline %.0f alerts/s, ratio %.0f %% "
        "(goal >= 70 %%)\n",
        which, median(bare_rates), median(rates), median(ratios) * 100);
  }

  for (const bool tls : {false, true}) {
    const char* which = tls ? "wss" : "ws";
    constexpr std::size_t kSteady = 5000;
    std::vector<double> p50s, p99s, maxes, bare_p99s;
    const std::string steady =
        "steady " + std::string(which) + " " + std::to_string(kSteady) + " 1000";
    for (int round = 0; round < rounds; ++round) {
      // The same steady stream into the bare read loop: what the machine itself adds.
      auto bare = run_bare(rt, sim, tls, kSteady, steady, true);
      std::sort(bare.latencies.begin(), bare.latencies.end());
      bare_p99s.push_back(percentile(bare.latencies, 0.99));
      auto r =
          run_pipeline(rt, sim, tls ? Transport::wss : Transport::ws, kSteady, steady, true, 5000);
      // Sorted in place through the reference, so that the percentiles hold and back() is the
      // maximum.
      auto& l = r.latencies;
      std::sort(l.begin(), l.end());
      p50s.push_back(percentile(l, 0.50));
      p99s.push_back(percentile(l, 0.99));
      maxes.push_back(l.empty() ? 0 : l.back());
      std::printf(
          "%-3s round %d: latency timestamp -> new-alert at 1,000 alerts/s over %zu alerts: "
          "p50 %.0f us, p99 %.0f us, max %.0f us (bare read loop: p50 %.0f us, p99 %.0f us)\n",
          which, round + 1, l.size(), p50s.back(), p99s.back(), maxes.back(),
          percentile(bare.latencies, 0.50), bare_p99s.back());
    }
    std::printf(
        "%-3s median: p50 %.0f us, p99 %.0f us (goal < 2000 us), max %.0f us; bare read loop "
        "p99 %.0f us\n",
        which, median(p50s), median(p99s), median(maxes), median(bare_p99s));
  }
  compare_quic(rt, sim, count, rounds);
  compare_journal(rt, sim, count, rounds);
  std::filesystem::remove_all(*certs);
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  return kestrune::run(argc, argv);
}
