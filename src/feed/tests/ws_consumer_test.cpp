/*
 * Runs the WebSocket alert consumer against the simulator server inside the test process and
 * checks three views of it: the events it hands on, the lines it logs and what the server
 * receives. Where a test sends traffic, it first waits for the server to count the client and then
 * for the consumer's first event, since the two ends learn of the connection at different moments.
 * The harness is declared after the server and the log capture, so it is destroyed before them and
 * the consumer does not outlive what it uses. Ends of connections are provoked in turn by a
 * network change, a Close frame, a dropped TCP connection, a refused handshake and a shutdown.
 */
#include "kestrune/feed/ws_consumer.hpp"

#include <gtest/gtest.h>

#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/url_rules.hpp"
#include "net_test_support.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using sim::Feed;
using test::sample_row;

using test::alert_message;
using test::Harness;
using test::start_sim;
// Lower bound for the time between a server's Close and the next connection.
constexpr auto kPause = test::kTestPause;

// A change of network drops the connection (it may be dead on the old network without either
// end knowing) and connects again at once, without the pause between attempts (a minute here).
TEST(WebSocketConsumer, ReconnectsAtOnceWhenTheNetworkChanges) {
  auto server = start_sim();
  LogCapture log;
  test::ConsumerHarness h(
      [url = server->ws_url(Feed::alerts)](QueueSender<AlertEvent> tx, WatchReceiver<bool> stop) {
        // Built by hand to set a pause of one minute: the 10 s waits below would run out if the
        // consumer took the ordinary pause.
        return test::run_consumer(
            WebSocketConsumer(url, std::move(tx), std::move(stop), std::chrono::minutes(1)));
      },
      0ms);
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  ASSERT_TRUE(h.wait_for_events(1));
  // Announced after the first event is in, so that there is a live connection to drop and
  // events[0] is its Connected.
  network_changes().announce();
  ASSERT_TRUE(h.wait_for_events(3)) << log.dump();
  // The third event is the client's view of the new connection; this waits for the server's, so
  // that the text sent next has a receiver.
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  server->send_text(Feed::alerts, alert_message(sample_row("AFTER")));
  ASSERT_TRUE(h.wait_for_events(4)) << log.dump();
  const auto events = h.seen();
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[0]));
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(events[1]));
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[2]));
  ASSERT_TRUE(std::holds_alternative<AlertRow>(events[3]));
  EXPECT_EQ(std::get<AlertRow>(events[3]).symbol, "AFTER");
  EXPECT_EQ(log.count("INFO", "Network changed, reconnecting WebSocket at once"), 1u);
  // The empty text matches any message: a change of network must not be logged as an error at all.
  EXPECT_FALSE(log.contains("ERROR", "")) << log.dump();
}

