/*
 * Drives the application's commands by name and JSON arguments through a real Dispatcher and
 * checks the JSON answers and side effects. The fixture runs an io_context on two threads, and the
 * test thread plays the feeds' supervisor by taking reconnect requests from single-slot queues.
 * Settings, alerts and status flags live in one shared CommandState, which the tests also read and
 * change through its async locks. Much of the file is about waiting: a full slot, a busy side feed
 * or a mute secret store may delay one command but must not hold up the others. The journal and
 * export commands are tested on dispatchers of their own.
 */
#include "kestrune/app/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrune/feed/intake.hpp"
#include "kestrune/journal/journal.hpp"
#include "kestrune/model/alert_row.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/key_store.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Stands in for the real windows and notes each request as text, so a test can compare the whole
// sequence. The handlers run on the io_ threads, hence the mutex.
class RecordingWindow final : public WindowControl {
 public:
  asio::awaitable<std::expected<void, std::string>> set_always_on_top(std::string window,
                                                                      bool on) override {
    // A plain mutex is enough here because the coroutine does not suspend while holding it.
    std::lock_guard lock(mutex);
    calls.push_back(window + (on ? ":on_top:true" : ":on_top:false"));
    co_return std::expected<void, std::string>{};
  }
  // Fails on purpose and records nothing, so a test can see a handler's error come back as the
  // command's error.
  asio::awaitable<std::expected<void, std::string>> close_window(std::string) override {
    co_return std::unexpected(std::string("the window is closed"));
  }
  asio::awaitable<std::expected<void, std::string>> open_devtools(std::string window) override {
    std::lock_guard lock(mutex);
    calls.push_back(window + ":devtools");
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> open_url(std::string url) override {
    std::lock_guard lock(mutex);
    calls.push_back("open:" + url);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> choose_save_path(
      std::string suggested_name) override {
    std::lock_guard lock(mutex);
    calls.push_back("save:" + suggested_name);
    co_return save_answer;
  }
  // Three answers are possible: a path, an empty optional for a cancelled dialog, or an error. The
  // default is the cancelled dialog. Tests set it between calls.
  std::expected<std::optional<std::string>, std::string> save_answer;
  std::mutex mutex;
  std::vector<std::string> calls;
};

// The real dispatcher and commands over real shared members; the alert feed's queue is a real
// single-slot queue whose receiver the test holds, the store and the file are recorders.
class Commands : public ::testing::Test {
 protected:
  // Without the work guard, run() would return at once on the still idle context and the threads
  // would end before the first command.
  Commands() : work_(asio::make_work_guard(io_)) {
    // Two threads let commands, feeds and timers really overlap, which the lock tests below depend
    // on.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    const auto ex = io_.get_executor();
    // With one slot per queue, a second request has to wait until the first is taken. The tests
    // use this to hold a command at a known point.
    auto [alert_tx, alert_rx] = make_queue<AlertFeedReconnect>(ex, kSingleSlot);
    auto [pattern_tx, pattern_rx] = make_queue<WsReconnectConfig>(ex, kSingleSlot);
    auto [news_tx, news_rx] = make_queue<WsReconnectConfig>(ex, kSingleSlot);
    alert_rx_ = alert_rx;
    pattern_rx_ = pattern_rx;
    news_rx_ = news_rx;
    state_ = std::make_shared<CommandState>();
    state_->alerts = std::make_shared<AsyncMutex<AlertList>>(ex);
    state_->connection_status = std::make_shared<AsyncMutex<bool>>(ex, false);
    // The pattern flag alone starts as true, so a status command that reads the wrong flag gives
    // itself away.
    state_->pattern_connection_status = std::make_shared<AsyncMutex<bool>>(ex, true);
    state_->news_connection_status = std::make_shared<AsyncMutex<bool>>(ex, false);
    state_->settings = std::make_shared<AsyncRwLock<RuntimeSettings>>();
    // The coroutine reads tx out of this closure, so the function has to stay in state_ until a
    // waiting send is done.
    state_->reconnect_alerts = [tx = alert_tx](AlertFeedReconnect r) -> asio::awaitable<bool> {
      co_return co_await tx.send(std::move(r));
    };
    state_->pattern_reconnect_tx = pattern_tx;
    state_->news_reconnect_tx = news_tx;
    // Process id and test name keep tests that run at the same time in separate processes out of
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrune-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    state_->cache_path = dir_ / "alert_cache.json";
    // A missing key and an empty one both count as a deletion.
    state_->put_api_key = [this](std::optional<std::string> key) {
      std::lock_guard lock(mutex_);
      store_.push_back(key && !key->empty() ? "set:" + *key : std::string("delete"));
    };
    // A failing save returns before it is recorded, so saved_ holds successful saves only.
    state_->save_settings = [this](const RuntimeSettings& s) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      if (save_error_) return std::unexpected(*save_error_);
      saved_.push_back(s);
      return {};
    };
    // The commands share state_ rather than a copy of it, so a test can still swap a callback
    // after this, as the one with the silent store does.
    add_app_commands(dispatcher_, state_, window_);
  }

  // stop() makes run() return even if a command still waits on a full queue. The joins have to
  // come next, because code on those threads uses the directory and the members that go away
  // afterwards.
  ~Commands() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  // Sends a command and returns at once, for tests that must act while it is still waiting. The
  // promise is shared because the callback may run after this function has returned, and because a
  // promise itself cannot be copied.
  std::future<CommandResult> start(std::string_view name, std::string_view args = "{}",
                                   std::string window = "main") {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    dispatcher_.dispatch(
        name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); },
        std::move(window));
    return future;
  }
  // The time limit turns a command that hangs into an ordinary error, so a deadlock shows up as a
  // failed check instead of a test run that never ends.
  CommandResult call(std::string_view name, std::string_view args = "{}",
                     std::string window = "main") {
    auto f = start(name, args, std::move(window));
    if (f.wait_for(10s) != std::future_status::ready) return std::unexpected("timed out");
    return f.get();
  }
  // Blocks the test thread without a time limit, so use it only where a request is due. To check
  // that nothing was sent, use try_receive.
  template <class T>
  std::optional<T> take(const QueueReceiver<T>& rx) {
    return asio::co_spawn(io_, rx.receive(), asio::use_future).get();
  }

  RuntimeSettings current_settings() {
    // The coroutine reads its capture from a temporary closure. That closure lives until the end
    // of the full expression, so the get() must stay in this same statement; the other capturing
    // lambdas passed to co_spawn here follow the same rule.
    return asio::co_spawn(
               io_,
               [s = state_->settings]() -> asio::awaitable<RuntimeSettings> {
                 auto held = co_await s->read();
                 co_return *held;
               }(),
               asio::use_future)
        .get();
  }

  // Leaves apiKeyEdited out unless asked for. Without it the command treats the key in the record
  // as not meant to change anything.
  static std::string settings_json(const RuntimeSettings& s, bool key_edited = false) {
    return "{\"settings\":" + s.to_json() + (key_edited ? ",\"apiKeyEdited\":true}" : "}");
  }

  // Has to come before work_ and dispatcher_, since both are built from its executor and members
  // are initialised in the order of their declaration.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<CommandState> state_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  Dispatcher dispatcher_{io_.get_executor()};
  QueueReceiver<AlertFeedReconnect> alert_rx_;
  QueueReceiver<WsReconnectConfig> pattern_rx_;
  QueueReceiver<WsReconnectConfig> news_rx_;
  std::filesystem::path dir_;
  // Guards the recorders below while callbacks run on the io_ threads. Tests touch them without
  // it, but only before a command starts or after its answer has arrived.
  std::mutex mutex_;
  std::vector<std::string> store_;
  std::vector<RuntimeSettings> saved_;
  std::optional<std::string> save_error_;
};

