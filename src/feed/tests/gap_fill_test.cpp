#include "kestrune/feed/gap_fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "kestrune/api/api_commands.hpp"
#include "kestrune/runtime/log.hpp"
#include "net_test_support.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using sim::Feed;
using test::start_sim;

using Key = std::tuple<std::string, UtcTime, AlertType>;
Key key_of(const AlertRow& r) {
  return {r.symbol, r.timestamp, r.alert_type};
}

std::vector<AlertRow> rows_of(const std::vector<std::string>& payloads) {
  std::vector<AlertRow> out;
  for (const auto& p : payloads) {
    auto row = alert_row_from_json(p);
    EXPECT_TRUE(row) << row.error();
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

// What the service holds, asked the way a user would see it in the page's history.
std::vector<AlertRow> service_history(test::Runtime& rt, const sim::Server& server) {
  api::ApiContext ctx{.base_url = server.http_base()};
  auto rows = rt.run(api::fetch_recent_alert_rows(ctx, 500));
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<AlertRow>{};
}

void set_min_tier(test::Supervisor& s, std::string tier) {
  s.rt.run([](SharedSettings settings, std::string t) -> boost::asio::awaitable<void> {
    auto w = co_await settings->write();
    w->min_tier = t;
  }(s.settings, std::move(tier)));
}

TEST(GapFill, AlertsMissedWhileDownArriveOnceInOrderBeforeLiveOnes) {
  auto server = start_sim();
  LogCapture log;
  test::Supervisor s({server->ws_url(Feed::alerts), "ws", "quic://127.0.0.1:4433", std::nullopt});
  ASSERT_TRUE(s.wait_for_status(1)) << log.dump();
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));  // the service has it too

  server->send_alerts(3);
  ASSERT_TRUE(s.sink->wait_for("new-alert", 3, 10s));
  const auto held = rows_of(s.sink->payloads("new-alert"));
  // Each held tier-A alert's sound follows its "new-alert" event: wait for those too.
  const auto held_a = static_cast<std::size_t>(std::count_if(
      held.begin(), held.end(), [](const AlertRow& r) { return r.tier == QualityTier::A; }));
  ASSERT_TRUE(s.sink->wait_for("audio-alert", held_a, 10s));
  const auto sounds_before = s.sink->count("audio-alert");

  // Down, and kept down while the service goes on raising alerts (into its history only).
  server->set_http_override("/api/ws/alerts", {.status = 503});
  server->drop(Feed::alerts);
  ASSERT_TRUE(s.wait_for_status(2));
  ASSERT_TRUE(log.wait_for("ERROR", "WebSocket error", 2, 10s));  // refused at least once
  EXPECT_EQ(server->send_alerts(12), 0u);                         // no client heard them
  set_min_tier(s, "B");

  server->clear_http_overrides();
  ASSERT_TRUE(log.wait_for("INFO", "alerts missed while disconnected", 1, 10s)) << log.dump();

  // The oracle: the service's history from the newest alert held before the drop on, without
  // the held ones and tier C, oldest first (the service answers newest first, and alerts raised
  // together share their millisecond), each alert once: an alert is known by its symbol, time
  // and kind, and the simulator may raise two alike in one millisecond.
  UtcTime newest_held = held.front().timestamp;
  std::set<Key> held_keys;
  for (const AlertRow& r : held) {
    newest_held = std::max(newest_held, r.timestamp);
    held_keys.insert(key_of(r));
  }
  std::vector<AlertRow> expected;
  for (const AlertRow& r : service_history(s.rt, *server)) {
    if (r.timestamp >= newest_held && r.tier != QualityTier::C) expected.push_back(r);
  }
  std::reverse(expected.begin(), expected.end());
  std::stable_sort(expected.begin(), expected.end(),
                   [](const AlertRow& a, const AlertRow& b) { return a.timestamp < b.timestamp; });
  std::erase_if(expected, [&](const AlertRow& r) { return !held_keys.insert(key_of(r)).second; });
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), 12u) << "the simulator's seed should raise some tier C alerts";

  const auto after_fill = rows_of(s.sink->payloads("new-alert"));
  ASSERT_EQ(after_fill.size(), 3 + expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const AlertRow& got = after_fill[3 + i];
    EXPECT_EQ(key_of(got), key_of(expected[i])) << i;
    EXPECT_TRUE(got.recovered) << i;
    EXPECT_TRUE(got.received_at) << i;
  }
  EXPECT_TRUE(log.contains("INFO", "Recovered " + std::to_string(expected.size()) +
                                       " alerts missed while disconnected"));
  EXPECT_EQ(s.sink->count("audio-alert"), sounds_before);  // recovered alerts make no sound
  EXPECT_EQ(s.stored(), after_fill.size());

  // Live again: new alerts come after the recovered ones, and nothing is there twice.
  set_min_tier(s, "C");
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  server->send_alerts(2);
  ASSERT_TRUE(s.sink->wait_for("new-alert", after_fill.size() + 2, 10s));
  const auto all = rows_of(s.sink->payloads("new-alert"));
  std::set<Key> seen;
  for (const AlertRow& r : all) EXPECT_TRUE(seen.insert(key_of(r)).second) << r.symbol;
  EXPECT_FALSE(all.back().recovered);
}

