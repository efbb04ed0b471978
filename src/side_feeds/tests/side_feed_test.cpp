/*
 * Runs the pattern and news consumers against a simulated server and checks what the page, the log
 * and the server get to see. Consumer runs one feed on its own two threads, Events collects what
 * it emits, and the fixture supplies the server and the log capture. The tests steer by the
 * running total of status events: a successful connection adds two "true" events, one for the
 * handshake and one for the service's own Status, and a loss or failed attempt adds one "false".
 * So a test first waits for a total and then reads the flag, the log and the frames, which other
 * threads are changing.
 */
#include "kestrune/side_feeds/side_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "kestrune/runtime/log.hpp"
#include "kestrune/runtime/net_limits.hpp"
#include "kestrune/runtime/network_change.hpp"
#include "kestrune/sim/server.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sim::Feed;

// An upper bound for waits that normally end much sooner. Waits that include the pause before a
// reconnect use 15 s instead.
constexpr auto kWait = 10s;

// Events as the page would get them, in order.
class Events {
 public:
  // The callback holds a plain pointer to this object, so Events has to outlive the task that
  // emits.
  SideFeedEmit emitter() {
    return [this](std::string_view name, std::string json) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), std::move(json));
      cv_.notify_all();
    };
  }
  // Returns a copy taken under the lock, because the runtime threads may append while the test
  // reads.
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, p] : all()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // Waits until `name` has been emitted n times in all.
  bool wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (auto& e : events_) count += e.first == name;
      return count >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// One consumer on a two-thread runtime, as the application runs it.
class Consumer {
 public:
  // Without open_limit the feed starts through the public start function; with it, the task is
  // built by hand, since those functions take no such limit.
  Consumer(const SideFeedKind& kind, std::string url, std::optional<std::string> key,
           std::optional<std::chrono::milliseconds> open_limit = std::nullopt)
      : work_(asio::make_work_guard(io_)) {
    auto [shutdown_tx, shutdown_rx] = make_watch(false);
    shutdown_ = std::move(shutdown_tx);
    auto [tx, rx] = make_queue<WsReconnectConfig>(io_.get_executor(), 1);
    reconnect_ = std::move(tx);
    // Starts as false, so a true flag in a test was set by the consumer.
    flag_ = std::make_shared<ConnectionFlag>(io_.get_executor(), false);
    if (open_limit) {
      SideFeedTask task{
          events.emitter(), std::move(url), std::move(key), std::move(shutdown_rx), flag_,
          std::move(rx),    *open_limit};
      done_ = asio::co_spawn(io_, run_side_feed(kind, std::move(task)), asio::use_future);
    } else {
      // The kind is told by its address: the pattern kind picks the pattern consumer, anything
      // else the news consumer.
      auto start = &kind == &pattern_feed_kind() ? start_pattern_consumer : start_news_consumer;
      done_ = asio::co_spawn(io_,
                             start(events.emitter(), std::move(url), std::move(key),
                                   std::move(shutdown_rx), flag_, std::move(rx)),
                             asio::use_future);
    }
    // The threads start last, so the task spawned above cannot run before the members are in
    // place.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Asks a running task to stop and gives it 5 s. After that stop() makes run() return even if the
  // task still hangs, and the joins must come before the members the threads use are destroyed.
  ~Consumer() {
    if (!finished()) shutdown_.send(true);
    (void)finished(5s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Reads the flag on the runtime, because its lock has to be awaited, and blocks the test thread
  // until the answer is there.
  bool flag() {
    return asio::co_spawn(
               io_,
               [f = flag_]() -> asio::awaitable<bool> {
                 auto g = co_await f->lock();
                 co_return *g;
               },
               asio::use_future)
        .get();
  }
  // Returns once the send has completed, which does not mean that the consumer has acted on it;
  // tests wait for events or log lines after it.
  void reconnect(std::string url, std::optional<std::string> key) {
    asio::co_spawn(io_, reconnect_.send(WsReconnectConfig{std::move(url), std::move(key)}),
                   asio::use_future)
        .get();
  }
  void shutdown() { shutdown_.send(true); }
  // With the default of 0 ms this just polls. Waiting does not use up the future, so a test and
  // the destructor can both ask.
  bool finished(std::chrono::milliseconds wait = 0ms) {
    return done_.wait_for(wait) == std::future_status::ready;
  }

  // Declared before io_, so it is destroyed after it, along with any coroutine still holding the
  // emitter.
  Events events;

 private:
  asio::io_context io_;
  // Keeps run() from returning when the feed has ended, so that flag() still gets its answer after
  // a shutdown.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  WatchSender<bool> shutdown_;
  QueueSender<WsReconnectConfig> reconnect_;
  std::shared_ptr<ConnectionFlag> flag_;
  std::future<void> done_;
  std::vector<std::thread> threads_;
};

class SideFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start().has_value()); }

