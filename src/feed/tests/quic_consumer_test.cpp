#include "kestrune/feed/quic_consumer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <iostream>

#include "kestrune/feed/quic_protocol.hpp"
#include "kestrune/runtime/log.hpp"
#include "net_test_support.hpp"
#include "udp_relay.hpp"

// The QUIC consumer against the simulator's QUIC endpoint on loopback, with a throw-away CA
// trusted through SSL_CERT_FILE (set before any runtime thread starts).

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using sim::Feed;
using test::kTestPause;

constexpr char kKey[] = "quic-k3y";

std::string framed(std::string_view body, std::uint32_t length) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(length >> shift));
  out.append(body);
  return out;
}
std::string framed(std::string_view body) {
  return framed(body, static_cast<std::uint32_t>(body.size()));
}

inline boost::asio::awaitable<std::expected<void, std::string>> run_quic(QuicConsumer c) {
  co_return co_await c.run();
}

// The QUIC consumer under test.
struct QuicHarness : test::ConsumerHarness {
  QuicHarness(std::string url, std::optional<std::string> key)
      : ConsumerHarness(
            [&](QueueSender<AlertEvent> tx, WatchReceiver<bool> stop) {
              return run_quic(QuicConsumer(std::move(url), std::move(key), std::move(tx),
                                           std::move(stop), kTestPause));
            },
            0ms) {}
};

// One whose pause between attempts (a minute) is longer than any test waits.
struct ConsumerLongPause : test::ConsumerHarness {
  explicit ConsumerLongPause(std::string url)
      : ConsumerHarness(
            [&](QueueSender<AlertEvent> tx, WatchReceiver<bool> stop) {
              return run_quic(QuicConsumer(std::move(url), kKey, std::move(tx), std::move(stop),
                                           std::chrono::minutes(1)));
            },
            0ms) {}
};

// The client is on the simulator's feed and has reported its first event (the Status).
::testing::AssertionResult on_feed(sim::Server& server, test::ConsumerHarness& h, LogCapture& log,
                                   std::chrono::seconds limit = 10s) {
  if (!server.wait_for_quic_clients(1, limit)) {
    return ::testing::AssertionFailure() << "no QUIC client on the feed\n" << log.dump();
  }
  if (!h.wait_for_events(1, limit)) return ::testing::AssertionFailure() << "no first event";
  return ::testing::AssertionSuccess();
}

class QuicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = test::make_test_certificates();
    if (!certs_) return;
    // A second server certificate of the same CA that also names the loopback addresses.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd '" + certs_->string() + "' && openssl req " + key +
        " -keyout server_ip.key -out server_ip.csr -subj /CN=localhost && printf "
        "'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1' > san_ip.ext && openssl x509 -req "
        "-in server_ip.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server_ip.pem -days 2 "
        "-extfile san_ip.ext";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) certs_.reset();
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    if (certs_) std::filesystem::remove_all(*certs_);
  }

  void SetUp() override {
    ASSERT_TRUE(certs_.has_value()) << "openssl could not make the test certificates";
    trust("ca.pem");
  }

  static void trust(const char* ca_file) {
    ::setenv("SSL_CERT_FILE", (*certs_ / ca_file).c_str(), 1);
  }

  // The simulator with its QUIC endpoint; `ip_names`: the certificate also names 127.0.0.1/::1.
  std::unique_ptr<sim::Server> start(sim::ServerOptions options = {}, bool ip_names = true) {
    options.quic_port = 0;
    const std::string base = ip_names ? "server_ip" : "server";
    options.tls_cert_file = (*certs_ / (base + ".pem")).string();
    options.tls_key_file = (*certs_ / (base + ".key")).string();
    auto server = test::start_sim(options);
    EXPECT_NE(server->quic_port(), 0);
    return server;
  }
  static std::string url(std::string_view host, std::uint16_t port) {
    return "quic://" + std::string(host) + ":" + std::to_string(port);
  }

  static inline std::optional<std::filesystem::path> certs_;
};

