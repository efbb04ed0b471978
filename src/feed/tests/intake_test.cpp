#include "kestrune/feed/intake.hpp"

#include <gtest/gtest.h>

#include "feed_test_support.hpp"

namespace kestrune {
namespace {

using test::sample_row;

struct Intake {
  test::Runtime rt;
  SharedSettings settings = std::make_shared<AsyncRwLock<RuntimeSettings>>();
  SharedAlerts alerts = std::make_shared<AsyncMutex<AlertList>>(rt.executor());
  SharedNotify notify = std::make_shared<Notify>(rt.executor());
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();

  void set(std::string min_tier, std::uint64_t max_alerts, bool audio) {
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
  std::vector<std::string> symbols() {
    return rt.run([](SharedAlerts a) -> boost::asio::awaitable<std::vector<std::string>> {
      auto list = co_await a->lock();
      std::vector<std::string> out;
      for (const AlertRow& r : *list) out.push_back(r.symbol);
      co_return out;
    }(alerts));
  }
};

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
  for (const char* s : {"r1", "r2", "r3", "r4", "r5"}) in.process(sample_row(s));
  EXPECT_EQ(in.symbols(), (std::vector<std::string>{"r3", "r4", "r5"}));

  // A lowered bound: still one out per one in, so the list does not shrink at once.
  Intake lowered;
  lowered.set("C", 5, false);
  for (const char* s : {"r1", "r2", "r3", "r4", "r5"}) lowered.process(sample_row(s));
  lowered.set("C", 3, false);
  lowered.process(sample_row("r6"));
  EXPECT_EQ(lowered.symbols(), (std::vector<std::string>{"r2", "r3", "r4", "r5", "r6"}));

  // Zero: every row is still emitted, none is kept.
  Intake none;
  none.set("C", 0, false);
  none.process(sample_row("x"));
  none.process(sample_row("y"));
  EXPECT_TRUE(none.symbols().empty());
  EXPECT_EQ(none.sink->payloads("new-alert"),
            (std::vector<std::string>{to_json(sample_row("x")), to_json(sample_row("y"))}));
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
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(in.sink->payloads("new-alert").at(0), to_json(row));
    if (names.size() == 2) {
      EXPECT_EQ(in.sink->payloads("audio-alert").at(0), "null");
    }
  }
}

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
