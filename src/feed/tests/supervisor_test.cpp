/*
 * Runs a live supervisor against simulated feed servers and checks what comes out: events in the
 * sink, the connected flag, log lines and the servers' client counts. Each test waits for a
 * numbered connection status before it acts, because the supervisor works concurrently with the
 * test body. The cases cover event dispatch with drop, recovery and shutdown, the choice between
 * WebSocket and QUIC, and replacement of a running consumer through the reconnect queue.
 */
#include "kestrune/feed/supervisor.hpp"

#include <gtest/gtest.h>

#include "kestrune/model/news_context.hpp"
#include "kestrune/runtime/log.hpp"
#include "net_test_support.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using sim::Feed;

constexpr char kKey[] = "k-9&Z";
const std::string kUp = R"({"connected":true,"protocol":"WebSocket"})";
const std::string kDown = R"({"connected":false})";

using test::start_sim;
using test::Supervisor;

ReconnectConfig ws_config(const sim::Server& server, std::string protocol = "ws") {
  return {server.ws_url(Feed::alerts), std::move(protocol), "quic://127.0.0.1:4433", kKey};
}

TEST(Supervisor, DispatchesEventsAndReportsTheConnection) {
  auto server = start_sim();
  LogCapture log;
  Supervisor s(ws_config(*server));
  ASSERT_TRUE(s.wait_for_status(1)) << log.dump();
  // The client can see itself connected a moment before the service holds it.
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  EXPECT_EQ(s.sink->payloads("connection-status"), std::vector<std::string>{kUp});
  EXPECT_TRUE(s.connected());
  EXPECT_TRUE(log.wait_for("INFO", "Connected via WebSocket", 1, 5s));  // logged after the emit
  EXPECT_TRUE(log.contains("INFO", "Starting WebSocket consumer: " + server->ws_url(Feed::alerts)));

  AlertRow row = test::sample_row("ABC", QualityTier::A);
  server->send_text(Feed::alerts, R"({"type":"Alert","data":)" + to_json(row) + "}");
  NewsContext ctx;
  ctx.symbol = "ABC";
  server->send_text(Feed::alerts, R"({"type":"NewsContext","data":)" + to_json(ctx) + "}");
  // The news context was sent last, so once its event arrives the alert's events are expected in
  // the sink too, and the whole list can be compared without further waits.
  ASSERT_TRUE(s.sink->wait_for("news-context", 1, 10s));
  std::vector<std::string> names;
  for (const auto& e : s.sink->events()) names.push_back(e.name);
  // Two messages give three events after the status, since the one alert raises both new-alert and
  // audio-alert.
  EXPECT_EQ(names, (std::vector<std::string>{"connection-status", "new-alert", "audio-alert",
                                             "news-context"}));
  EXPECT_EQ(test::without_arrival(s.sink->payloads("new-alert").at(0)), to_json(row));
  EXPECT_EQ(s.sink->payloads("news-context").at(0), to_json(ctx));
  EXPECT_EQ(s.stored(), 1u);
  EXPECT_TRUE(s.notify->try_take());

  server->drop(Feed::alerts);
  // Status counts are cumulative: 1 was the first connect, 2 is the drop, and 3 is the automatic
  // reconnect.
  ASSERT_TRUE(s.wait_for_status(2));
  EXPECT_EQ(s.sink->payloads("connection-status").at(1), kDown);
  EXPECT_TRUE(log.wait_for("INFO", "Disconnected from WebSocket", 1, 5s));
  EXPECT_FALSE(s.connected());
  ASSERT_TRUE(s.wait_for_status(3));  // back after the pause
  EXPECT_TRUE(s.connected());

  s.shutdown.send(true);
  ASSERT_TRUE(test::finishes_within(s.task, 5s));
  EXPECT_TRUE(log.contains("INFO", "Consumer shutting down"));
  EXPECT_TRUE(test::wait_for_no_clients(*server, Feed::alerts));
  // Searching for the part before the ampersand catches the key whether it was logged raw as k-9&Z
  // or percent-encoded as k-9%26Z.
  for (const auto& e : log.entries()) EXPECT_EQ(e.message.find("k-9"), std::string::npos);
}

TEST(Supervisor, OnlyExactlyQuicSelectsQuic) {
  auto server = start_sim();
  {
    // The inner scope ends this supervisor before the log capture below starts, so the QUIC log
    // checks concern the second one.
    Supervisor upper(ws_config(*server, "QUIC"));
    ASSERT_TRUE(upper.wait_for_status(1));
    EXPECT_EQ(upper.sink->payloads("connection-status").at(0), kUp);
  }
  LogCapture log;
  // A QUIC URL without a port fails at once, so the QUIC consumer shows itself quickly.
  ReconnectConfig quic_config = ws_config(*server, "quic");
  quic_config.quic_url = "quic://127.0.0.1";
  Supervisor quic(quic_config);
  // The second status proves a retry: each failed attempt reports down, even though no connection
  // was ever up.
  ASSERT_TRUE(quic.wait_for_status(2));
  EXPECT_EQ(quic.sink->payloads("connection-status"), (std::vector<std::string>{kDown, kDown}));
  EXPECT_TRUE(log.contains("INFO", "Starting QUIC alert consumer: quic://127.0.0.1"));
  EXPECT_TRUE(log.contains("ERROR", "QUIC alert error: QUIC URL must include port: 127.0.0.1"));
  EXPECT_TRUE(log.contains("INFO", "Disconnected from QUIC"));
}

TEST(Supervisor, ReconnectRequestsReplaceTheConsumerAtOnce) {
  auto first = start_sim();
  auto second = start_sim();
  auto third = start_sim();
  LogCapture log;
  Supervisor s(ws_config(*first));
  ASSERT_TRUE(s.wait_for_status(1));

  // Two requests in quick succession: the second waits for the slot, each replaces a consumer.
  auto sends = s.rt.spawn([](QueueSender<ReconnectConfig> tx, ReconnectConfig a,
                             ReconnectConfig b) -> boost::asio::awaitable<void> {
    // The queue and configs are coroutine parameters, not lambda captures, because the temporary
    // lambda is gone before the coroutine finishes, while parameters live in its frame.
    co_await tx.send(std::move(a));
    co_await tx.send(std::move(b));
  }(s.reconnect_tx, ws_config(*second), ws_config(*third)));
  ASSERT_TRUE(test::finishes_within(sends, 10s));
  ASSERT_TRUE(third->wait_for_clients(Feed::alerts, 1, 10s));
  EXPECT_TRUE(log.wait_for("INFO", "Reconnect requested, stopping current consumer", 2, 5s));
  EXPECT_TRUE(test::wait_for_no_clients(*first, Feed::alerts));
  EXPECT_TRUE(test::wait_for_no_clients(*second, Feed::alerts));
  // How far the middle consumer gets before it is replaced depends on timing, so every payload is
  // checked instead of an exact list.
  ASSERT_TRUE(s.wait_for_status(2));
  // The flag stayed up through the switch: nothing reported the feed down.
  for (const auto& p : s.sink->payloads("connection-status")) EXPECT_EQ(p, kUp);
  EXPECT_TRUE(s.connected());
}

}  // namespace
}  // namespace kestrune