// The history query is slow (the service answers after 2 s): live alerts after the reconnect
// reach the list and the page at once, and the recovered ones then take their place by time
// before them, each alert once, with no sound.
TEST(GapFill, LiveAlertsAreNeverHeldBehindASlowHistoryQuery) {
  auto server = start_sim();
  LogCapture log;
  test::Supervisor s({server->ws_url(Feed::alerts), "ws", "quic://127.0.0.1:4433", std::nullopt});
  ASSERT_TRUE(s.wait_for_status(1)) << log.dump();
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  server->send_alerts(2);
  ASSERT_TRUE(s.sink->wait_for("new-alert", 2, 10s));

  server->set_http_override("/api/ws/alerts", {.status = 503});
  server->drop(Feed::alerts);
  ASSERT_TRUE(s.wait_for_status(2));
  ASSERT_TRUE(log.wait_for("ERROR", "WebSocket error", 2, 10s));
  ASSERT_EQ(server->send_alerts(6), 0u);  // missed: in the service's history only
  server->clear_http_overrides();
  server->set_http_override("/api/alerts/recent", {.delay = 2s, .own_answer = true});

  // Back: the live alerts arrive while the history query still waits for its answer.
  ASSERT_TRUE(s.wait_for_status(3));
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  const auto sent_at = std::chrono::steady_clock::now();
  server->send_alerts(3);
  ASSERT_TRUE(s.sink->wait_for("new-alert", 5, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 1500ms) << "live alerts waited";
  EXPECT_FALSE(log.contains("INFO", "Recovered "));

  ASSERT_TRUE(log.wait_for("INFO", "alerts missed while disconnected", 1, 10s)) << log.dump();
  const auto events = rows_of(s.sink->payloads("new-alert"));
  std::set<Key> seen;
  std::size_t recovered = 0;
  UtcTime newest_held = events.at(0).timestamp;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const AlertRow& r = events[i];
    EXPECT_TRUE(seen.insert(key_of(r)).second) << "twice: " << r.symbol;
    recovered += r.recovered;
    if (i < 2) newest_held = std::max(newest_held, r.timestamp);
  }
  // Each alert of the service from the newest held one on is there once (known by its symbol,
  // time and kind), the six missed ones recovered.
  std::set<Key> expected_keys;
  for (std::size_t i = 0; i < 2; ++i) expected_keys.insert(key_of(events[i]));
  for (const AlertRow& r : service_history(s.rt, *server))
    if (r.timestamp >= newest_held) expected_keys.insert(key_of(r));
  EXPECT_EQ(seen, expected_keys);
  EXPECT_EQ(events.size(), expected_keys.size());
  EXPECT_GE(recovered, 1u);
  EXPECT_EQ(recovered, events.size() - 2 - 3);
  // In the list, oldest first: held, recovered, then live.
  auto list = s.rt.run([](SharedAlerts a) -> boost::asio::awaitable<std::vector<AlertRow>> {
    auto held = co_await a->lock();
    co_return std::vector<AlertRow>(held->begin(), held->end());
  }(s.alerts));
  ASSERT_EQ(list.size(), events.size());
  for (std::size_t i = 1; i < list.size(); ++i)
    EXPECT_LE(list[i - 1].timestamp, list[i].timestamp) << i;
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].recovered, i >= 2 && i < 2 + recovered) << i;
}

