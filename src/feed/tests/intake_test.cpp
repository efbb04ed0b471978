/*
 * Feeds alert rows through the intake functions and checks what they leave behind: the held list,
 * the emitted events and the pending wake-up. Live rows go in one at a time through
 * process_alert_row and recovered ones as a batch through process_recovered_rows, both working on
 * the same settings, list, notifier and recording sink. Settings are written before the rows they
 * should govern, because a later change does not touch rows already held. News contexts need none
 * of that state and go straight to a sink.
 */
#include "kestrune/feed/intake.hpp"

#include <gtest/gtest.h>

#include "feed_test_support.hpp"
#include "kestrune/feed/arrival_delay.hpp"

namespace kestrune {
namespace {

using test::sample_row;
using test::without_arrival;

// Members are built in declaration order and destroyed in reverse, so rt must stay first: alerts
// and notify are made from its executor.
struct Intake {
  test::Runtime rt;
  SharedSettings settings = std::make_shared<AsyncRwLock<RuntimeSettings>>();
  SharedAlerts alerts = std::make_shared<AsyncMutex<AlertList>>(rt.executor());
  SharedNotify notify = std::make_shared<Notify>(rt.executor());
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();

  void set(std::string min_tier, std::uint64_t max_alerts, bool audio) {
    // The lambda captures nothing and takes its data as parameters, which live in the coroutine
    // frame; captures would live in the closure object and could dangle once it is gone.
    rt.run([](SharedSettings s, std::string t, std::uint64_t m,
              bool a) -> boost::asio::awaitable<void> {
      auto w = co_await s->write();
      w->min_tier = t;
      w->max_alerts = m;
      w->audio_alerts = a;
    }(settings, std::move(min_tier), max_alerts, audio));
  }
  void process(AlertRow row) {
    rt.run(process_alert_row(std::move(row), settings, alerts, notify, sink));
  }
  std::vector<AlertRow> recover(std::vector<AlertRow> rows) {
    return rt.run(process_recovered_rows(std::move(rows), settings, alerts, notify, sink));
  }
  // Copies the symbols while holding the list's lock, in list order, which is oldest first.
  std::vector<std::string> symbols() {
    return rt.run([](SharedAlerts a) -> boost::asio::awaitable<std::vector<std::string>> {
      auto list = co_await a->lock();
      std::vector<std::string> out;
      for (const AlertRow& r : *list) out.push_back(r.symbol);
      co_return out;
    }(alerts));
  }
};

// Case is ignored, and an empty or unknown tier such as X lets every row through instead of
// blocking the feed.
TEST(Intake, MinimumTierIsLenient) {
  struct Case {
    const char* min_tier;
    std::vector<std::string> accepted;  // of rows A, B, C
  };
  for (const Case& c :
       {Case{"A", {"A"}}, Case{"b", {"A", "B"}}, Case{"B", {"A", "B"}}, Case{"C", {"A", "B", "C"}},
        Case{"", {"A", "B", "C"}}, Case{"X", {"A", "B", "C"}}, Case{"a", {"A"}}}) {
    Intake in;
    in.set(c.min_tier, 100, false);
    in.process(sample_row("A", QualityTier::A));
    in.process(sample_row("B", QualityTier::B));
    in.process(sample_row("C", QualityTier::C));
    EXPECT_EQ(in.symbols(), c.accepted) << "min_tier " << c.min_tier;
    EXPECT_EQ(in.sink->count("new-alert"), c.accepted.size()) << "min_tier " << c.min_tier;
  }
}

TEST(Intake, RejectedRowLeavesNoTrace) {
  Intake in;
  in.set("A", 100, true);
  in.process(sample_row("LOW", QualityTier::C));
  EXPECT_TRUE(in.sink->events().empty());
  EXPECT_TRUE(in.symbols().empty());
  EXPECT_FALSE(in.notify->try_take());  // the cache writer was not woken
}

TEST(Intake, ListKeepsTheNewestWithOneRowOutPerRowIn) {
  Intake in;
  in.set("C", 3, false);
  // With a bound of 3, r1 to r3 fill the list, then r4 pushes out r1 and r5 pushes out r2.
  for (const char* s : {"r1", "r2", "r3", "r4", "r5"}) in.process(sample_row(s));
  EXPECT_EQ(in.symbols(), (std::vector<std::string>{"r3", "r4", "r5"}));

  // A lowered bound: still one out per one in, so the list does not shrink at once.
  Intake lowered;
  lowered.set("C", 5, false);
  for (const char* s : {"r1", "r2", "r3", "r4", "r5"}) lowered.process(sample_row(s));
  lowered.set("C", 3, false);
  // Five rows are held against a bound of 3: r6 goes in and only r1 goes out, so five remain.
  lowered.process(sample_row("r6"));
  EXPECT_EQ(lowered.symbols(), (std::vector<std::string>{"r2", "r3", "r4", "r5", "r6"}));

  // Zero: every row is still emitted, none is kept.
  Intake none;
  none.set("C", 0, false);
  none.process(sample_row("x"));
  none.process(sample_row("y"));
  EXPECT_TRUE(none.symbols().empty());
  const auto payloads = none.sink->payloads("new-alert");
  ASSERT_EQ(payloads.size(), 2u);
  // The arrival time differs from run to run, so it is taken out before the exact comparison.
  EXPECT_EQ(without_arrival(payloads[0]), to_json(sample_row("x")));
  EXPECT_EQ(without_arrival(payloads[1]), to_json(sample_row("y")));
}

TEST(Intake, AudioAlertFollowsTierAOnlyWithSoundOn) {
  struct Case {
    QualityTier tier;
    bool audio;
    std::vector<std::string> names;
  };
  for (const Case& c :
       {Case{QualityTier::A, true, {"new-alert", "audio-alert"}},
        Case{QualityTier::B, true, {"new-alert"}}, Case{QualityTier::A, false, {"new-alert"}}}) {
    Intake in;
    in.set("C", 10, c.audio);
    AlertRow row = sample_row("S", c.tier);
    in.process(row);
    std::vector<std::string> names;
    for (const auto& e : in.sink->events()) names.push_back(e.name);
    // Compares order as well as content: the row's own event must come before its tone.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(without_arrival(in.sink->payloads("new-alert").at(0)), to_json(row));
    if (names.size() == 2) {
      EXPECT_EQ(in.sink->payloads("audio-alert").at(0), "null");
    }
  }
}

// The cooldown's rule has its own table; here, that its mark reaches the list, the event and
// the tone, and that the setting is read.
TEST(Intake, ARepeatWithinTheCooldownIsMarkedAndAsksForNoTone) {
  // Both rows arrive moments apart, so 30 seconds makes the second a repeat, while 0 turns the
  // rule off and both ask for a tone.
  for (std::uint32_t cooldown : {30u, 0u}) {
    Intake in;
    in.set("C", 10, true);
    in.rt.run([](SharedSettings s, std::uint32_t c) -> boost::asio::awaitable<void> {
      auto w = co_await s->write();
      w->alert_cooldown_secs = c;
    }(in.settings, cooldown));
    in.process(sample_row("S", QualityTier::A));
    in.process(sample_row("S", QualityTier::A));
    const bool repeats = cooldown > 0;
    EXPECT_EQ(in.sink->count("audio-alert"), repeats ? 1u : 2u) << cooldown;
    const auto payloads = in.sink->payloads("new-alert");
    ASSERT_EQ(payloads.size(), 2u);
    // A row that is no repeat leaves the key out of its JSON altogether, so the search is for the
    // bare name.
    EXPECT_EQ(payloads[0].find("cooldown_repeat"), std::string::npos);
    EXPECT_EQ(payloads[1].find(R"("cooldown_repeat":true)") != std::string::npos, repeats);
    const bool held_mark = in.rt.run([](SharedAlerts a) -> boost::asio::awaitable<bool> {
      auto list = co_await a->lock();
      co_return list->back().cooldown_repeat;
    }(in.alerts));
    EXPECT_EQ(held_mark, repeats) << cooldown;
  }
}

TEST(Intake, LiveRowsAreStampedOnArrivalAndNeverMarkedRecovered) {
  Intake in;
  in.set("C", 10, false);
  AlertRow claims = sample_row("S");
  claims.recovered = true;  // only this client decides that
  // A preset arrival time that intake must overwrite; if it were kept, the lower bound below would
  // fail.
  claims.received_at = UtcTime{};
  const UtcTime before = utc_now();
  in.process(claims);
  const UtcTime after = utc_now();
  auto sent = alert_row_from_json(in.sink->payloads("new-alert").at(0));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(sent->recovered);
  ASSERT_TRUE(sent->received_at);
  // Written to the millisecond; no heartbeat in this process, so no skew is taken off.
  EXPECT_GE(*sent->received_at, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(*sent->received_at, after);
}

TEST(Intake, RecoveredRowsSkipHeldAlertsKeepTheTierAndMakeNoSound) {
  Intake in;
  in.set("B", 10, true);
  in.process(sample_row("HELD", QualityTier::A));
  in.sink->clear();

  AlertRow held_again = sample_row("HELD", QualityTier::A);
  // Differs from the held row in details only, so skipping it shows that details play no part in
  // telling alerts apart, whereas alert_type does.
  held_again.details = "same alert, as the history tells it";
  AlertRow same_symbol_other_kind = sample_row("HELD", QualityTier::A);
  same_symbol_other_kind.alert_type = AlertType::lod_break;
  AlertRow twice = sample_row("TWICE", QualityTier::B);
  // Of six rows three are taken: M1, the HELD row of another kind and the first TWICE. The held
  // alert, tier C under a minimum of B, and the second TWICE drop out.
  const auto taken =
      in.recover({sample_row("M1", QualityTier::A), held_again, sample_row("LOW", QualityTier::C),
                  same_symbol_other_kind, twice, twice});

  EXPECT_EQ(in.symbols(), (std::vector<std::string>{"HELD", "M1", "HELD", "TWICE"}));
  ASSERT_EQ(taken.size(), 3u);
  const auto payloads = in.sink->payloads("new-alert");
  ASSERT_EQ(payloads.size(), 3u);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto row = alert_row_from_json(payloads[i]);
    ASSERT_TRUE(row) << row.error();
    // Events go out in the same order as the returned rows.
    EXPECT_EQ(row->symbol, taken[i].symbol);
    EXPECT_TRUE(row->recovered);
    EXPECT_TRUE(row->received_at);
  }
  EXPECT_EQ(in.sink->count("audio-alert"), 0u);  // M1 is tier A, sound is on
  EXPECT_TRUE(in.notify->try_take());

  // Nothing new: no event and no wake-up.
  in.sink->clear();
  EXPECT_TRUE(in.recover({sample_row("M1", QualityTier::A)}).empty());
  EXPECT_TRUE(in.sink->events().empty());
  // The take above used up the pending wake-up, so one found here could only come from this second
  // recovery.
  EXPECT_FALSE(in.notify->try_take());
}

// Wake-ups do not add up: ten rows before a take leave one, so whoever waits must not read it as
// one row.
TEST(Intake, ManyRowsLeaveOneWakeUp) {
  Intake in;
  in.set("C", 100, false);
  for (int i = 0; i < 10; ++i) in.process(sample_row("S" + std::to_string(i)));
  EXPECT_TRUE(in.notify->try_take());
  EXPECT_FALSE(in.notify->try_take());
}

TEST(Intake, NewsContextIsForwardedUnchanged) {
  RecordingEventSink sink;
  NewsContext ctx;
  ctx.symbol = "ABCD";
  ctx.has_breaking_news = true;
  ctx.keywords = {"fda"};
  forward_news_context(ctx, sink);
  EXPECT_EQ(sink.events(),
            (std::vector<RecordingEventSink::Event>{{"news-context", to_json(ctx)}}));
}

}  // namespace
}  // namespace kestrune