// The whole life of a connection: handshake, auth with the key, Status, alerts, a news context,
// one Ping answered by one pong line, and a clean close for shutdown.
TEST_F(QuicTest, ConnectsAuthenticatesDeliversAndClosesOnShutdown) {
  sim::ServerOptions options;
  options.require_key = kKey;
  auto server = start(options);
  LogCapture log;
  QuicHarness h(server->quic_url(), kKey);
  ASSERT_TRUE(on_feed(*server, h, log));
  EXPECT_EQ(server->quic_auth_lines(),
            std::vector<std::string>{R"({"action":"auth","api_key":"quic-k3y"})"});

  AlertRow row = test::sample_row("QUIC1");
  server->send_text(Feed::alerts, test::alert_message(row));
  server->send_app_ping(Feed::alerts);
  server->send_status(Feed::alerts, false);
  server->send_alerts(1, server->movers().at(0));
  ASSERT_TRUE(h.wait_for_events(4)) << log.dump();
  ASSERT_TRUE(server->wait_for_quic_pongs(1, 5s));

  auto events = h.seen();
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[0]));
  ASSERT_TRUE(std::holds_alternative<AlertRow>(events[1]));
  EXPECT_EQ(std::get<AlertRow>(events[1]), row);
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(events[2]));
  EXPECT_EQ(server->quic_pongs(), 1u);
  EXPECT_TRUE(log.contains(
      "INFO", "QUIC alerts: connected to 127.0.0.1:" + std::to_string(server->quic_port())));
  EXPECT_TRUE(log.contains("INFO", "QUIC alerts: authenticated"));
  EXPECT_TRUE(log.contains("DEBUG", "QUIC alert: status connected=false"));

  h.shutdown.send(true);
  ASSERT_TRUE(test::finishes_within(h.run, 10s));
  EXPECT_TRUE(h.run.get().has_value());
  ASSERT_TRUE(server->wait_for_quic_closes(1, 5s));
  EXPECT_EQ(server->quic_closes().at(0), "0 shutdown");
  EXPECT_TRUE(log.contains("INFO", "QUIC alerts: shutdown signal"));
  EXPECT_FALSE(log.contains("ERROR", ""));
  for (const auto& e : log.entries()) EXPECT_EQ(e.message.find(kKey), std::string::npos);
}

// One stream per alert: the stream credit the client gives at the start (1,000) must be renewed
// as streams end, or the feed stalls after the first thousand alerts.
TEST_F(QuicTest, DeliversMoreAlertsThanTheInitialStreamCredit) {
  auto server = start();
  LogCapture log;
  QuicHarness h(server->quic_url(), kKey);
  ASSERT_TRUE(h.wait_for_events(1)) << log.dump();
  ASSERT_TRUE(server->wait_for_quic_clients(1, 10s));
  constexpr std::size_t kAlerts = 2500;
  for (std::size_t sent = 0; sent < kAlerts; sent += 250) {
    server->send_alerts(250);
    ASSERT_TRUE(h.wait_for_events(1 + sent + 250, 20s))
        << (h.seen().size() - 1) << " of " << sent + 250 << " alerts arrived";
  }
  EXPECT_FALSE(log.contains("ERROR", ""));
}

// Whichever way a server stream ends, the library releases it and the client gives back exactly
// one stream of credit: the server sees the client's initial 1,000 again once all have ended,
// and never more. Enough of each kind to run through the initial credit.
TEST_F(QuicTest, EveryEndedStreamGivesBackOneStreamOfCredit) {
  auto server = start();
  LogCapture log;
  QuicHarness h(server->quic_url(), kKey);
  ASSERT_TRUE(on_feed(*server, h, log));
  const std::string up = R"({"type":"Status","data":{"connected":true}})";
  struct Case {
    const char* what;
    std::string bytes;
    sim::QuicStreamEnd end;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"reset before any data", "", sim::QuicStreamEnd::reset, false},
      {"reset after its message", framed(up), sim::QuicStreamEnd::reset, true},
      {"reset inside its message", framed(up).substr(0, 10), sim::QuicStreamEnd::reset, false},
      {"FIN in a later packet", framed(up), sim::QuicStreamEnd::fin_later, true},
      {"two messages, stopped by the client", framed(up) + framed(up), sim::QuicStreamEnd::fin,
       true},
      {"FIN with its message", framed(up), sim::QuicStreamEnd::fin, true},
  };
  constexpr std::size_t kEach = 400;
  std::size_t expected = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < kEach; ++i) server->send_quic_stream(c.bytes, c.end);
    if (c.delivered) expected += kEach;
    server->send_text(Feed::alerts, up);  // marks the end of the batch
    ++expected;
    ASSERT_TRUE(h.wait_for_events(expected, 20s))
        << (h.seen().size()) << " of " << expected << " events\n"
        << log.dump();
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::optional<sim::QuicStreamCredit> credit;
    while ((credit = server->quic_stream_credit()) && credit->now != 1000 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(credit);
    EXPECT_EQ(credit->now, 1000u);
    EXPECT_EQ(credit->most, 1000u);
  }
  EXPECT_EQ(h.seen().size(), expected);
  EXPECT_FALSE(log.contains("ERROR", ""));
}