TEST_F(Commands, ArgumentsAreCheckedBeforeAnyHandlerRuns) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // An explicit null counts as a missing argument, while a value of the wrong type gets a message
  // of its own that names the expected type.
  for (const Case& c : {
           Case{"no_such_command", "{}", "unknown command `no_such_command`"},
           Case{"set_always_on_top", "{}",
                "command `set_always_on_top`: missing argument `enabled`"},
           Case{"set_always_on_top", R"({"enabled":null})",
                "command `set_always_on_top`: missing argument `enabled`"},
           Case{"set_always_on_top", R"({"enabled":"yes"})",
                "command `set_always_on_top`: argument `enabled` must be a boolean"},
           Case{"open_tradingview", R"({"symbol":5})",
                "command `open_tradingview`: argument `symbol` must be a text"},
           Case{"update_settings", R"({"settings":[]})",
                "command `update_settings`: argument `settings` must be an object"},
           Case{"get_alerts", "[]", "command `get_alerts`: arguments must be an object"},
       }) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
  // The refused set_always_on_top calls would have left an entry here had they reached the
  // handler.
  EXPECT_TRUE(window_->calls.empty());

  // Well-formed calls reach the handlers; extra keys are ignored.
  // Window operations act on the calling window.
  EXPECT_EQ(call("set_always_on_top", R"({"enabled":true,"extra":1})").value(), "null");
  // Answers are JSON text, so a string comes with its quotes and a command without a result
  // answers null.
  EXPECT_EQ(call("get_version").value(), "\"0.9.260 (46e9a5d2)\"");
  EXPECT_EQ(call("close_window").error(), "the window is closed");
  EXPECT_EQ(call("open_devtools", "{}", "w2").value(), "null");
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"main:on_top:true", "w2:devtools"}));
}