TEST(WebSocketConsumer, TurnsMessagesIntoEventsAndAnswersPings) {
  auto server = start_sim();
  LogCapture log;
  // The key holds an '&', which would end the query value early if it went into the URL unescaped.
  Harness h(build_ws_url_with_auth(server->ws_url(Feed::alerts), "s3cr&t"));
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  ASSERT_TRUE(h.wait_for_events(1));

  AlertRow row = sample_row("EXTRA");
  std::string extra = to_json(row);
  // Position 1 is just behind the opening brace, so the unknown key comes first in the row; the
  // row must still be accepted.
  extra.insert(1, R"("not_a_row_key":1,)");
  std::string no_reasoning = to_json(sample_row("NOREASON"));
  const std::string reasoning = R"("reasoning":["volume"],)";
  // Without this check a changed JSON layout would make find return npos, and the erase below
  // would throw instead of failing with a clear message.
  ASSERT_NE(no_reasoning.find(reasoning), std::string::npos);
  no_reasoning.erase(no_reasoning.find(reasoning), reasoning.size());
  NewsContext ctx;
  ctx.symbol = "NEWS";

  // The order here is the order of the expected events. Two messages put "data" before "type" or
  // leave it out, and one spells the type "alert" in lower case, which must not pass for "Alert".
  for (const std::string& text :
       {std::string(R"({"type":"Ping"})"), std::string(R"({"type":"Ping","data":null})"),
        std::string(R"({"data":{"connected":true},"type":"Status"})"),
        std::string(R"({"type":"Status","data":{}})"), R"({"type":"Alert","data":)" + extra + "}",
        R"({"type":"Alert","data":)" + no_reasoning + "}",
        R"({"type":"alert","data":)" + to_json(row) + "}", std::string("not json"),
        R"({"type":"NewsContext","data":)" + to_json(ctx) + "}",
        std::string(R"({"type":"Status","data":{"connected":false}})")}) {
    server->send_text(Feed::alerts, text);
  }
  server->send_binary(Feed::alerts, "\x01\x02");
  server->send_ping(Feed::alerts, "pp");
  // A marker: messages on one connection are handled in order, so once LAST has arrived everything
  // before it has been dealt with and the exact count of six means something.
  server->send_text(Feed::alerts, alert_message(sample_row("LAST")));

  ASSERT_TRUE(h.wait_for_events(6)) << log.dump();
  // The pongs travel the other way, so the arrival of LAST does not show that the server has them
  // yet.
  ASSERT_TRUE(server->wait_for_app_pongs(Feed::alerts, 2, 5s));
  ASSERT_TRUE(server->wait_for_protocol_pongs(Feed::alerts, 1, 5s));
  auto events = h.seen();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[0]));  // the connection
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[1]));  // the scripted Status true
  ASSERT_TRUE(std::holds_alternative<AlertRow>(events[2]));
  EXPECT_EQ(std::get<AlertRow>(events[2]).symbol, "EXTRA");
  ASSERT_TRUE(std::holds_alternative<NewsContext>(events[3]));
  EXPECT_EQ(std::get<NewsContext>(events[3]), ctx);
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(events[4]));
  ASSERT_TRUE(std::holds_alternative<AlertRow>(events[5]));
  EXPECT_EQ(std::get<AlertRow>(events[5]).symbol, "LAST");

  // The four are the Status without "connected", the alert without "reasoning", the lower-case
  // "alert" and the text that is not JSON. None of them costs the connection.
  EXPECT_EQ(log.count("WARN", "Failed to parse WebSocket message: "), 4u) << log.dump();
  EXPECT_TRUE(log.contains("WARN", " - not json"));
  EXPECT_EQ(log.count("INFO", "Received app-level ping, sending text pong"), 2u);
  EXPECT_TRUE(log.contains("INFO", "Received WS ping, sending WS pong"));
  EXPECT_TRUE(log.contains("DEBUG", "Received binary message (ignored)"));
  EXPECT_TRUE(log.contains("DEBUG", "Received NewsContext for NEWS"));
  EXPECT_TRUE(log.contains("DEBUG", "Received status: connected=true"));
  EXPECT_TRUE(log.contains(
      "INFO", "WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"))
      << log.dump();
  EXPECT_TRUE(log.contains(
      "INFO", "Connecting to WebSocket: " + server->ws_url(Feed::alerts) + "?api_key=********"));
  // Looks for the part of the key before the '&', which reads the same whether the key is escaped
  // or not.
  for (const auto& e : log.entries()) EXPECT_EQ(e.message.find("s3cr"), std::string::npos);

  // The text pong is exactly the 15-character object; the protocol pong echoes the payload.
  bool pong_ok = false, ping_echo = false;
  // Both flags start false, so a kind of pong that did not come fails the test as well as one with
  // the wrong content.
  for (const auto& f : server->client_frames()) {
    if (f.kind == sim::ClientFrame::Kind::text) pong_ok = f.payload == R"({"type":"Pong"})";
    if (f.kind == sim::ClientFrame::Kind::pong) ping_echo = f.payload == "pp";
  }
  EXPECT_TRUE(pong_ok);
  EXPECT_TRUE(ping_echo);
}

TEST(WebSocketConsumer, ServerCloseAndDropAreReconnectedAfterThePause) {
  auto server = start_sim();
  LogCapture log;
  Harness h(server->ws_url(Feed::alerts));
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  ASSERT_TRUE(h.wait_for_events(1));

  // Taken before the Close is sent: a later reading could make the measured gap shorter than the
  // pause.
  const auto closed_at = std::chrono::steady_clock::now();
  server->send_close(Feed::alerts, 1001, "going away");
  // This total counts up over the server's life: 1 for the first connection, 2 after the Close, 3
  // after the drop below.
  ASSERT_TRUE(server->wait_for_connections_total(Feed::alerts, 2, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, kPause);
  EXPECT_TRUE(log.contains("INFO", "Alert WS: received Close frame from server: code 1001"));
  EXPECT_TRUE(log.contains("ERROR", "WebSocket error: Connection closed by server"));
  EXPECT_TRUE(log.contains("INFO", "Reconnecting to WebSocket..."));
  ASSERT_TRUE(h.wait_for_events(3));
  auto events = h.seen();
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(events[1]));
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[2]));

  // The TCP connection ends without a Close frame this time, which has an error text of its own.
  server->drop(Feed::alerts);
  ASSERT_TRUE(server->wait_for_connections_total(Feed::alerts, 3, 10s));
  EXPECT_TRUE(log.contains("ERROR", "WebSocket error: WebSocket stream ended")) << log.dump();
  EXPECT_EQ(log.count("", "Shutdown"), 0u);
}