// A first stream that stalls one byte short holds up the ones behind it (they are handled in
// order), but the client keeps only so much of them and the server is made to wait: large
// messages get a small window until their turn, and small ones run out of stream credit. Once the
// first stream ends, everything arrives, in order.
TEST_F(QuicTest, AStalledFirstStreamHoldsBackABoundedAmount) {
  auto server = start();
  LogCapture log;
  QuicHarness h(server->quic_url(), kKey);
  ASSERT_TRUE(on_feed(*server, h, log));
  auto padded = [](const std::string& symbol, std::size_t size) {
    std::string text = test::alert_message(test::sample_row(symbol));
    text.resize(std::max(size, text.size()), ' ');
    return framed(text);
  };
  std::vector<std::string> symbols = {"FIRST"};
  server->send_quic_stream(padded("FIRST", 900'000), sim::QuicStreamEnd::held);
  for (int i = 0; i < 8; ++i) {  // 7.2 MB
    symbols.push_back("BIG" + std::to_string(i));
    server->send_quic_stream(padded(symbols.back(), 900'000), sim::QuicStreamEnd::fin);
  }
  for (int i = 0; i < 1200; ++i) {  // more than the stream credit
    symbols.push_back("S" + std::to_string(i));
    server->send_quic_stream(padded(symbols.back(), 0), sim::QuicStreamEnd::fin);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!server->quic_flow_blocked() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(server->quic_flow_blocked()) << "the client took everything behind the stall";
  EXPECT_EQ(h.seen().size(), 1u);

  server->release_quic_streams();
  ASSERT_TRUE(h.wait_for_events(1 + symbols.size(), 30s))
      << h.seen().size() << " of " << 1 + symbols.size() << " events\n"
      << log.dump();
  const auto events = h.seen();
  ASSERT_EQ(events.size(), 1 + symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<AlertRow>(events[1 + i]));
    ASSERT_EQ(std::get<AlertRow>(events[1 + i]).symbol, symbols[i]);
  }
  EXPECT_FALSE(log.contains("ERROR", ""));
}

// Through a relay that drops 2 % of the datagrams each way and delays the rest by 20 ms: every
// alert arrives once and in order, and every Ping is answered (a lost pong is sent again).
TEST_F(QuicTest, UnderLossAndDelayEveryAlertArrivesOnce) {
  auto server = start();
  const test::UdpRelay::Way way{0.02, 20ms};
  test::UdpRelay relay({.server_port = server->quic_port(), .to_server = way, .to_client = way});
  LogCapture log;
  QuicHarness h(url("127.0.0.1", relay.port()), kKey);
  ASSERT_TRUE(on_feed(*server, h, log, 20s));
  constexpr int kAlerts = 1000;
  constexpr int kPings = 20;
  for (int i = 0; i < kAlerts; ++i) {
    server->send_text(Feed::alerts, test::alert_message(test::sample_row("L" + std::to_string(i))));
    if (i % (kAlerts / kPings) == 0) server->send_app_ping(Feed::alerts);
  }
  ASSERT_TRUE(h.wait_for_events(1 + kAlerts, 60s))
      << (h.seen().size() - 1) << " of " << kAlerts << " alerts\n"
      << log.dump();
  ASSERT_TRUE(server->wait_for_quic_pongs(kPings, 20s)) << server->quic_pongs() << " pongs";
  const auto events = h.seen();
  ASSERT_EQ(events.size(), 1u + kAlerts);
  for (int i = 0; i < kAlerts; ++i) {
    ASSERT_TRUE(std::holds_alternative<AlertRow>(events[1 + i]));
    ASSERT_EQ(std::get<AlertRow>(events[1 + i]).symbol, "L" + std::to_string(i));
  }
  EXPECT_EQ(server->quic_pongs(), static_cast<std::size_t>(kPings));
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_EQ(server->quic_handshakes(), 1u);  // no reconnect
  EXPECT_FALSE(log.contains("ERROR", ""));
}

// Pongs lost on the way out are sent again while a burst is still coming in: the client's
// timers (loss detection, probes) are served even though there is always a datagram to read.
// The relay drops a third of what the client sends; the pings come early in a long burst, so
// only the timer can resend the last lost pongs before the burst is over.
TEST_F(QuicTest, LostPongsAreSentAgainDuringABurst) {
  auto server = start();
  test::UdpRelay relay({.server_port = server->quic_port(),
                        .to_server = {0.33, 2ms},
                        .to_client = {0.0, 2ms},
                        .seed = 7});
  LogCapture log;
  QuicHarness h(url("127.0.0.1", relay.port()), kKey);
  ASSERT_TRUE(on_feed(*server, h, log, 20s));
  constexpr std::size_t kPings = 8;
  constexpr std::size_t kAlerts = 30'000;
  for (std::size_t i = 0; i < kPings; ++i) {
    server->send_alerts(10);
    server->send_app_ping(Feed::alerts);
  }
  server->send_alerts(kAlerts - 10 * kPings);
  // Still well inside the burst: two thirds of it have not arrived yet.
  ASSERT_TRUE(h.wait_for_events(1 + kAlerts / 3, 60s)) << log.dump();
  const std::size_t pongs_inside = server->quic_pongs();
  const std::size_t arrived = h.seen().size() - 1;
  ASSERT_TRUE(h.wait_for_events(1 + kAlerts, 60s)) << log.dump();
  EXPECT_LT(arrived, kAlerts);
  EXPECT_EQ(pongs_inside, kPings) << "by alert " << arrived << " of " << kAlerts;
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_EQ(server->quic_handshakes(), 1u);
}

// A change of network in the middle of a stream of alerts moves the connection to a new local
// socket, first on a new port, then on another address: every alert arrives once and in order,
// a Ping is still answered, and there is no second handshake.
TEST_F(QuicTest, MovesToANewNetworkWithoutAGap) {
  auto server = start();
  LogCapture log;
  QuicHarness h(server->quic_url(), kKey);
  ASSERT_TRUE(on_feed(*server, h, log));
  constexpr int kBatch = 400;
  int sent = 0;
  auto send_batch = [&] {
    for (int i = 0; i < kBatch; ++i, ++sent) {
      server->send_text(Feed::alerts,
                        test::alert_message(test::sample_row("M" + std::to_string(sent))));
    }
  };
  struct Move {
    std::optional<boost::asio::ip::address> local;
    std::string runs_from;
  };
  const std::vector<Move> moves = {{std::nullopt, "127.0.0.1:"},
                                   {boost::asio::ip::make_address("127.0.0.2"), "127.0.0.2:"}};
  send_batch();
  for (const Move& move : moves) {
    SCOPED_TRACE(move.runs_from);
    const std::size_t before = log.count("INFO", "QUIC alerts: the connection now runs from ");
    send_batch();  // in flight while the client moves
    network_changes().announce(move.local);
    send_batch();
    ASSERT_TRUE(
        log.wait_for("INFO", "QUIC alerts: the connection now runs from " + move.runs_from, 1, 20s))
        << log.dump();
    EXPECT_EQ(log.count("INFO", "QUIC alerts: the connection now runs from "), before + 1);
  }
  send_batch();
  server->send_app_ping(Feed::alerts);
  ASSERT_TRUE(h.wait_for_events(1 + static_cast<std::size_t>(sent), 30s))
      << (h.seen().size() - 1) << " of " << sent << " alerts\n"
      << log.dump();
  ASSERT_TRUE(server->wait_for_quic_pongs(1, 10s));
  const auto events = h.seen();
  ASSERT_EQ(events.size(), 1u + sent);
  for (int i = 0; i < sent; ++i) {
    ASSERT_TRUE(std::holds_alternative<AlertRow>(events[1 + i]));
    ASSERT_EQ(std::get<AlertRow>(events[1 + i]).symbol, "M" + std::to_string(i));
  }
  EXPECT_EQ(log.count("INFO", "QUIC alerts: network changed, moving the connection"), 2u);
  EXPECT_EQ(server->quic_handshakes(), 1u);
  EXPECT_FALSE(log.contains("INFO", "Reconnecting to QUIC alerts"));
  EXPECT_FALSE(log.contains("WARN", "")) << log.dump();
  EXPECT_FALSE(log.contains("ERROR", "")) << log.dump();
}

// A new network that never reaches the server: the path is not validated, the connection goes
// back to the old socket and keeps its alerts, with no reconnect. When the old network is gone
// too, the feed connects again at once.
TEST_F(QuicTest, AMoveToANetworkThatDoesNotAnswerGoesBackToTheOldOne) {
  auto server = start();
  test::UdpRelay relay({.server_port = server->quic_port()});
  LogCapture log;
  QuicHarness h(url("127.0.0.1", relay.port()), kKey);
  ASSERT_TRUE(on_feed(*server, h, log));
  constexpr int kAlerts = 600;
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      server->send_text(Feed::alerts, test::alert_message(test::sample_row("F" + std::to_string(i))));
    }
  };
  send(0, kAlerts / 3);
  relay.refuse_new_clients();
  network_changes().announce();
  send(kAlerts / 3, 2 * kAlerts / 3);
  ASSERT_TRUE(log.wait_for("WARN", "did not answer; the connection goes back to the old one", 1,
                           30s))
      << log.dump();
  ASSERT_TRUE(log.wait_for("INFO", "QUIC alerts: the connection now runs from ", 1, 30s))
      << log.dump();
  send(2 * kAlerts / 3, kAlerts);
  server->send_app_ping(Feed::alerts);
  ASSERT_TRUE(h.wait_for_events(1 + kAlerts, 30s))
      << (h.seen().size() - 1) << " of " << kAlerts << " alerts\n"
      << log.dump();
  ASSERT_TRUE(server->wait_for_quic_pongs(1, 10s));
  const auto events = h.seen();
  ASSERT_EQ(events.size(), 1u + kAlerts);
  for (int i = 0; i < kAlerts; ++i) {
    ASSERT_TRUE(std::holds_alternative<AlertRow>(events[1 + i]));
    ASSERT_EQ(std::get<AlertRow>(events[1 + i]).symbol, "F" + std::to_string(i));
  }
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_EQ(server->quic_handshakes(), 1u);
  EXPECT_FALSE(log.contains("INFO", "Reconnecting to QUIC alerts"));
  EXPECT_FALSE(log.contains("ERROR", "")) << log.dump();

  // Now every new client address is refused and the old one is cut off too: nothing answers.
  relay.cut_off_known_clients();
  network_changes().announce();
  ASSERT_TRUE(log.wait_for("WARN", "QUIC alerts: no network path answers", 1, 60s))
      << log.dump();
  EXPECT_TRUE(log.wait_for("INFO", "Reconnecting to QUIC alerts...", 1, 10s)) << log.dump();
}

// A change while the handshake is under way starts a new attempt on the new network at once,
// not after the pause.
TEST_F(QuicTest, ANetworkChangeDuringTheHandshakeStartsAgainAtOnce) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  LogCapture log;
  ConsumerLongPause h(url("127.0.0.1", silent.local_endpoint().port()));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (silent.available() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(silent.available(), 0u) << "no Initial sent";
  network_changes().announce();
  ASSERT_TRUE(log.wait_for("INFO", "Reconnecting to QUIC alerts...", 1, 10s)) << log.dump();
  EXPECT_TRUE(log.contains("INFO", "QUIC alerts: the network changed while connecting"));
  EXPECT_FALSE(log.contains("ERROR", "")) << log.dump();
  ASSERT_TRUE(h.wait_for_events(1));
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(h.seen().at(0)));
}

// IP literals are used as they are, and are the name checked against the certificate; a name
// goes through the resolver.
TEST_F(QuicTest, LiteralsAndNames) {
  for (std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    sim::ServerOptions options;
    if (host == "[::1]") {
      boost::asio::io_context io;
      boost::asio::ip::udp::socket probe(io);
      boost::system::error_code ec;
      probe.open(boost::asio::ip::udp::v6(), ec);
      if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
      if (ec) {
        std::cout << "[ NOTE ] [::1] not tried: no IPv6 loopback here (" << ec.message() << ")\n";
        continue;
      }
      options.host = "::1";
    }
    auto server = start(options);
    LogCapture log;
    QuicHarness h(url(host, server->quic_port()), std::nullopt);
    ASSERT_TRUE(h.wait_for_events(1)) << log.dump();
    EXPECT_TRUE(std::holds_alternative<AlertConnected>(h.seen().at(0))) << log.dump();
    // No key set: the auth line carries the empty string.
    EXPECT_EQ(server->quic_auth_lines(),
              std::vector<std::string>{R"({"action":"auth","api_key":""})"});
  }
}

// Bad URLs fail before any packet, every attempt, one pause apart.
TEST_F(QuicTest, BadUrlsFailEveryAttempt) {
  struct Case {
    std::string url;
    std::string error;
  };
  for (const Case& c : {Case{"quic://localhost", "QUIC URL must include port: localhost"},
                        Case{"quic://localhost:70000", "Invalid port '70000': "},
                        Case{"wss://localhost:4433", "QUIC URL must start with quic://"},
                        Case{"quic://no-such-host.invalid:4433",
                             "DNS resolution failed for 'no-such-host.invalid': "}}) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    QuicHarness h(c.url, kKey);
    ASSERT_TRUE(log.wait_for("ERROR", "QUIC alert error: " + c.error, 2, 10s)) << log.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - started, kTestPause);
    EXPECT_TRUE(log.contains("INFO", "Reconnecting to QUIC alerts..."));
    ASSERT_TRUE(h.wait_for_events(2));
    for (const auto& e : h.seen()) EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(e));
  }
}