TEST_F(Commands, AlertsComeNewestFirstAndClearingRemovesTheCacheFile) {
  auto rows = alert_rows_from_json("[]");
  ASSERT_TRUE(rows.has_value());
  // Rows as the intake keeps them: oldest first.
  asio::co_spawn(
      io_,
      [alerts = state_->alerts]() -> asio::awaitable<void> {
        auto held = co_await alerts->lock();
        for (const char* symbol : {"OLD", "MID", "NEW"}) {
          AlertRow row{};
          row.symbol = symbol;
          held->push_back(row);
        }
      }(),
      asio::use_future)
      .get();
  auto answer = call("get_alerts").value();
  // Positions in the JSON text stand for the order of the rows.
  const auto first_new = answer.find("\"NEW\"");
  const auto first_old = answer.find("\"OLD\"");
  ASSERT_NE(first_new, std::string::npos) << answer;
  EXPECT_LT(first_new, answer.find("\"MID\""));
  EXPECT_LT(answer.find("\"MID\""), first_old);

  // Gives clear_alerts a file to remove; the second call below then finds none.
  std::ofstream(state_->cache_path) << "[]";
  EXPECT_EQ(call("clear_alerts").value(), "null");
  EXPECT_FALSE(std::filesystem::exists(state_->cache_path));
  EXPECT_EQ(call("clear_alerts").value(), "null");  // no file: still fine
  EXPECT_EQ(call("get_alerts").value(), "[]");
}

TEST_F(Commands, StatusesReportFlagsAndTheProtocolFromSettings) {
  EXPECT_EQ(call("get_connection_status").value(), R"({"connected":false,"protocol":"WebSocket"})");
  // Changes the shared record directly, so the next answer is right only if the command reads the
  // settings anew on each call. The stored "quic" has to come out in its display form.
  asio::co_spawn(
      io_,
      [s = state_->settings]() -> asio::awaitable<void> {
        auto held = co_await s->write();
        held->protocol = "quic";
      }(),
      asio::use_future)
      .get();
  EXPECT_EQ(call("get_connection_status").value(), R"({"connected":false,"protocol":"QUIC"})");
  EXPECT_EQ(call("get_pattern_connection_status").value(), "true");
  EXPECT_EQ(call("get_news_connection_status").value(), "false");
}

TEST_F(Commands, SettingsChangeOutsideTheConnectionSavesWithoutReconnecting) {
  LogCapture log;
  // The command takes a complete record, so tests start from the current one and change just the
  // field they are about.
  RuntimeSettings next = current_settings();
  next.sound_volume = 77;
  EXPECT_EQ(call("update_settings", settings_json(next)).value(), "null");
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].sound_volume, 77);
  EXPECT_TRUE(store_.empty());  // the key field was not edited
  EXPECT_FALSE(log.contains("", "Connection settings changed"));
  // try_receive does not wait, so an empty queue gives a plain no where take would hang.
  EXPECT_FALSE(alert_rx_.try_receive().has_value());
  EXPECT_FALSE(pattern_rx_.try_receive().has_value());
  EXPECT_EQ(current_settings().sound_volume, 77);
}

// A page copy read before the secret store answered carries no key; a save from a filter or a
// pane size sends that copy back and must leave the key that arrived meanwhile alone.
TEST_F(Commands, SaveFromAStaleCopyKeepsTheKeyThatArrivedLate) {
  RuntimeSettings stale = current_settings();
  stale.api_key.reset();
  asio::co_spawn(
      io_,
      [s = state_->settings]() -> asio::awaitable<void> {
        (co_await s->write())->api_key = "late-secret-key";
      }(),
      asio::use_future)
      .get();
  stale.min_tier = "A";
  // The copy has no key and the call does not say the key was edited, so the absence must not be
  // read as a removal. The other fields of the copy still apply.
  EXPECT_EQ(call("update_settings", settings_json(stale)).value(), "null");
  EXPECT_EQ(current_settings().api_key, std::optional<std::string>("late-secret-key"));
  EXPECT_EQ(current_settings().min_tier, "A");
  EXPECT_TRUE(store_.empty());
  // The key in use is the same before and after the save, so there is nothing to reconnect for.
  EXPECT_FALSE(alert_rx_.try_receive().has_value());
  EXPECT_FALSE(pattern_rx_.try_receive().has_value());
  // A key edited in the dialog still replaces it (or removes it).
  RuntimeSettings edited = current_settings();
  edited.api_key = "typed-key";
  // This time the connection does change. The call can still finish with nobody taking requests,
  // because all three slots are empty and hold one request each.
  EXPECT_EQ(call("update_settings", settings_json(edited, true)).value(), "null");
  EXPECT_EQ(store_, std::vector<std::string>{"set:typed-key"});
  EXPECT_EQ(current_settings().api_key, std::optional<std::string>("typed-key"));
}