  std::size_t frames_of(Feed feed, sim::ClientFrame::Kind kind) {
    std::size_t n = 0;
    for (auto& f : server.client_frames()) n += f.feed == feed && f.kind == kind;
    return n;
  }

  // Consumers are locals of the test body, so they are gone before the server and the log capture
  // are torn down.
  sim::Server server;
  LogCapture logs;
};

// Puts "data" ahead of "type" and gives the price as an integer, so parsing may depend on neither
// key order nor a decimal point.
constexpr std::string_view kPatternDataFirst =
    R"({"data":{"symbol":"ABC","pattern_type":"bull_flag","direction":"long","entry_price":12,)"
    R"("tier":"A","confidence":0.8,"timestamp":"2026-01-02T14:30:00Z"},"type":"Pattern"})";
// Complete except for "tier", which the parser must insist on.
constexpr std::string_view kPatternWithoutTier =
    R"({"type":"Pattern","data":{"symbol":"XYZ","pattern_type":"wedge","direction":"short",)"
    R"("entry_price":3.5,"confidence":0.5,"timestamp":"2026-01-02T14:30:00Z"}})";

TEST_F(SideFeedTest, PatternFeedHandlesEveryFrameKindOnOneConnection) {
  // The & and the space would split or break the query if the key were added unescaped.
  Consumer consumer(pattern_feed_kind(), server.ws_url(Feed::patterns), "se&cret key");
  // The handshake and then the service's own Status both report the feed up.
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 2));
  EXPECT_TRUE(consumer.flag());
  EXPECT_TRUE(
      logs.contains("INFO", "Pattern WebSocket connected (status: 101 Switching Protocols)"));

  // The key travels as one query value and never reaches the log.
  auto upgrades = server.requests();
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades.back().query_value("api_key"), "se&cret key");
  EXPECT_TRUE(
      logs.contains("INFO", "Connecting to pattern WebSocket: " + server.ws_url(Feed::patterns)));
  for (const auto& entry : logs.entries()) {
    if (entry.source == "pattern") {
      // Looks for "cret" and not the whole key, because that piece stays readable even if the &
      // and the space were logged in escaped form.
      EXPECT_EQ(entry.message.find("cret"), std::string::npos);
    }
  }

  server.send_text(Feed::patterns, std::string(kPatternDataFirst));
  server.send_text(Feed::patterns, std::string(kPatternWithoutTier));
  // A binary frame must cause neither an event nor a parse warning; the exact counts below would
  // show either.
  server.send_binary(Feed::patterns, "\x01\x02");
  server.send_text(Feed::patterns, R"({"type":"Ping"})");
  // A Ping counts with "data" missing as well as null, hence the two pongs awaited below.
  server.send_text(Feed::patterns, R"({"type":"Ping","data":null})");
  server.send_ping(Feed::patterns, "hb");
  // The pings were sent after the patterns on the same connection, so their answers show that the
  // earlier frames have been read before the log is counted.
  ASSERT_TRUE(server.wait_for_app_pongs(Feed::patterns, 2, kWait));
  ASSERT_TRUE(server.wait_for_protocol_pongs(Feed::patterns, 1, kWait));
  EXPECT_TRUE(server.wait_for_frame(
      [](const sim::ClientFrame& f) {
        return f.kind == sim::ClientFrame::Kind::pong && f.payload == "hb";
      },
      kWait));
  EXPECT_TRUE(server.wait_for_frame(
      [](const sim::ClientFrame& f) {
        return f.kind == sim::ClientFrame::Kind::text && f.payload == R"({"type":"Pong"})";
      },
      kWait));

  ASSERT_TRUE(consumer.events.wait_for("new-pattern", 1));
  // Comparing the whole list also proves that the message without a tier emitted nothing. The
  // price 12 comes out as 12.0 and absent optional fields as null.
  EXPECT_EQ(consumer.events.payloads("new-pattern"),
            std::vector<std::string>{
                R"({"symbol":"ABC","pattern_type":"bull_flag","direction":"long",)"
                R"("entry_price":12.0,"stop_loss":null,"target":null,"tier":"A","confidence":0.8,)"
                R"("timestamp":"2026-01-02T14:30:00Z","timeframe":null,"notes":null})"});
  // One warning, for the missing tier; the raw message is logged with it.
  EXPECT_EQ(logs.count("WARN", "Failed to parse pattern message: "), 1u);
  EXPECT_TRUE(logs.contains("WARN", std::string(kPatternWithoutTier)));
  EXPECT_TRUE(logs.contains("DEBUG", "Received pattern: ABC bull_flag"));
  EXPECT_EQ(logs.count("INFO", "Pattern: app-level ping received, sending text pong"), 2u);
  EXPECT_TRUE(logs.contains("INFO", "Pattern: WS ping received, sending WS pong"));

  // The service's own statement moves the flag while the socket stays open.
  server.send_status(Feed::patterns, false);
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 3));
  EXPECT_FALSE(consumer.flag());
  EXPECT_TRUE(logs.contains("DEBUG", "Pattern status: connected=false"));
  server.send_status(Feed::patterns, true);
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 4));
  EXPECT_TRUE(consumer.flag());
  EXPECT_EQ(consumer.events.payloads("pattern-connection-status"),
            (std::vector<std::string>{"true", "true", "false", "true"}));
  // Still the first connection: a Status of false lowers the flag but must not cause a reconnect.
  EXPECT_EQ(server.connections_total(Feed::patterns), 1u);
  EXPECT_EQ(server.clients(Feed::patterns), 1u);
}