// The answer line: what is accepted, what is refused, and the 4096-byte bound.
TEST_F(QuicTest, AuthAnswers) {
  auto server = start();
  const std::string big_ok = R"({"status":"ok","pad":")" + std::string(4096 - 24, 'x') + "\"}";
  ASSERT_EQ(big_ok.size(), 4096u);
  struct Case {
    std::string reply;
    std::optional<std::string> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"{\"status\":\"ok\"}\n", std::nullopt},
      {"\"ok\"\n", std::nullopt},
      {big_ok + "\n", std::nullopt},
      {"ok\n", "QUIC auth failed: ok"},
      {"{\"status\":\"error\"}\n", "QUIC auth failed: {\"status\":\"error\"}"},
      {std::string(4097, 'a'), "Response too large"},
      {"\xff\"ok\"\n", "QUIC auth answer is not UTF-8: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    server->set_quic_auth_reply(c.reply);
    LogCapture log;
    QuicHarness h(server->quic_url(), kKey);
    ASSERT_TRUE(h.wait_for_events(1)) << log.dump();
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<AlertConnected>(h.seen().at(0))) << log.dump();
      EXPECT_TRUE(log.contains("INFO", "QUIC alerts: authenticated"));
    } else {
      EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(h.seen().at(0)));
      EXPECT_TRUE(log.contains("ERROR", "QUIC alert error: " + *c.error)) << log.dump();
      EXPECT_FALSE(log.contains("INFO", "QUIC alerts: authenticated"));
    }
  }
}