TEST_F(Commands, DroppingTheKeyDeletesItAndReconnectsAllFeedsWithoutIt) {
  asio::co_spawn(
      io_,
      [s = state_->settings]() -> asio::awaitable<void> {
        auto held = co_await s->write();
        held->api_key = "old-secret-key";
        held->api_url = "http://host:8080/";
      }(),
      asio::use_future)
      .get();
  LogCapture log;
  RuntimeSettings next = current_settings();
  next.api_key.reset();
  // An edited key that is absent means removal, unlike the unedited one in the test before. The
  // requests are taken while the command may still be running.
  auto pending = start("update_settings", settings_json(next, true));
  auto alert_request = take(alert_rx_);
  auto pattern_request = take(pattern_rx_);
  auto news_request = take(news_rx_);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().value(), "null");
  ASSERT_TRUE(alert_request && pattern_request && news_request);
  EXPECT_EQ(alert_request->ws_url, "ws://host:8080/api/ws/alerts");
  // The requests carry the key themselves, so a feed reconnecting with an old request would go on
  // using the removed key.
  EXPECT_FALSE(alert_request->api_key.has_value());
  EXPECT_EQ(*pattern_request, (WsReconnectConfig{"ws://host:8080/api/ws/patterns", std::nullopt}));
  EXPECT_EQ(*news_request, (WsReconnectConfig{"ws://host:8080/api/ws/news", std::nullopt}));
  EXPECT_EQ(store_, std::vector<std::string>{"delete"});
  EXPECT_TRUE(log.contains("INFO", "Connection settings changed, triggering reconnection (" +
                                       default_protocol() +
                                       ": "
                                       "ws://host:8080/api/ws/alerts)"))
      << log.dump();
  // The key that was just dropped must not turn up in the log either.
  EXPECT_FALSE(log.contains("", "old-secret-key"));
}

TEST_F(Commands, FailedSaveKeepsTheRecordInMemoryAndRequestsNothing) {
  save_error_ = "Could not determine config directory";
  RuntimeSettings next = current_settings();
  next.api_url = "http://elsewhere:9000";
  next.api_key = "new-secret-key";
  // The failed save does not undo what has already been changed: memory keeps the new record and
  // the secret store has the new key. Only the reconnection is left out.
  EXPECT_EQ(call("update_settings", settings_json(next, true)).error(),
            "Could not determine config directory");
  EXPECT_EQ(current_settings().api_url, next.api_url);
  EXPECT_EQ(store_, std::vector<std::string>{"set:new-secret-key"});
  EXPECT_FALSE(alert_rx_.try_receive().has_value());

  // The page reads the new record back, key included; the log line never shows the key.
  LogCapture log;
  auto answer = call("get_settings").value();
  EXPECT_NE(answer.find("\"api_url\":\"http://elsewhere:9000\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("new-secret-key"), std::string::npos);
  EXPECT_TRUE(log.contains(
      "INFO",
      "get_settings called - api_url: http://elsewhere:9000, protocol: " + default_protocol()))
      << log.dump();
  EXPECT_FALSE(log.contains("", "new-secret-key"));
}

// The record is accepted or refused as a whole. Here min_tier alone would be valid, yet it is not
// applied, and the error names a missing field.
TEST_F(Commands, IncompleteRecordIsRefusedAndChangesNothing) {
  const RuntimeSettings before = current_settings();
  auto result = call("update_settings", R"({"settings":{"min_tier":"A","max_alerts":10}})");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("audio_alerts"), std::string::npos) << result.error();
  EXPECT_EQ(current_settings(), before);
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(store_.empty());
}

TEST_F(Commands, SecondReconnectWaitsUntilTheFirstIsTaken) {
  auto first = start("reconnect");
  // The first fills the alert slot and then the side-feed slots; take those so it can finish.
  auto p1 = take(pattern_rx_);
  auto n1 = take(news_rx_);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().value(), "null");

  auto second = start("reconnect");
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // the alert slot is full
  // Taking the first request frees the slot, and only then can the second command put in its own
  // and move on to the side feeds.
  auto a1 = take(alert_rx_);
  ASSERT_TRUE(a1.has_value());
  EXPECT_TRUE(a1->ws_url.starts_with("wss://") && a1->ws_url.ends_with("/api/ws/alerts"))
      << a1->ws_url;  // built from the service's default base URL
  auto p2 = take(pattern_rx_);
  auto n2 = take(news_rx_);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().value(), "null");
  // This is the second command's alert request, so the wait delayed it but did not lose it.
  EXPECT_TRUE(take(alert_rx_).has_value());
}

