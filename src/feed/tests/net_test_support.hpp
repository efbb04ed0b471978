#pragma once

// Loopback fixtures for the feed's network tests: a consumer or a supervisor running on the test
// runtime, the simulator, and a throw-away certificate authority for wss://.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "feed_test_support.hpp"
#include "kestrune/feed/supervisor.hpp"
#include "kestrune/feed/ws_consumer.hpp"
#include "kestrune/sim/server.hpp"

namespace kestrune::test {

using namespace std::chrono_literals;

// The pause between attempts in these tests (the product waits 5 s).
inline constexpr auto kTestPause = 300ms;

inline std::string alert_message(const AlertRow& row) {
  return R"({"type":"Alert","data":)" + to_json(row) + "}";
}

// The events a consumer produced, in order.
struct EventStore {
  std::mutex mutex;
  std::vector<AlertEvent> events;
};

inline boost::asio::awaitable<std::expected<void, std::string>> run_consumer(WebSocketConsumer c) {
  co_return co_await c.run();
}

// Reads the channel as the supervisor would; with `delay`, a slow reader that now and then
// pauses long enough for the channel to fill up.
inline boost::asio::awaitable<void> read_events(QueueReceiver<AlertEvent> rx,
                                                std::shared_ptr<EventStore> store,
                                                std::chrono::milliseconds delay) {
  std::size_t n = 0;
  for (;;) {
    std::optional<AlertEvent> e = co_await rx.receive();
    if (!e) break;
    if (delay.count() > 0 && ++n % 500 == 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(store->mutex);
    store->events.push_back(std::move(*e));
  }
}

// A consumer under test with the events it produced. `start` makes the consumer's run from its
// event sender and shutdown receiver.
struct ConsumerHarness {
  Runtime rt;
  WatchSender<bool> shutdown{false};
  std::shared_ptr<EventStore> store = std::make_shared<EventStore>();
  std::future<std::expected<void, std::string>> run;
  std::future<void> reader;

  template <class Start>
  ConsumerHarness(Start start, std::chrono::milliseconds read_delay) {
    auto [tx, rx] = make_queue<AlertEvent>(rt.executor(), kAlertChannelCapacity);
    run = rt.spawn(start(std::move(tx), shutdown.subscribe()));
    reader = rt.spawn(read_events(std::move(rx), store, read_delay));
  }
  ~ConsumerHarness() {
    shutdown.send(true);
    if (run.valid()) run.wait_for(10s);
  }
  std::vector<AlertEvent> seen() {
    std::lock_guard lock(store->mutex);
    return store->events;
  }
  bool wait_for_events(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// The WebSocket consumer under test.
struct Harness : ConsumerHarness {
  explicit Harness(std::string url, std::chrono::milliseconds read_delay = 0ms,
                   std::chrono::milliseconds open_limit = kWsOpenLimit)
      : ConsumerHarness(
            [&](QueueSender<AlertEvent> tx, WatchReceiver<bool> stop) {
              return run_consumer(WebSocketConsumer(std::move(url), std::move(tx), std::move(stop),
                                                    kTestPause, open_limit));
            },
            read_delay) {}
};

// "ws://host:port/api/ws/alerts" -> "http://host:port".
inline std::string http_base_of(std::string ws_url) {
  if (ws_url.starts_with("ws://")) ws_url.replace(0, 2, "http");
  if (ws_url.starts_with("wss://")) ws_url.replace(0, 3, "https");
  if (auto path = ws_url.find("/api/ws/"); path != std::string::npos) ws_url.resize(path);
  return ws_url;
}

// The supervisor under test with the shared state it works on and a recording sink.
struct Supervisor {
  Runtime rt;
  WatchSender<bool> shutdown{false};
  QueueSender<ReconnectConfig> reconnect_tx;
  SharedAlerts alerts = std::make_shared<AsyncMutex<AlertList>>(rt.executor());
  SharedSettings settings;
  SharedNotify notify = std::make_shared<Notify>(rt.executor());
  SharedFlag status = std::make_shared<AsyncMutex<bool>>(rt.executor(), false);
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::future<void> task;

  explicit Supervisor(ReconnectConfig config, RuntimeSettings initial = {}) {
    // The HTTP API of the same server (the gap-fill after a reconnect asks it), never the
    // service's default address.
    if (!initial.api_url) initial.api_url = http_base_of(config.ws_url);
    settings = std::make_shared<AsyncRwLock<RuntimeSettings>>(std::move(initial));
    auto [tx, rx] = make_queue<ReconnectConfig>(rt.executor(), kSingleSlot);
    reconnect_tx = tx;
    task = rt.spawn(start_consumer(std::move(config), sink, shutdown.subscribe(), rx, alerts,
                                   settings, notify, status, SupervisorTiming{kTestPause}));
  }
  ~Supervisor() {
    shutdown.send(true);
    task.wait_for(10s);
  }
  bool connected() {
    return rt.run([](SharedFlag f) -> boost::asio::awaitable<bool> {
      auto flag = co_await f->lock();
      co_return *flag;
    }(status));
  }
  std::size_t stored() {
    return rt.run([](SharedAlerts a) -> boost::asio::awaitable<std::size_t> {
      auto list = co_await a->lock();
      co_return list->size();
    }(alerts));
  }
  bool wait_for_status(std::size_t n) { return sink->wait_for("connection-status", n, 10s); }
  // Hands a new configuration to the supervisor (waits for the single slot).
  void reconnect(ReconnectConfig config) {
    rt.run([](QueueSender<ReconnectConfig> tx, ReconnectConfig c) -> boost::asio::awaitable<void> {
      co_await tx.send(std::move(c));
    }(reconnect_tx, std::move(config)));
  }
};

// The simulator on an ephemeral port; the tests script every Status themselves.
inline std::unique_ptr<sim::Server> start_sim(sim::ServerOptions options = {}) {
  options.status_on_join = false;
  auto server = std::make_unique<sim::Server>(std::move(options));
  auto port = server->start();
  if (!port) ADD_FAILURE() << "simulator: " << port.error();
  return server;
}

// The simulator's wait_for_clients waits for "at least n"; this waits for none left.
inline bool wait_for_no_clients(const sim::Server& server, sim::Feed feed,
                                std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (server.clients(feed) > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A throw-away CA (ca.pem), a server certificate for the name localhost only signed by it
// (server.pem, server.key), and a second CA that signed nothing (other_ca.pem); made with the
// openssl tool. Empty when the tool failed.
inline std::optional<std::filesystem::path> make_test_certificates() {
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrune-feed-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd '" + dir.string() + "' && openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=kestrune-test-ca && openssl req -x509 " + key +
      " -keyout other_ca.key -out other_ca.pem -days 2 -subj /CN=kestrune-other-ca && " +
      "openssl req " + key + " -keyout server.key -out server.csr -subj /CN=localhost && " +
      "printf 'subjectAltName=DNS:localhost' > san.ext && openssl x509 -req -in server.csr "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext";
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  return dir;
}

}  // namespace kestrune::test
