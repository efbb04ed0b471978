#include "kestrune/shell/event_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

TEST(EventQueue, BurstFromManyThreadsWakesOnceAndKeepsEachSendersOrder) {
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&queue, t] {
      for (int i = 0; i < 500; ++i) queue.push("e" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(wakes.load(), 1);

  bool more = true;
  auto batch = queue.take_batch(more);
  EXPECT_TRUE(more);  // 2000 events, 1000 per batch
  auto rest = queue.take_batch(more);
  EXPECT_FALSE(more);
  batch.insert(batch.end(), rest.begin(), rest.end());
  ASSERT_EQ(batch.size(), 2000u);
  std::map<std::string, int> next;
  for (const auto& e : batch) {
    EXPECT_EQ(std::stoi(e.payload_json), next[e.name]++) << e.name;
  }

  // Drained: the next event wakes the consumer again.
  queue.push("x", "null");
  EXPECT_EQ(wakes.load(), 2);
}

std::vector<PageEvent> drain(EventQueue& queue) {
  std::vector<PageEvent> all;
  bool more = true;
  while (more) {
    auto batch = queue.take_batch(more);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  return all;
}

std::vector<std::string> names_of(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

TEST(EventQueue, StalledPageKeepsTheQueueBoundedWithAlertsCoalescedAndLatestStatus) {
  EventQueue queue([] {}, 1000, 100);
  std::size_t most = 0;
  queue.push("news-connection-status", "true");
  for (int i = 0; i < 1000; ++i) {
    queue.push("new-alert", "{\"n\":" + std::to_string(i) + "}");
    if (i % 10 == 0) queue.push("audio-alert", "null");
    if (i % 7 == 0)
      queue.push("connection-status",
                 i % 2 ? "{\"connected\":false}" : "{\"n\":" + std::to_string(i) + "}");
    if (i % 200 == 0) queue.push("new-news", std::to_string(i));
    most = std::max(most, queue.pending());
  }
  queue.push("connection-status", R"({"connected":true,"protocol":"WebSocket"})");
  EXPECT_LE(most, 100u);

  const auto events = drain(queue);
  // Everything the page must not miss is there, in order; the alerts wait in the core's list and
  // one resync stands for them; the last status is the newest.
  std::vector<std::string> news;
  std::size_t resyncs = 0, alerts = 0;
  for (const auto& e : events) {
    if (e.name == "new-news") news.push_back(e.payload_json);
    resyncs += e.name == kAlertsResyncEvent ? 1 : 0;
    alerts += e.name == "new-alert" || e.name == "audio-alert" ? 1 : 0;
  }
  EXPECT_EQ(news, (std::vector<std::string>{"0", "200", "400", "600", "800"}));
  EXPECT_EQ(resyncs, 1u);
  EXPECT_EQ(alerts, 0u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "news-connection-status");
  EXPECT_EQ(events[1].name, kAlertsResyncEvent);
  EXPECT_EQ(events.back().name, "connection-status");
  EXPECT_EQ(events.back().payload_json, R"({"connected":true,"protocol":"WebSocket"})");
  EXPECT_EQ(queue.dropped(), 0u);

  // Caught up: alerts travel one by one again.
  queue.push("new-alert", "{}");
  EXPECT_EQ(names_of(drain(queue)), std::vector<std::string>{"new-alert"});
}

// The resync says whether a tone was folded into it, whether the tone came before the backlog
// was coalesced or while the resync waited; a backlog of silent alerts asks for none.
TEST(EventQueue, ResyncCarriesTheTonesItStandsFor) {
  struct Case {
    const char* name;
    int tone_at;  // index of the one "audio-alert" among 300 alerts; -1: none
    std::string_view payload;
  };
  for (const Case& c : {Case{"tone before the coalescing", 5, kResyncWithAudio},
                        Case{"tone while the resync waits", 250, kResyncWithAudio},
                        Case{"no tone", -1, kResyncWithoutAudio}}) {
    EventQueue queue([] {}, 1000, 100);
    for (int i = 0; i < 300; ++i) {
      queue.push("new-alert", "{}");
      if (i == c.tone_at) queue.push("audio-alert", "null");
    }
    const auto events = drain(queue);
    ASSERT_EQ(names_of(events), std::vector<std::string>{std::string(kAlertsResyncEvent)})
        << c.name;
    EXPECT_EQ(events[0].payload_json, c.payload) << c.name;
  }
  // Once delivered, the next resync starts silent again.
  EventQueue queue([] {}, 1000, 10);
  for (int i = 0; i < 20; ++i) queue.push(i == 0 ? "audio-alert" : "new-alert", "null");
  EXPECT_EQ(drain(queue)[0].payload_json, kResyncWithAudio);
  for (int i = 0; i < 20; ++i) queue.push("new-alert", "null");
  EXPECT_EQ(drain(queue)[0].payload_json, kResyncWithoutAudio);
}

TEST(EventQueue, EventsThatCannotBeCoalescedAreDroppedBeyondTwiceTheBound) {
  EventQueue queue([] {}, 1000, 100);
  for (int i = 0; i < 300; ++i) queue.push("new-news", std::to_string(i));
  EXPECT_EQ(queue.pending(), 200u);
  EXPECT_EQ(queue.dropped(), 100u);
  const auto events = drain(queue);
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().payload_json, "0");
  EXPECT_EQ(events.back().payload_json, "199");
}

TEST(EventQueue, BatchJsonEscapesNamesAndKeepsPayloads) {
  const std::vector<PageEvent> batch{
      {"new-alert", R"({"symbol":"A\"B"})"}, {"odd\"name\n", ""}, {"audio-alert", "null"}};
  EXPECT_EQ(EventQueue::batch_json(batch),
            R"([["new-alert",{"symbol":"A\"B"}],["odd\"name\n",null],["audio-alert",null]])");
}

}  // namespace
}  // namespace kestrune