// Reads the settings the way the alert intake does, from the runtime; ready once the read lock
// was granted.
asio::awaitable<void> read_settings(SharedSettings settings) {
  auto held = co_await settings->read();
  (void)held->min_tier;
}

std::future<void> intake_read(asio::io_context& io, SharedSettings settings) {
  // A coroutine function keeps its parameters in its own frame, so it can go on running after this
  // function returns, which a lambda with captures could not.
  return asio::co_spawn(io, read_settings(std::move(settings)), asio::use_future);
}

// Alerts arriving every 10 ms through the real intake, as the supervisor hands them on.
asio::awaitable<void> feed_alerts(int count, SharedSettings settings, SharedAlerts alerts,
                                  SharedNotify notify, std::shared_ptr<EventSink> sink) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    AlertRow row{};
    // Symbols S0, S1 and so on keep the rows apart.
    row.symbol = "S" + std::to_string(i);
    co_await process_alert_row(row, settings, alerts, notify, sink);
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

TEST_F(Commands, ReconnectWaitingForAStuckSideFeedHoldsNoSettingsLock) {
  // The pattern consumer is stuck connecting: nobody takes its requests. The supervisor does.
  auto first = start("reconnect");
  ASSERT_TRUE(take(alert_rx_).has_value());
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);  // the side-feed slots were free
  auto second = start("reconnect");
  ASSERT_TRUE(take(alert_rx_).has_value());
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // waits on the pattern slot

  RuntimeSettings next = current_settings();
  // A new address makes the update ask for a reconnection, so it will wait at the same pattern
  // slot after it has changed the settings.
  next.api_url = "http://moved:9000";
  auto update = start("update_settings", settings_json(next));
  std::this_thread::sleep_for(200ms);  // lets the update reach the write lock
  // If the waiting reconnect kept its read lock, the update would wait for the write lock behind
  // it, and this read could in turn be held up behind the update. The alert intake would then
  // stand still because of a side feed.
  auto read = intake_read(io_, state_->settings);
  EXPECT_EQ(read.wait_for(5s), std::future_status::ready)
      << "the intake's settings read is held up";
  // The new address is already in force although the update has not answered yet: it writes the
  // record first, lets go of the lock and only then waits for the feeds.
  EXPECT_EQ(current_settings().api_url, next.api_url);

  // Once the pattern consumer takes its requests, everything completes.
  ASSERT_TRUE(take(alert_rx_).has_value());
  for (int i = 0; i < 3; ++i) {  // the two reconnects and the update
    // Pattern comes before news, as the commands send them. Taking news first could wait for a
    // request whose sender is itself still stuck at the pattern slot.
    ASSERT_TRUE(take(pattern_rx_).has_value());
    ASSERT_TRUE(take(news_rx_).has_value());
  }
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(update.get().value(), "null");
}

// A secret store that takes calls and never answers them until the test ends.
class SilentStore final : public SecretBackend {
 public:
  std::expected<void, std::string> store(const std::string&) override { return wait(); }
  std::expected<void, std::string> remove() override { return wait(); }
  std::expected<std::optional<std::string>, std::string> read() override {
    wait();
    return std::optional<std::string>();
  }
  // The flag is set under the mutex, so a caller that has just checked it cannot miss the wake-up
  // and sleep on.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::expected<void, std::string> wait() {
    std::unique_lock lock(mutex_);
    // Counted before blocking, so calls() includes a call that is still stuck.
    ++calls_;
    // The flag is never reset, so calls that arrive after the release return at once instead of
    // blocking again.
    cv_.wait(lock, [&] { return released_; });
    return std::unexpected(std::string("released"));
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
};