TEST_F(QuicTest, WrongKeyIsRefusedEveryAttempt) {
  sim::ServerOptions options;
  options.require_key = kKey;
  auto server = start(options);
  LogCapture log;
  QuicHarness h(server->quic_url(), std::string("wrong"));
  ASSERT_TRUE(
      log.wait_for("ERROR", "QUIC alert error: QUIC auth failed: {\"status\":\"error\"", 2, 10s))
      << log.dump();
  EXPECT_EQ(server->quic_clients(), 0u);
  for (const auto& e : h.seen()) EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(e));
}

// Problems with one stream drop that message only; the connection stays up.
TEST_F(QuicTest, StreamProblemsDropOneMessage) {
  auto server = start();
  LogCapture log;
  QuicHarness h(server->quic_url(), kKey);
  ASSERT_TRUE(on_feed(*server, h, log));

  const std::string down = R"({"type":"Status","data":{"connected":false}})";
  const std::string up = R"({"type":"Status","data":{"connected":true}})";
  std::string largest = down;
  largest.resize(quic::kMaxMessage, ' ');                                  // JSON may end in spaces
  server->send_binary(Feed::alerts, framed(largest));                      // read
  server->send_binary(Feed::alerts, framed("x", quic::kMaxMessage + 1));   // too large
  server->send_binary(Feed::alerts, framed(up) + framed(down));            // first only
  server->send_binary(Feed::alerts, framed(down, 1000));                   // ends early
  server->send_binary(Feed::alerts, std::string("\0\0", 2));               // ends in prefix
  server->send_binary(Feed::alerts, framed("{\"type\":\"Status\xff\"}"));  // not UTF-8
  server->send_binary(Feed::alerts, framed(R"({"type":"alert","data":{}})"));  // unreadable
  server->send_text(Feed::alerts, up);                                         // still up
  ASSERT_TRUE(h.wait_for_events(4, 20s)) << log.dump();
  ASSERT_TRUE(log.wait_for("DEBUG", "QUIC alert: status connected=true", 2, 5s));

  auto events = h.seen();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(events[1]));  // the largest message
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[2]));     // first of the two
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[3]));
  EXPECT_TRUE(log.contains("WARN", "QUIC alert: payload too large: 1000001 bytes"));
  EXPECT_TRUE(log.contains("DEBUG", "QUIC alert: invalid UTF-8: "));
  EXPECT_TRUE(log.contains("WARN", "QUIC alert: failed to parse message: "));
  EXPECT_FALSE(log.contains("ERROR", ""));
}