TEST_F(SideFeedTest, ServerCloseIsFollowedByOnePauseAndAReconnect) {
  Consumer consumer(pattern_feed_kind(), server.ws_url(Feed::patterns), std::nullopt);
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 2));
  // Without a key the URL is used unchanged.
  EXPECT_FALSE(server.requests().back().query_value("api_key").has_value());

  server.send_close(Feed::patterns, 1000, "bye");
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 3));
  EXPECT_FALSE(consumer.flag());
  EXPECT_TRUE(logs.contains(
      "INFO", R"(Pattern WebSocket closed by server: CloseFrame { code: 1000, reason: "bye" })"));

  // Longer than kWait because the consumer pauses before it tries again.
  ASSERT_TRUE(server.wait_for_connections_total(Feed::patterns, 2, 15s));
  // Five in all: two for the first connection, one for the loss, two for the second connection.
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 5));
  EXPECT_TRUE(consumer.flag());
  EXPECT_EQ(logs.count("INFO", "Reconnecting to pattern WebSocket..."), 1u);
  EXPECT_EQ(consumer.events.payloads("pattern-connection-status"),
            (std::vector<std::string>{"true", "true", "false", "true", "true"}));
}

TEST_F(SideFeedTest, NewConfigurationCutsThePauseShortAndClosesALiveConnection) {
  // The first attempt is refused, which puts the consumer into its pause.
  server.set_http_override("/api/ws/patterns", {.status = 503, .body = "down"});
  Consumer consumer(pattern_feed_kind(), server.ws_url(Feed::patterns), "k1");
  ASSERT_TRUE(logs.wait_for("ERROR", "Failed to connect to pattern WebSocket: "));
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 1));
  EXPECT_FALSE(consumer.flag());

  // During the pause: the new settings are used at once.
  server.clear_http_overrides();
  consumer.reconnect(server.ws_url(Feed::patterns), "k2");
  // One "false" from the refused attempt and two "true" from the new connection.
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 3));
  EXPECT_TRUE(consumer.flag());
  EXPECT_TRUE(
      logs.contains("INFO", "Pattern consumer: reconnect with new config (skipping delay)"));
  // This line belongs to a pause that ends, so its absence shows that the new settings skipped the
  // rest of it.
  EXPECT_EQ(logs.count("INFO", "Reconnecting to pattern WebSocket..."), 0u);
  EXPECT_EQ(server.requests().back().query_value("api_key"), "k2");

  // While connected: Close sent, flag down, then the pause, then the new URL.
  consumer.reconnect(server.ws_url(Feed::patterns), "k3");
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 4));
  EXPECT_FALSE(consumer.flag());
  EXPECT_TRUE(logs.contains("INFO", "Pattern consumer: reconnect requested with new config"));
  EXPECT_TRUE(server.wait_for_frame(
      [](const sim::ClientFrame& f) { return f.kind == sim::ClientFrame::Kind::close; }, kWait));
  // Four events so far and two from the new connection; the 15 s cover the pause.
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 6, 15s));
  EXPECT_TRUE(consumer.flag());
  EXPECT_EQ(logs.count("INFO", "Reconnecting to pattern WebSocket..."), 1u);
  EXPECT_EQ(server.requests().back().query_value("api_key"), "k3");
  EXPECT_EQ(consumer.events.payloads("pattern-connection-status"),
            (std::vector<std::string>{"false", "true", "true", "false", "true", "true"}));
}