TEST_F(Commands, SecretStoreThatNeverAnswersStallsNeitherCommandsNorTimersNorAlerts) {
  auto silent = std::make_shared<SilentStore>();
  auto store = std::make_shared<KeyStore>(silent);
  // Replaces the recorder with a real KeyStore over the silent backend, so the commands take the
  // same way to the store as a real key would.
  state_->put_api_key = [store](std::optional<std::string> key) { store->put(std::move(key)); };
  // A failed ASSERT leaves the test early, and this destructor still lets the blocked store call
  // go. It is declared after store, so it also runs before the local reference to the KeyStore is
  // dropped.
  struct Release {
    std::shared_ptr<SilentStore> s;
    ~Release() { s->release(); }
  } release{silent};

  auto sink = std::make_shared<RecordingEventSink>();
  constexpr int kAlerts = 30;
  // Nobody waits for this coroutine; its progress is seen through the events in sink. Thirty rows
  // at 10 ms take at least 300 ms, so alerts keep coming while the keys are being changed.
  asio::co_spawn(io_,
                 feed_alerts(kAlerts, state_->settings, state_->alerts,
                             std::make_shared<Notify>(io_.get_executor()), sink),
                 asio::detached);

  RuntimeSettings next = current_settings();
  next.api_key = "first-key";
  // The slots are empty, so the only thing that could hold this update is the store that never
  // answers.
  auto one = start("update_settings", settings_json(next, true));
  ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(one.get().value(), "null");
  next.api_key = "second-key";
  // The first update's requests still fill the slots, so this one is not waited for until they
  // have been taken below.
  auto two = start("update_settings", settings_json(next, true));

  // A 50 ms timer on the runtime, timed from outside.
  const auto armed = std::chrono::steady_clock::now();
  // The lambda captures nothing, because its closure is gone while the coroutine still runs. Only
  // the future is kept, so that the time can be compared from the test thread.
  auto fired = asio::co_spawn(
      io_,
      []() -> asio::awaitable<std::chrono::steady_clock::time_point> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return std::chrono::steady_clock::now();
      }(),
      asio::use_future);

  ASSERT_EQ(fired.wait_for(10s), std::future_status::ready);
  EXPECT_LT(fired.get() - armed, 1s);  // generous: only a stalled runtime misses it
  // Both changed the connection, so both queued a reconnection; the supervisor takes them.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(take(alert_rx_).has_value());
    ASSERT_TRUE(take(pattern_rx_).has_value());
    ASSERT_TRUE(take(news_rx_).has_value());
  }
  ASSERT_EQ(two.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(two.get().value(), "null");
  EXPECT_TRUE(sink->wait_for("new-alert", kAlerts, 10s)) << sink->count("new-alert");
  EXPECT_EQ(silent->calls(), 1);  // still the first write; the second waits behind it
  // The newest key is in use although the store has not finished writing even the first one.
  EXPECT_EQ(current_settings().api_key, "second-key");
}

TEST_F(Commands, ClosedAlertQueueFailsReconnectWithItsText) {
  // The constructor's own copy of the receiver is long gone, so overwriting this one leaves the
  // queue without a reader and the send fails instead of waiting.
  alert_rx_ = {};  // the supervisor is gone
  EXPECT_EQ(call("reconnect").error(), "channel closed");
}

