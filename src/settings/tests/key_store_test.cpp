/*
 * Tests the worker behind KeyStore and the start-up read built on it, with a store in memory in
 * place of the real keyring. Closing FakeStore makes its calls hang, and its call list shows which
 * requests reached it and in what order. The tests steer the worker with set_open and wait_calls,
 * then use wait_idle or a promise so that results are checked only once the work is over.
 */
#include "kestrune/settings/key_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/runtime_settings.hpp"
#include "test_home.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A store in memory that records each call and can be held shut: while closed, every call waits
// (a locked keyring whose prompt nobody answers).
class FakeStore final : public SecretBackend {
 public:
  std::expected<void, std::string> store(const std::string& key) override {
    wait_open("store:" + key);
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("refused"));
    held_ = key;
    return {};
  }
  std::expected<void, std::string> remove() override {
    wait_open("remove");
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("refused"));
    held_.reset();
    return {};
  }
  std::expected<std::optional<std::string>, std::string> read() override {
    wait_open("read");
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("refused"));
    return held_;
  }

  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    cv_.notify_all();
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  void hold(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    held_ = std::move(key);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `n` calls have started.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  // Records the call before it waits, so wait_calls also sees a call that hangs. Waiting gives the
  // mutex back, so a test can still open the store.
  void wait_open(std::string call) {
    std::unique_lock lock(mutex_);
    calls_.push_back(std::move(call));
    // wait_calls and held calls share this variable, hence notify_all.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  bool fail_ = false;
  std::optional<std::string> held_;
  std::vector<std::string> calls_;
};

class KeyStoreTest : public ::testing::Test {
 protected:
  ~KeyStoreTest() override { fake_->set_open(true); }  // lets a held call end
  // Declared before store_, which is built from it.
  std::shared_ptr<FakeStore> fake_ = std::make_shared<FakeStore>();
  KeyStore store_{fake_};
};

TEST_F(KeyStoreTest, WritesOnlyWhatDiffersFromTheKnownContent) {
  fake_->hold("stored");
  auto read = store_.read(10s, nullptr);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "stored");

  // The page sends the whole record on every filter click: the same key costs nothing.
  for (const char* key : {"stored", "stored", "new", "new"}) store_.put(std::string(key));
  // The worker may take these puts one by one or find some replaced by later ones. Both ways give
  // one store:new: "stored" equals the known content, and the second "new" equals the first.
  ASSERT_TRUE(store_.wait_idle(10s));
  store_.put(std::nullopt);
  store_.put(std::string());  // empty counts as none
  // None and the empty key both ask for a removal; a second one finds the content already known to
  // be none.
  ASSERT_TRUE(store_.wait_idle(10s));
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"read", "store:new", "remove"}));

  // A refused write leaves the content unknown, so the next request tries again.
  fake_->set_fail(true);
  LogCapture log;
  store_.put(std::string("again"));
  ASSERT_TRUE(store_.wait_idle(10s));
  fake_->set_fail(false);
  store_.put(std::string("again"));
  ASSERT_TRUE(store_.wait_idle(10s));
  // One read, store:new, remove and two tries of store:again make five.
  EXPECT_EQ(fake_->calls().size(), 5u);
  EXPECT_EQ(log.count("WARN", "Failed to store API key in keyring: refused"), 1u) << log.dump();
  EXPECT_FALSE(log.contains("", "again"));
}

TEST_F(KeyStoreTest, SilentStoreNeverHoldsUpTheCallerAndEndsWithTheLastKey) {
  fake_->set_open(false);
  const auto started = std::chrono::steady_clock::now();
  store_.put(std::string("first"));
  // Without this wait the worker might not have taken "first" yet; the puts below would replace it
  // and store:first would be missing from the list.
  ASSERT_TRUE(fake_->wait_calls(1));
  for (const char* key : {"second", "third", "last"}) store_.put(std::string(key));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The held call still counts as work, although a later put is waiting too.
  EXPECT_FALSE(store_.wait_idle(100ms));

  fake_->set_open(true);
  ASSERT_TRUE(store_.wait_idle(10s));
  // The waiting requests were replaced by the newest one.
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"store:first", "store:last"}));
  // Asked after the list was checked, because this direct read adds a call of its own.
  EXPECT_EQ(fake_->read().value(), "last");
}

TEST_F(KeyStoreTest, ReadGivesUpAfterItsLimitAndHandsTheKeyOverLater) {
  fake_->hold("late-key");
  fake_->set_open(false);
  std::promise<KeyStore::ReadResult> late;
  const auto started = std::chrono::steady_clock::now();
  auto read = store_.read(200ms, [&late](KeyStore::ReadResult r) { late.set_value(std::move(r)); });
  EXPECT_FALSE(read.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  fake_->set_open(true);
  // The callback may have set the value already; the promise keeps it until the future is taken.
  auto arrived = late.get_future();
  ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(arrived.get().value(), "late-key");
  store_.put(std::string("late-key"));  // known from the late read: nothing to write
  ASSERT_TRUE(store_.wait_idle(10s));
  EXPECT_EQ(fake_->calls(), std::vector<std::string>{"read"});
}

class StartupRead : public testing::TempHome {
 protected:
  void TearDown() override {
    // Opened first, so that a worker still held in a call can finish.
    fake_->set_open(true);
    TempHome::TearDown();
  }
  std::shared_ptr<FakeStore> fake_ = std::make_shared<FakeStore>();
  KeyStore store_{fake_};
};

TEST_F(StartupRead, LockedStoreStartsWithoutTheKeyAndALogLine) {
  write_settings(R"({"min_tier":"B","max_alerts":500,"audio_alerts":false})");
  fake_->hold("k-locked");
  fake_->set_open(false);
  LogCapture log;
  std::promise<std::string> late;
  // The file has no key, so the store is asked. It stays shut past the 300 ms, and the key has to
  // come through the callback instead.
  const RuntimeSettings s = load_settings_for_startup(
      store_, 300ms, [&late](std::string key) { late.set_value(std::move(key)); });
  EXPECT_EQ(s.min_tier, "B");
  EXPECT_EQ(s.api_key, std::nullopt);
  EXPECT_TRUE(log.contains("WARN", "The secret store did not answer within 300 ms")) << log.dump();

  fake_->set_open(true);
  auto key = late.get_future();
  ASSERT_EQ(key.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(key.get(), "k-locked");
  EXPECT_FALSE(log.contains("", "k-locked"));
}

TEST_F(StartupRead, AnsweringStoreGivesTheKeyAndNoFileReadsNothing) {
  fake_->hold("k-open");
  EXPECT_EQ(load_settings_for_startup(store_, 10s, nullptr).api_key, std::nullopt);
  EXPECT_TRUE(fake_->calls().empty()) << "built-in record: the store is not asked";

  write_settings(R"({"min_tier":"A","max_alerts":100,"audio_alerts":true})");
  LogCapture log;
  // A null callback will do, as the open store answers well within 10 s and the late path is not
  // taken.
  EXPECT_EQ(load_settings_for_startup(store_, 10s, nullptr).api_key, "k-open");
  fake_->set_fail(true);
  // The refusal arrives in time, so it is logged once, by the caller and not by the late callback.
  EXPECT_EQ(load_settings_for_startup(store_, 10s, nullptr).api_key, std::nullopt);
  EXPECT_EQ(log.count("WARN", "Failed to read API key from keyring: refused"), 1u) << log.dump();
}

}  // namespace
}  // namespace kestrune
