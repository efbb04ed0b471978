#include "kestrune/shell/event_queue.hpp"

#include <gtest/gtest.h>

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

TEST(EventQueue, BatchJsonEscapesNamesAndKeepsPayloads) {
  const std::vector<PageEvent> batch{
      {"new-alert", R"({"symbol":"A\"B"})"}, {"odd\"name\n", ""}, {"audio-alert", "null"}};
  EXPECT_EQ(EventQueue::batch_json(batch),
            R"([["new-alert",{"symbol":"A\"B"}],["odd\"name\n",null],["audio-alert",null]])");
}

}  // namespace
}  // namespace kestrune