// The History view's search through the dispatcher: arguments checked and turned into a query
// of a real journal, pages chained by `next`.
TEST_F(Commands, JournalSearchChecksItsArgumentsAndPages) {
  JournalOptions options;
  options.path = dir_ / "journal.db";
  // A short window keeps the journal from holding the rows back for long.
  options.batch_window = 1ms;
  auto journal = Journal::start(options);
  std::vector<AlertRow> rows;
  for (int i = 0; i < 3; ++i) {
    AlertRow row;
    // 600 minutes after midnight is 10:00, so the rows are stamped 10:00, 10:01 and 10:02. The
    // time filters below depend on it.
    row.timestamp = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} +
                            std::chrono::minutes(600 + i)};
    // Row 0 is KCXA in tier C, row 1 is ABCD in tier C and row 2 is KCXA in tier A, so each filter
    // below has something to leave out.
    row.symbol = i == 1 ? "ABCD" : "KCXA";
    row.tier = i == 2 ? QualityTier::A : QualityTier::C;
    row.tier_display = std::string(wire_name(row.tier));
    row.details = "row " + std::to_string(i);
    rows.push_back(row);
    journal->append_alert(to_json(row));
  }
  // Rows are written in batches, so a search without this flush could miss some of them.
  journal->flush();
  Dispatcher with_journal(io_.get_executor());
  add_journal_commands(with_journal, journal, window_);
  auto search = [&](std::string_view args) {
    std::promise<CommandResult> p;
    // The callback may refer to the local promise because the next line blocks until it has been
    // answered.
    with_journal.dispatch("search_journal", args, [&p](CommandResult r) { p.set_value(r); });
    return p.get_future().get();
  };

  const std::string cmd = "command `search_journal`: argument ";
  for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"types":["hod"]})", cmd + "`types` unknown variant `hod`"},
           {R"({"types":"hod_break"})", cmd + "`types` must be an array of texts"},
           {R"({"tiers":["a"]})", cmd + "`tiers` unknown variant `a`"},
           {R"({"from":"yesterday"})", cmd + "`from` is not a date-time"},
           {R"({"to":"2026-13-01T00:00:00Z"})", cmd + "`to` is not a date-time"},
           {R"({"limit":0})", cmd + "`limit` must be from 1 to 1000"},
           {R"({"limit":1001})", cmd + "`limit` must be from 1 to 1000"},
           {R"({"before":-5})", cmd + "`before` must be above 0"},
       }) {
    auto r = search(args);
    ASSERT_FALSE(r.has_value()) << args;
    // Compared by its start only, as a message may go on with more detail.
    EXPECT_TRUE(r.error().starts_with(error)) << args << " -> " << r.error();
  }

  // The symbol matches whatever its case. With a limit of 1 the page holds just the newest KCXA
  // row, which is row 2, and next must be set because row 0 is still to come.
  auto first = search(R"({"symbol":"kcxa","limit":1})");
  ASSERT_TRUE(first.has_value()) << first.error();
  // The parser owns the memory behind page, so it has to outlive it.
  simdjson::dom::parser parser;
  auto page = parser.parse(*first);
  ASSERT_FALSE(page.error());
  const std::int64_t next = page["next"].get_int64().value();
  EXPECT_EQ(std::string(simdjson::minify(page["rows"].at(0).value())), to_json(rows[2]));
  // Continuing from next skips row 2, passes over ABCD and ends with row 0. A null next marks the
  // last page.
  EXPECT_EQ(search(R"({"symbol":"KCXA","before":)" + std::to_string(next) + "}").value(),
            "{\"rows\":[" + to_json(rows[0]) + "],\"next\":null}");
  // All filters must hold at once, and only row 2 meets them: tier A, its text, and 10:02 within
  // the range. The rows never set an alert type, so hod_break here relies on the default one.
  EXPECT_EQ(search(R"({"tiers":["A"],"types":["hod_break"],"text":"row 2",)"
                   R"("from":"2026-12-15T10:00:00Z","to":"2026-12-15T10:03:00Z"})")
                .value(),
            "{\"rows\":[" + to_json(rows[2]) + "],\"next\":null}");

  // A replay's pages, oldest first.
  std::promise<CommandResult> replayed;
  // The start time is inclusive: from 10:01 the oldest row is row 1, stamped exactly then. A
  // replay goes forward in time, unlike the search.
  with_journal.dispatch("read_journal", R"({"from":"2026-12-15T10:01:00Z","limit":1})",
                        [&replayed](CommandResult r) { replayed.set_value(r); });
  auto replay_page = replayed.get_future().get();
  ASSERT_TRUE(replay_page.has_value()) << replay_page.error();
  EXPECT_TRUE(replay_page->starts_with("{\"rows\":[" + to_json(rows[1]) + "],\"next\":"))
      << *replay_page;

  // Export: every page of the search into the file the dialog gave, or nothing when cancelled.
  auto export_call = [&](std::string_view args) {
    std::promise<CommandResult> p;
    with_journal.dispatch("export_journal", args, [&p](CommandResult r) { p.set_value(r); });
    return p.get_future().get();
  };
  EXPECT_EQ(export_call(R"({"format":"xml"})").error(),
            "command `export_journal`: argument `format` must be \"csv\" or \"json\"");
  // A cancelled dialog is no error; the command simply answers null.
  window_->save_answer = std::optional<std::string>();
  EXPECT_EQ(export_call(R"({"format":"csv"})").value(), "null");
  // The parent folder does not exist, so the file cannot be opened and the error must name the
  // path.
  const std::string missing = (dir_ / "no such folder" / "h.csv").string();
  window_->save_answer = missing;
  EXPECT_TRUE(
      export_call(R"({"format":"csv"})").error().starts_with("Could not write \"" + missing))
      << export_call(R"({"format":"csv"})").error();
  // The comma and the quotes are there to test the answer, which has to escape them in its JSON.
  const std::string file = (dir_ / "history, \"kcxa\".csv").string();  // used as given
  window_->save_answer = file;
  // The limit of 1 does not cut the export short: both KCXA rows are written, where a search would
  // have stopped after one.
  auto exported = export_call(R"({"symbol":"KCXA","format":"csv","limit":1})");
  ASSERT_TRUE(exported.has_value()) << exported.error();
  JsonWriter expected;
  expected.begin_object().key("path").string(file).key("rows").uint64(2);
  expected.key("truncated").boolean(false).end_object();
  EXPECT_EQ(*exported, expected.take());
  std::ifstream in(file, std::ios::binary);
  const std::string csv{std::istreambuf_iterator<char>(in), {}};
  // Two rows and the header line make three line ends.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
  EXPECT_LT(csv.find("row 2"), csv.find("row 0")) << csv;  // newest first
  EXPECT_EQ(csv.find("ABCD"), std::string::npos) << csv;
  // The rest of the suggested name is left open, so only its fixed start is compared.
  EXPECT_EQ(window_->calls.back().substr(0, 23), "save:kestrune-history-2");

  Dispatcher without_journal(io_.get_executor());
  // Without a journal the commands still exist, so the page gets a clear reason instead of an
  // unknown command.
  add_journal_commands(without_journal, nullptr, window_);
  std::promise<CommandResult> p;
  without_journal.dispatch("search_journal", "{}", [&p](CommandResult r) { p.set_value(r); });
  EXPECT_EQ(p.get_future().get().error(), "The journal is not available");
}