// A change of network replaces a live connection at once (no pause: the pause's "Reconnecting"
// line never comes), and cuts a pause after a failure short.
TEST_F(SideFeedTest, NetworkChangeReconnectsAtOnce) {
  Consumer consumer(news_feed_kind(), server.ws_url(Feed::news), "k");
  ASSERT_TRUE(consumer.events.wait_for("news-connection-status", 2));

  network_changes().announce();
  ASSERT_TRUE(server.wait_for_connections_total(Feed::news, 2, kWait));
  // Two, then one for the dropped connection, then two for its replacement.
  ASSERT_TRUE(consumer.events.wait_for("news-connection-status", 5));
  EXPECT_TRUE(consumer.flag());
  EXPECT_EQ(logs.count("INFO", "News consumer: network changed, reconnecting at once"), 1u);
  EXPECT_EQ(logs.count("INFO", "Reconnecting to news WebSocket..."), 0u);
  EXPECT_EQ(consumer.events.payloads("news-connection-status"),
            (std::vector<std::string>{"true", "true", "false", "true", "true"}));

  // Refused on the next attempt, then a change during the 5-second pause.
  server.set_http_override("/api/ws/news", {.status = 503, .body = "down"});
  network_changes().announce();
  // The failure has to be seen before the override is cleared, or the attempt might succeed and
  // there would be no pause to cut.
  ASSERT_TRUE(logs.wait_for("ERROR", "Failed to connect to news WebSocket: "));
  server.clear_http_overrides();
  network_changes().announce();
  // Three seconds is less than the 5-second pause, so waiting the pause out would fail here.
  EXPECT_TRUE(server.wait_for_connections_total(Feed::news, 3, 3s))
      << "the pause after the failure was not cut short";
  // The pause had begun this time, so its line does come, once, even though the pause was cut
  // short.
  EXPECT_EQ(logs.count("INFO", "Reconnecting to news WebSocket..."), 1u);
}