// Shutdown while the handshake waits for a server that never answers: no line, no event.
TEST_F(QuicTest, ShutdownDuringTheHandshakeIsSilent) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  LogCapture log;
  QuicHarness h(url("127.0.0.1", silent.local_endpoint().port()), kKey);
  std::this_thread::sleep_for(300ms);  // the Initial is out and unanswered
  EXPECT_GT(silent.available(), 0u);
  h.shutdown.send(true);
  ASSERT_TRUE(test::finishes_within(h.run, 5s));
  EXPECT_TRUE(h.run.get().has_value());
  EXPECT_TRUE(h.seen().empty());
  EXPECT_EQ(log.count("", "QUIC"), 0u) << log.dump();
  EXPECT_EQ(log.count("", "Shutdown"), 0u) << log.dump();
}

// An untrusted chain and a name the certificate does not hold: refused, reported, retried.
TEST_F(QuicTest, RefusedCertificatesAreRetriedAfterThePause) {
  struct Case {
    const char* what;
    const char* ca_file;
    const char* host;
  };
  for (const Case& c : {Case{"CA not trusted", "other_ca.pem", "localhost"},
                        Case{"name mismatch", "ca.pem", "127.0.0.1"}}) {
    SCOPED_TRACE(c.what);
    trust(c.ca_file);
    auto server = start({}, /*ip_names=*/false);
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    QuicHarness h(url(c.host, server->quic_port()), kKey);
    ASSERT_TRUE(log.wait_for("ERROR", "QUIC alert error: ", 2, 10s)) << log.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - started, kTestPause);
    EXPECT_EQ(log.count("ERROR", "certificate verification failed"),
              log.count("ERROR", "QUIC alert error: "))
        << log.dump();
    EXPECT_TRUE(log.contains("INFO", "Reconnecting to QUIC alerts..."));
    EXPECT_FALSE(log.contains("INFO", "QUIC alerts: connected"));
    EXPECT_TRUE(server->quic_auth_lines().empty());
    ASSERT_TRUE(h.wait_for_events(2));
    for (const auto& e : h.seen()) EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(e));
  }
}