TEST_F(Commands, LiveExportWritesTheNamedRowsInThePagesOrder) {
  // Held: two KCXA alerts at the same second (different kinds) and one ABCD alert.
  const UtcTime t0{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h};
  asio::co_spawn(
      io_,
      [alerts = state_->alerts, t0]() -> asio::awaitable<void> {
        auto held = co_await alerts->lock();
        for (auto [symbol, type, details] :
             {std::tuple{"KCXA", AlertType::hod_break, "first"},
              std::tuple{"KCXA", AlertType::squeeze, "second"},
              std::tuple{"ABCD", AlertType::hod_break, "third"}}) {
          AlertRow row{};
          // All three rows share one time, so time alone cannot tell them apart.
          row.timestamp = t0;
          row.symbol = symbol;
          row.alert_type = type;
          row.details = details;
          held->push_back(row);
        }
      }(),
      asio::use_future)
      .get();
  Dispatcher d(io_.get_executor());
  add_live_export_command(d, state_->alerts, window_);
  auto export_call = [&](std::string_view args) {
    std::promise<CommandResult> p;
    d.dispatch("export_alerts", args, [&p](CommandResult r) { p.set_value(r); });
    return p.get_future().get();
  };
  // An alert is named by its timestamp, symbol and type with a space between them, so the names
  // below must use the same time format as the page does.
  const std::string t = format_rfc3339(t0);
  for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"alerts":["x"],"format":"csv"})", "`x` is not \"<timestamp> <symbol> <type>\""},
           {R"({"alerts":["noon KCXA hod_break"],"format":"csv"})", "has a bad timestamp"},
           {R"({"alerts":[")" + t + R"( KCXA hod"],"format":"csv"})", "unknown variant `hod`"},
           {R"({"alerts":[],"format":"xls"})", "`format` must be"},
       }) {
    auto r = export_call(args);
    ASSERT_FALSE(r.has_value()) << args;
    EXPECT_NE(r.error().find(error), std::string::npos) << args << " -> " << r.error();
  }
  // The arguments are checked before the user is asked for a file.
  EXPECT_TRUE(window_->calls.empty()) << "no dialog for a refused call";

  const std::string file = (dir_ / "live.json").string();
  window_->save_answer = file;
  // the page's order, a row no longer held and one named twice
  auto done = export_call(R"({"format":"json","alerts":[")" + t + R"( ABCD hod_break",")" + t +
                          R"( GONE hod_break",")" + t + R"( KCXA squeeze",")" + t +
                          R"( KCXA squeeze"]})");
  ASSERT_TRUE(done.has_value()) << done.error();
  // Four names give two rows: GONE is not held and is skipped, and the squeeze named twice is
  // written once.
  EXPECT_NE(done->find("\"rows\":2"), std::string::npos) << *done;
  std::ifstream in(file, std::ios::binary);
  const std::string json{std::istreambuf_iterator<char>(in), {}};
  // ABCD was named first and so comes first, although it is held last.
  EXPECT_LT(json.find("third"), json.find("second")) << json;
  // This row differs from the squeeze only in its type, so it would appear if the lookup ignored
  // the type.
  EXPECT_EQ(json.find("first"), std::string::npos) << json;
  EXPECT_EQ(window_->calls.back().substr(0, 21), "save:kestrune-alerts-");
}

TEST(ChartPage, SymbolIsOneEncodedQueryValue) {
  // Dots and dashes are allowed in a query value and stay as they are.
  EXPECT_EQ(chart_page_url("BRK.B"), "https://www.tradingview.com/chart/?symbol=BRK.B");
  // Left unencoded, & would begin another parameter and # would cut off the rest as a fragment.
  EXPECT_EQ(chart_page_url("A&interval=1 #x"),
            "https://www.tradingview.com/chart/?symbol=A%26interval=1%20%23x");  // one value
  EXPECT_EQ(chart_page_url("--help"), "https://www.tradingview.com/chart/?symbol=--help");
}

}  // namespace
}  // namespace kestrune