TEST_F(SideFeedTest, ShutdownWhileConnectedSendsCloseAndKeepsTheFlag) {
  Consumer consumer(news_feed_kind(), server.ws_url(Feed::news), std::nullopt);
  ASSERT_TRUE(consumer.events.wait_for("news-connection-status", 2));
  consumer.shutdown();
  // Once the task has ended it can emit nothing more, which makes the event count below final.
  ASSERT_TRUE(consumer.finished(kWait));
  EXPECT_TRUE(logs.contains("INFO", "News consumer shutting down"));
  // The Close carries no code, as WsConnection::close() sends an empty reason.
  EXPECT_TRUE(server.wait_for_frame(
      [](const sim::ClientFrame& f) {
        return f.feed == Feed::news && f.kind == sim::ClientFrame::Kind::close &&
               !f.close_code.has_value();
      },
      kWait));
  // A shutdown is not reported as a loss: the flag stays true and no "false" follows the two
  // "true" events.
  EXPECT_TRUE(consumer.flag());
  EXPECT_EQ(consumer.events.all().size(), 2u);
}

TEST_F(SideFeedTest, ShutdownDuringThePauseEndsWithoutAnotherLineOrEvent) {
  server.set_http_override("/api/ws/news", {.status = 401, .body = "no"});
  Consumer consumer(news_feed_kind(), server.ws_url(Feed::news), std::nullopt);
  ASSERT_TRUE(consumer.events.wait_for("news-connection-status", 1));
  // Counted during the pause, so a line logged on the way out would show as a difference.
  const auto lines = logs.entries().size();
  consumer.shutdown();
  // Two seconds is shorter than the pause, so the shutdown has to interrupt it.
  ASSERT_TRUE(consumer.finished(2s));
  EXPECT_EQ(logs.entries().size(), lines);
  EXPECT_EQ(consumer.events.all().size(), 1u);
}

TEST_F(SideFeedTest, NewsArticlesFlowAndLosingNewsLeavesThePatternFlagAlone) {
  // Two consumers side by side, each with its own flag and events, so that a mix-up between the
  // feeds would show.
  Consumer patterns(pattern_feed_kind(), server.ws_url(Feed::patterns), std::nullopt);
  Consumer news(news_feed_kind(), server.ws_url(Feed::news), std::nullopt);
  ASSERT_TRUE(patterns.events.wait_for("pattern-connection-status", 2));
  ASSERT_TRUE(news.events.wait_for("news-connection-status", 2));

  server.send_text(Feed::news, R"({"type":"Article","data":{"article_id":"n1","source":"wire",)"
                               R"("headline":"Up","timestamp":"2026-01-02T14:30:00Z"}})");
  // Lacks "source", so it must be logged as a parse failure and not emitted.
  server.send_text(Feed::news, R"({"type":"Article","data":{"article_id":"n2",)"
                               R"("headline":"No source","timestamp":"t"}})");
  ASSERT_TRUE(news.events.wait_for("new-news", 1));
  // Missing "symbols" becomes an empty list, while the other absent fields become null.
  EXPECT_EQ(news.events.payloads("new-news"),
            std::vector<std::string>{R"({"article_id":"n1","source":"wire","symbols":[],)"
                                     R"("headline":"Up","summary":null,"url":null,)"
                                     R"("author":null,"timestamp":"2026-01-02T14:30:00Z",)"
                                     R"("created_at":null})"});
  EXPECT_TRUE(logs.contains("DEBUG", "Received news: Up"));
  // Waited for, not just looked up, because the second article may still be unread when the first
  // one's event arrives.
  ASSERT_TRUE(logs.wait_for("WARN", "Failed to parse news message: "));

  // Cuts the connection without a Close frame, which read() reports as Ended and the feed logs as
  // "stream ended".
  server.drop(Feed::news);
  ASSERT_TRUE(news.events.wait_for("news-connection-status", 3));
  EXPECT_TRUE(logs.contains("INFO", "News WebSocket stream ended"));
  EXPECT_FALSE(news.flag());
  EXPECT_TRUE(patterns.flag());
  EXPECT_EQ(patterns.events.payloads("pattern-connection-status"),
            (std::vector<std::string>{"true", "true"}));
  EXPECT_TRUE(patterns.events.payloads("new-news").empty());
}