TEST(WebSocketConsumer, ShutdownWhileConnectedSendsACloseFrame) {
  auto server = start_sim();
  LogCapture log;
  Harness h(server->ws_url(Feed::alerts));
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  ASSERT_TRUE(h.wait_for_events(1));  // connected on the client's side too
  h.shutdown.send(true);
  // Checked before get(), which would block the test run for good if the consumer did not stop.
  ASSERT_TRUE(test::finishes_within(h.run, 10s));
  EXPECT_TRUE(h.run.get().has_value());
  EXPECT_TRUE(server->wait_for_frame(
      [](const sim::ClientFrame& f) { return f.kind == sim::ClientFrame::Kind::close; }, 5s));
  EXPECT_TRUE(log.contains("INFO", "Shutdown signal received, closing WebSocket"));
  // Still one connection: the closing that a shutdown causes is not followed by a reconnect.
  EXPECT_EQ(server->connections_total(Feed::alerts), 1u);
}

TEST(WebSocketConsumer, RefusedHandshakeRetriesAndShutdownDuringThePauseEndsAtOnce) {
  sim::ServerOptions options;
  options.require_key = "right";
  auto server = start_sim(options);
  LogCapture log;
  Harness h(build_ws_url_with_auth(server->ws_url(Feed::alerts), "wrong"));
  // The second error line proves a retry, and leaves the consumer at the start of its pause when
  // the shutdown comes.
  ASSERT_TRUE(log.wait_for("ERROR", "WebSocket error: ", 2, 10s)) << log.dump();
  ASSERT_TRUE(h.wait_for_events(2));
  // A refused handshake reports Disconnected for each attempt, even though no Connected came
  // before it.
  for (const auto& e : h.seen()) EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(e));
  h.shutdown.send(true);
  ASSERT_TRUE(test::finishes_within(h.run, 2s));
  EXPECT_FALSE(log.contains("INFO", "Shutdown requested, stopping WebSocket consumer"));
  EXPECT_FALSE(log.contains("INFO", "WebSocket connected"));
}

TEST(WebSocketConsumer, HostHeaderOfAnIpv6LiteralKeepsItsBrackets) {
  sim::ServerOptions options;
  options.host = "::1";
  options.status_on_join = false;
  sim::Server server(options);
  auto port = server.start();
  // The server is started by hand here because a machine without IPv6 should skip the test, not
  // fail it.
  if (!port) GTEST_SKIP() << "no IPv6 loopback on this machine: " << port.error();
  const std::string authority = "[::1]:" + std::to_string(*port);
  Harness h("ws://" + authority + "/api/ws/alerts");
  ASSERT_TRUE(server.wait_for_clients(Feed::alerts, 1, 10s));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Without the brackets the colons of the address could not be told from the one before the port.
  EXPECT_EQ(requests.back().header("Host"), authority);
}

TEST(WebSocketConsumer, SlowIntakeBackPressuresWithoutLosingAlerts) {
  auto server = start_sim();
  Harness h(server->ws_url(Feed::alerts), 30ms);
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  ASSERT_TRUE(h.wait_for_events(1));
  constexpr int kAlerts = 10000;
  AlertRow row = sample_row("X");
  for (int i = 0; i < kAlerts; ++i) {
    // The number in the symbol makes a lost, repeated or reordered alert show up at its index.
    row.symbol = "S" + std::to_string(i);
    server->send_text(Feed::alerts, alert_message(row));
  }
  // One more than the alerts, for the Connected at index 0: S0 is at index 1 and S9999 at index
  // 10000.
  ASSERT_TRUE(h.wait_for_events(kAlerts + 1, 60s));
  auto events = h.seen();
  for (int i = 0; i < kAlerts; ++i) {
    ASSERT_EQ(std::get<AlertRow>(events[static_cast<std::size_t>(i) + 1]).symbol,
              "S" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kestrune