// A GapFill driven by hand against the simulator's HTTP API.
struct Fill {
  test::Runtime rt;
  std::unique_ptr<sim::Server> server = start_sim();
  SharedSettings settings;
  SharedAlerts alerts = std::make_shared<AsyncMutex<AlertList>>(rt.executor());
  SharedNotify notify = std::make_shared<Notify>(rt.executor());
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  WatchSender<bool> shutdown{false};
  std::shared_ptr<Notify> answered = std::make_shared<Notify>(rt.executor());
  std::unique_ptr<GapFill> fill;

  explicit Fill(bool gap_fill = true) {
    RuntimeSettings initial;
    initial.api_url = server->http_base();
    initial.gap_fill = gap_fill;
    settings = std::make_shared<AsyncRwLock<RuntimeSettings>>(std::move(initial));
    fill =
        std::make_unique<GapFill>(settings, alerts, notify, sink, shutdown.subscribe(), answered);
  }
  // A connection change, then (as the supervisor would) every answer it started taken in.
  void connection(bool up) {
    rt.run(fill->on_connection(up));
    while (fill->pending() > 0) {
      rt.run([](std::shared_ptr<Notify> n, GapFill& f) -> boost::asio::awaitable<void> {
        co_await n->notified();
        co_await f.take_answers();
      }(answered, *fill));
    }
  }
  void hold(const AlertRow& row) {
    rt.run([](SharedAlerts a, AlertRow r) -> boost::asio::awaitable<void> {
      auto list = co_await a->lock();
      list->push_back(std::move(r));
    }(alerts, row));
  }
  std::size_t history_requests() const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path == "/api/alerts/recent";
    return n;
  }
};

TEST(GapFill, OnlyAReturnAfterADropFetchesAndEachRecoveredAlertIsDroppedOnceWhenItComesLive) {
  Fill f;
  f.connection(true);  // the first connection of the run: nothing was missed
  f.connection(false);
  f.connection(false);  // every failed attempt reports the feed down again
  EXPECT_EQ(f.history_requests(), 0u);
  // Nothing was held at the drop: only what the service raised from then on counts as missed.
  f.server->send_alerts(2);
  f.connection(true);
  f.connection(true);  // a Status repeating the transport's news
  EXPECT_EQ(f.history_requests(), 1u);
  const auto recovered = rows_of(f.sink->payloads("new-alert"));
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_TRUE(f.fill->already_recovered(recovered[1]));
  EXPECT_FALSE(f.fill->already_recovered(recovered[1]));  // once only
  EXPECT_FALSE(f.fill->already_recovered(test::sample_row("NEVER")));
}

TEST(GapFill, AFailingOrSwitchedOffFillChangesNothing) {
  struct Case {
    std::string name;
    bool gap_fill;
    std::optional<sim::HttpOverride> history_answer;
    std::size_t requests;
    std::string warn;
  };
  const std::vector<Case> cases = {
      {"service error", true, sim::HttpOverride{.status = 500, .body = "boom"}, 1,
       "Could not recover alerts missed while disconnected: API returned status 500"},
      {"not an alert list", true, sim::HttpOverride{.body = R"({"alerts":[]})"}, 1,
       "Could not recover alerts missed while disconnected: Failed to parse response: "},
      {"switched off", false, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Fill f(c.gap_fill);
    if (c.history_answer) f.server->set_http_override("/api/alerts/recent", *c.history_answer);
    f.connection(true);
    f.hold(test::sample_row("HELD"));
    f.connection(false);
    f.server->send_alerts(3);
    f.connection(true);
    EXPECT_EQ(f.history_requests(), c.requests) << c.name;
    EXPECT_TRUE(f.sink->events().empty()) << c.name;
    EXPECT_FALSE(f.notify->try_take()) << c.name;
    EXPECT_FALSE(log.contains("INFO", "Recovered ")) << c.name;
    if (!c.warn.empty()) {
      EXPECT_TRUE(log.contains("WARN", c.warn)) << c.name << log.dump();
    }
    auto held = f.rt.run([](SharedAlerts a) -> boost::asio::awaitable<std::size_t> {
      auto list = co_await a->lock();
      co_return list->size();
    }(f.alerts));
    EXPECT_EQ(held, 1u) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
