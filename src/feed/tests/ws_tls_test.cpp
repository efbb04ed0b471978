#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrune/feed/ws_consumer.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/url_rules.hpp"
#include "net_test_support.hpp"

// wss:// against the simulator serving a certificate of a throw-away CA. The CA is trusted (or
// not) through SSL_CERT_FILE, which each test sets before its runtime starts any thread.

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using sim::Feed;
using test::Harness;
using test::kTestPause;
using test::Supervisor;

constexpr char kKey[] = "tls-k3y/+=";

class WssTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = test::make_test_certificates(); }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    if (certs_) std::filesystem::remove_all(*certs_);
  }

  void SetUp() override {
    ASSERT_TRUE(certs_.has_value()) << "openssl could not make the test certificates";
    sim::ServerOptions options;
    options.tls_cert_file = (*certs_ / "server.pem").string();
    options.tls_key_file = (*certs_ / "server.key").string();
    server_ = test::start_sim(options);
    ASSERT_TRUE(server_->tls());
    trust("ca.pem");
  }

  static void trust(const char* ca_file) {
    ::setenv("SSL_CERT_FILE", (*certs_ / ca_file).c_str(), 1);
  }
  // The alert feed under a host name: the certificate names only localhost.
  std::string url(std::string_view host) const {
    return "wss://" + std::string(host) + ":" + std::to_string(server_->port()) +
           std::string(sim::feed_path(Feed::alerts));
  }

  static inline std::optional<std::filesystem::path> certs_;
  std::unique_ptr<sim::Server> server_;
};

TEST_F(WssTest, TrustedCertificateConnectsDeliversAlertsAndClosesOnShutdown) {
  LogCapture log;
  Harness h(build_ws_url_with_auth(url("localhost"), kKey));
  ASSERT_TRUE(server_->wait_for_clients(Feed::alerts, 1, 10s)) << log.dump();
  ASSERT_TRUE(h.wait_for_events(1));
  AlertRow row = test::sample_row("TLS1");
  server_->send_text(Feed::alerts, test::alert_message(row));
  server_->send_app_ping(Feed::alerts);
  ASSERT_TRUE(h.wait_for_events(2));
  ASSERT_TRUE(server_->wait_for_app_pongs(Feed::alerts, 1, 5s));
  auto events = h.seen();
  EXPECT_TRUE(std::holds_alternative<AlertConnected>(events[0]));
  ASSERT_TRUE(std::holds_alternative<AlertRow>(events[1]));
  EXPECT_EQ(std::get<AlertRow>(events[1]), row);
  EXPECT_TRUE(log.contains(
      "INFO", "WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"));
  // The key reached the server, and only the server.
  ASSERT_TRUE(server_->wait_for_requests(1, 5s));
  EXPECT_EQ(server_->requests().at(0).query_value("api_key"), kKey);
  for (const auto& e : log.entries()) EXPECT_EQ(e.message.find("tls-k3y"), std::string::npos);

  h.shutdown.send(true);
  ASSERT_TRUE(test::finishes_within(h.run, 10s));
  EXPECT_TRUE(h.run.get().has_value());
  EXPECT_TRUE(server_->wait_for_frame(
      [](const sim::ClientFrame& f) { return f.kind == sim::ClientFrame::Kind::close; }, 5s));
  EXPECT_TRUE(log.contains("INFO", "Shutdown signal received, closing WebSocket"));
  EXPECT_FALSE(log.contains("ERROR", ""));
}

// An untrusted chain and a name the certificate does not hold are both refused before any
// WebSocket handshake, logged, reported down, and tried again after the pause.
TEST_F(WssTest, UntrustedCertificateIsRefusedAndRetriedAfterThePause) {
  struct Case {
    const char* what;
    const char* ca_file;
    const char* host;
  };
  for (const Case& c : {Case{"CA not trusted", "other_ca.pem", "localhost"},
                        Case{"name mismatch", "ca.pem", "127.0.0.1"}}) {
    SCOPED_TRACE(c.what);
    trust(c.ca_file);
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    Harness h(url(c.host));
    ASSERT_TRUE(log.wait_for("ERROR", "WebSocket error: ", 3, 10s)) << log.dump();
    // Three attempts are two pauses apart at least.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kTestPause);
    EXPECT_EQ(log.count("ERROR", "certificate verify failed"),
              log.count("ERROR", "WebSocket error: "))
        << log.dump();
    EXPECT_GE(log.count("INFO", "Reconnecting to WebSocket..."), 2u);
    EXPECT_FALSE(log.contains("INFO", "WebSocket connected"));
    ASSERT_TRUE(h.wait_for_events(3));
    for (const auto& e : h.seen()) EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(e));
    EXPECT_EQ(server_->connections_total(Feed::alerts), 0u);
    h.shutdown.send(true);
    ASSERT_TRUE(test::finishes_within(h.run, 5s));
  }
}

// Through the supervisor: a refused certificate keeps the feed reported down; new settings with
// the right name bring it up and alerts flow to the page.
TEST_F(WssTest, SupervisorReportsARefusedCertificateAndRecoversOnNewSettings) {
  const std::string kUp = R"({"connected":true,"protocol":"WebSocket"})";
  const std::string kDown = R"({"connected":false})";
  LogCapture log;
  Supervisor s({url("127.0.0.1"), "ws", "quic://127.0.0.1:4433", kKey});
  ASSERT_TRUE(s.wait_for_status(2)) << log.dump();
  EXPECT_EQ(s.sink->payloads("connection-status"), (std::vector<std::string>{kDown, kDown}));
  EXPECT_FALSE(s.connected());

  s.reconnect({url("localhost"), "ws", "quic://127.0.0.1:4433", kKey});
  ASSERT_TRUE(server_->wait_for_clients(Feed::alerts, 1, 10s)) << log.dump();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (s.sink->payloads("connection-status").back() != kUp &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s.sink->payloads("connection-status").back(), kUp);
  EXPECT_TRUE(s.connected());

  AlertRow row = test::sample_row("TLS2", QualityTier::A);
  server_->send_text(Feed::alerts, test::alert_message(row));
  ASSERT_TRUE(s.sink->wait_for("new-alert", 1, 10s));
  EXPECT_EQ(test::without_arrival(s.sink->payloads("new-alert").at(0)), to_json(row));
  EXPECT_EQ(s.stored(), 1u);
  for (const auto& e : log.entries()) EXPECT_EQ(e.message.find("tls-k3y"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