// A server that closes the connection, then one that goes away altogether: reconnects.
TEST_F(QuicTest, ReconnectsWhenTheServerGoesAway) {
  auto server = start();
  LogCapture log;
  QuicHarness h(server->quic_url(), kKey);
  ASSERT_TRUE(server->wait_for_quic_clients(1, 10s)) << log.dump();
  // The service counts the client once it accepts the key; the close is meant for a client that
  // has read that answer and is receiving.
  ASSERT_TRUE(log.wait_for("INFO", "QUIC alerts: authenticated", 1, 10s)) << log.dump();
  server->send_close(Feed::alerts, 7, "maintenance");
  ASSERT_TRUE(log.wait_for("ERROR", "QUIC alert error: QUIC uni stream error: ", 1, 10s))
      << log.dump();
  EXPECT_TRUE(log.contains("ERROR", "QUIC alert: uni stream accept error: "));
  EXPECT_TRUE(log.contains("ERROR", "maintenance"));
  ASSERT_TRUE(server->wait_for_quic_handshakes(2, 10s)) << log.dump();
  ASSERT_TRUE(h.wait_for_events(3));
  auto events = h.seen();
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[0]));
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(events[1]));
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[2]));

  server->stop();
  ASSERT_TRUE(log.wait_for("ERROR", "QUIC alert error: ", 3, 10s)) << log.dump();
  ASSERT_TRUE(h.wait_for_events(4));
  EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(h.seen().at(3)));
}