TEST_F(SideFeedTest, ServerThatNeverAnswersFailsAtTheTimeLimitAndIsRetried) {
  sim::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  // The 1 s limit keeps the test short and takes the hand-built task path in Consumer.
  Consumer consumer(pattern_feed_kind(), silent.url("ws", "/api/ws/patterns"), std::nullopt, 1s);
  ASSERT_TRUE(logs.wait_for("ERROR", "Failed to connect to pattern WebSocket: ", 1, 10s));
  // The text comes from connect(), where 1000 ms is told as 1 s.
  EXPECT_TRUE(logs.contains("ERROR", "no answer within 1 s")) << logs.dump();
  ASSERT_TRUE(consumer.events.wait_for("pattern-connection-status", 1));
  EXPECT_EQ(consumer.events.payloads("pattern-connection-status"),
            std::vector<std::string>{"false"});
  // The usual pause, then a new attempt with its usual line.
  ASSERT_TRUE(logs.wait_for("INFO", "Connecting to pattern WebSocket: ", 2, 15s)) << logs.dump();
  EXPECT_TRUE(logs.contains("INFO", "Reconnecting to pattern WebSocket..."));
}

TEST_F(SideFeedTest, OversizeMessageEndsTheConnectionAndCloseBeforeATcpCutIsTheServersClose) {
  Consumer consumer(news_feed_kind(), server.ws_url(Feed::news), std::nullopt);
  ASSERT_TRUE(consumer.events.wait_for("news-connection-status", 2));

  // One byte over the limit: the connection ends with the feed's error line and is retried.
  server.send_raw(Feed::news, sim::ws_frame(true, 1, std::string(kWsMessageLimit + 1, 'n')));
  ASSERT_TRUE(logs.wait_for("ERROR", "News WebSocket error: ", 1, kWait)) << logs.dump();
  ASSERT_TRUE(server.wait_for_connections_total(Feed::news, 2, 15s));
  ASSERT_TRUE(server.wait_for_clients(Feed::news, 1, kWait));
  // Two for the first connection, one for the loss, and at least the handshake's "true" for the
  // second.
  ASSERT_TRUE(consumer.events.wait_for("news-connection-status", 4));

  // A Close frame with the TCP connection closed right behind it: the Close is what is told.
  server.stop_reading(Feed::news);
  // The bytes 03 f3 are the code in network order: 3 * 256 + 243 = 1011. The length 9 is those two
  // bytes plus the seven of "restart".
  std::string close{"\x03\xf3restart", 9};  // code 1011
  server.send_raw(Feed::news, sim::ws_frame(true, 8, close));
  server.drop(Feed::news);
  // Exercises close_received in read(): the Close must be told even when the answer to it fails on
  // the cut connection.
  ASSERT_TRUE(logs.wait_for(
      "INFO", R"(News WebSocket closed by server: CloseFrame { code: 1011, reason: "restart" })", 1,
      kWait))
      << logs.dump();
  // Still the one error from the oversize message; the cut after the Close must not add a second.
  EXPECT_EQ(logs.count("ERROR", "News WebSocket error: "), 1u) << logs.dump();
  ASSERT_TRUE(server.wait_for_connections_total(Feed::news, 3, 15s));
}

}  // namespace
}  // namespace kestrune