// The supervisor switches transports on new settings, with alerts flowing on both.
TEST_F(QuicTest, SupervisorSwitchesBetweenWebSocketAndQuic) {
  const std::string kWs = R"({"connected":true,"protocol":"WebSocket"})";
  const std::string kQuic = R"({"connected":true,"protocol":"QUIC"})";
  auto server = start();
  const std::string wss = "wss://localhost:" + std::to_string(server->port()) +
                          std::string(sim::feed_path(Feed::alerts));
  LogCapture log;
  test::Supervisor s({wss, "ws", server->quic_url(), kKey});
  auto wait_status = [&](const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto p = s.sink->payloads("connection-status");
      if (!p.empty() && p.back() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  auto one_alert = [&](const std::string& symbol, std::size_t n) {
    server->send_text(Feed::alerts, test::alert_message(test::sample_row(symbol)));
    return s.sink->wait_for("new-alert", n, 10s);
  };

  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s)) << log.dump();
  server->send_status(Feed::alerts, true);
  ASSERT_TRUE(wait_status(kWs)) << log.dump();
  ASSERT_TRUE(one_alert("WS1", 1));

  s.reconnect({wss, "quic", server->quic_url(), kKey});
  ASSERT_TRUE(wait_status(kQuic)) << log.dump();
  ASSERT_TRUE(test::wait_for_no_clients(*server, Feed::alerts));
  ASSERT_TRUE(server->wait_for_quic_clients(1, 10s));
  ASSERT_TRUE(one_alert("QUIC1", 2));
  EXPECT_TRUE(log.contains("INFO", "Starting QUIC alert consumer: " + server->quic_url()));
  EXPECT_TRUE(log.contains("INFO", "Connected via QUIC"));

  s.reconnect({wss, "ws", server->quic_url(), kKey});
  ASSERT_TRUE(server->wait_for_connections_total(Feed::alerts, 2, 10s)) << log.dump();
  server->send_status(Feed::alerts, true);
  ASSERT_TRUE(wait_status(kWs)) << log.dump();
  ASSERT_TRUE(one_alert("WS2", 3));
  EXPECT_EQ(s.stored(), 3u);
  const auto alerts = s.sink->payloads("new-alert");
  EXPECT_NE(alerts.at(1).find("QUIC1"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
