/*
 * Runs the desktop process from start to exit. Worker threads drive an Asio io_context for the
 * feeds, the cache writer and other background tasks, while the shell's GTK loop runs on the
 * calling thread. The start-up step loads settings and cache, registers the commands and spawns
 * the tasks; feed events then pass through one sink to the notifier, the journal and the page, and
 * the page's commands come back through the dispatcher. On exit the shutdown signal goes out
 * first, the waits for cache and key store are bounded, and the journal is flushed after the
 * threads have ended.
 */
#include "kestrune/app/startup.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrune/app/app_state.hpp"
#include "kestrune/app/desktop_app.hpp"
#include "kestrune/app/desktop_notifier.hpp"
#include "kestrune/app/speech_commands.hpp"
#include "kestrune/app/network_monitor.hpp"
#include "kestrune/feed/alert_cache.hpp"
#include "kestrune/feed/event_sink.hpp"
#include "kestrune/feed/feed_health.hpp"
#include "kestrune/feed/supervisor.hpp"
#include "kestrune/journal/journal.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/runtime/network_change.hpp"
#include "kestrune/settings/key_store.hpp"
#include "kestrune/settings/url_rules.hpp"
#include "kestrune/shell/event_queue.hpp"
#include "kestrune/windows/layout.hpp"
#include "kestrune/windows/window_manager.hpp"
#if KESTRUNE_WITH_SIDE_FEEDS
#include "kestrune/side_feeds/side_feed.hpp"
#endif

namespace kestrune {
namespace {

namespace asio = boost::asio;

constexpr int kRuntimeThreads = 2;
// Spent separately on the cache writer and on the key store, so these two waits can hold up the
// exit for 4 s together.
constexpr std::chrono::seconds kFinalFlushWait{2};
// How long the window waits for the stored key before it opens without it.
constexpr std::chrono::milliseconds kStartupKeyWait{3000};

// Passes feed events on to the page under their own names, after the tap and the journal have seen
// the kinds meant for them. The tap may be empty and the journal null; the page gets the event
// either way.
class ShellEventSink final : public EventSink {
 public:
  using Tap = std::function<void(const std::string& new_alert_json)>;
  ShellEventSink(Shell& shell, Tap on_new_alert, std::shared_ptr<Journal> journal)
      : shell_(shell), on_new_alert_(std::move(on_new_alert)), journal_(std::move(journal)) {}
  void emit(std::string_view name, std::string json) override {
    if (name == "new-alert") {
      if (on_new_alert_) on_new_alert_(json);
      // Every accepted alert, live or recovered, passes here once: the journal's copy.
      if (journal_) journal_->append_alert(json);
    } else if (journal_ && name == "new-pattern") {
      // The stamp is the local time of receipt put through the arrival estimate, not the raw local
      // clock.
      journal_->append_pattern(json, feed_health().arrival().service_time(utc_now()));
    } else if (journal_ && name == "new-news") {
      journal_->append_news(json, feed_health().arrival().service_time(utc_now()));
    }
    // Moved only here, because the tap and the journal above still read the text.
    shell_.emit(std::string(name), std::move(json));
  }

 private:
  Shell& shell_;
  Tap on_new_alert_;
  std::shared_ptr<Journal> journal_;
};

// Meant for co_spawn's completion handlers, which get a null pointer when a task ended normally;
// that case stays silent. Rethrowing is how the message is reached, and the last catch takes
// whatever does not derive from std::exception.
void log_task_end(const char* task, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger("app")->error("Task {} ended with an error: {}", task, e.what());
  } catch (...) {
    logger("app")->error("Task {} ended with an error", task);
  }
}

// Everything the start-up step makes, kept until the process ends.
struct Running {
  std::optional<AppState> state;
  std::shared_ptr<ShellEventSink> sink;
  // Ready once the cache writer's coroutine has ended, with or without an error; it stays invalid
  // if start-up never got that far.
  std::future<void> cache_writer_done;
  std::shared_ptr<DesktopNotifier> notifier;  // none without a session bus
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<Journal> journal;  // none when no data directory could be named
  std::shared_ptr<Speaker> speaker;
  std::shared_ptr<WindowManager> windows;
  std::unique_ptr<NetworkMonitor> network_monitor;
};

// Opened on the journal's own thread: a slow or broken disk never holds up the window.
std::shared_ptr<Journal> start_journal(const RuntimeSettings& settings) {
  auto path = journal_path();
  if (!path) {
    logger("journal")->error(
        "Journal unavailable, running without it: neither XDG_DATA_HOME nor HOME names a "
        "directory");
    return nullptr;
  }
  JournalOptions options;
  options.path = std::move(*path);
  options.retention_days = settings.journal_retention_days;
  // Mebibytes to bytes: 200 becomes 209,715,200. The value is widened to 64 bits before the shift,
  // since 4096 would already overflow 32 bits.
  options.max_bytes = std::uint64_t{settings.journal_max_mb} << 20;
  return Journal::start(std::move(options));
}

// Tier-A alerts go to the notifier on the GTK thread while the user wants them.
ShellEventSink::Tap notification_tap(Shell& shell, asio::io_context& io, SharedSettings settings,
                                     std::weak_ptr<DesktopNotifier> notifier) {
  // With no notifier the sink gets an empty tap and skips the call altogether.
  if (notifier.expired()) return {};
  return [&shell, strand = asio::make_strand(io), settings, notifier](const std::string& json) {
    auto alert = tier_a_alert(json);
    if (!alert) return;
    asio::co_spawn(
        strand,
        [&shell, settings, notifier, alert = std::move(*alert)]() -> asio::awaitable<void> {
          // Read afresh for each alert, so a changed setting applies without a restart. The read
          // may suspend, which is why it sits in a coroutine of its own and does not hold up the
          // feed that called the tap.
          if (!(co_await settings->read())->desktop_notifications) co_return;
          shell.post([notifier, alert] {
            // Locked only on the GTK thread, where run also drops the notifier. An alert posted
            // before that and handled after it finds null and is ignored.
            if (auto n = notifier.lock()) n->offer(alert);
          });
        },
        asio::detached);
  };
}

// A key that the secret store gives only after the window is up: kept until the shared state
// exists, then put into the settings (unless the user has entered one meanwhile).
class LateKey {
 public:
  // Safe to call from another thread than attach: the mutex settles which came first. Before
  // attach the key is parked in early_; after it, the key goes straight to the callback.
  void deliver(std::string key) {
    std::unique_lock lock(mutex_);
    if (!apply_) {
      early_ = std::move(key);
      return;
    }
    auto apply = apply_;
    // The callback runs without the lock, so it cannot deadlock by coming back here.
    lock.unlock();
    apply(std::move(key));
  }
  void attach(std::function<void(std::string)> apply) {
    std::unique_lock lock(mutex_);
    apply_ = apply;
    // Installing the callback and taking the parked key happen under one lock, so a key is neither
    // lost nor applied twice. A deliver that ran earlier left its key here, and one that runs
    // later sees apply_ and calls it itself.
    auto early = std::exchange(early_, std::nullopt);
    lock.unlock();
    if (early) apply(std::move(*early));
  }

 private:
  std::mutex mutex_;
  std::function<void(std::string)> apply_;
  std::optional<std::string> early_;
};

// The page holds a copy of the settings and sends it back whole on every save: it is told of
// the key, so that copy never carries the stale empty one.
asio::awaitable<void> use_late_key(AppState app, std::string key,
                                   std::function<void(std::string settings_json)> announce) {
  RuntimeSettings current;
  {
    auto settings = co_await app.settings->write();
    // A key already present wins, and the late one is dropped without any reconnect.
    if (settings->api_key) co_return;
    settings->api_key = std::move(key);
    // The copy lets the write lock go at the end of this block; the sends below may suspend and
    // must not keep the settings locked meanwhile.
    current = *settings;
  }
  announce(current.to_json());
  const std::string base = current.api_url_or_default();
  ReconnectConfig alerts{derive_ws_url(base, "/api/ws/alerts"), current.protocol, current.quic_url,
                         current.api_key};
  WsReconnectConfig patterns{derive_ws_url(base, "/api/ws/patterns"), current.api_key};
  WsReconnectConfig news{derive_ws_url(base, "/api/ws/news"), current.api_key};
  // The feeds were started without the key, so each is told to reconnect with it. The sends run
  // one after another, and a queue that is full holds back those after it.
  co_await app.reconnect_tx.send(std::move(alerts));
  co_await app.pattern_reconnect_tx.send(std::move(patterns));
  co_await app.news_reconnect_tx.send(std::move(news));
}

// Gathers the shared handles and callbacks that the page's commands work on. The handles come from
// the same AppState the feeds use, so a command sees the feeds' current alerts and statuses.
std::shared_ptr<CommandState> command_state(const AppState& app, std::shared_ptr<KeyStore> store) {
  auto state = std::make_shared<CommandState>();
  state->alerts = app.alerts;
  state->connection_status = app.connection_status;
  state->pattern_connection_status = app.pattern_connection_status;
  state->news_connection_status = app.news_connection_status;
  state->settings = app.settings;
  // Translates the commands' own reconnect type into the feed's. The coroutine reads tx from this
  // closure, so the CommandState holding it must outlive a call that is still waiting.
  state->reconnect_alerts = [tx = app.reconnect_tx](AlertFeedReconnect r) -> asio::awaitable<bool> {
    ReconnectConfig config{std::move(r.ws_url), std::move(r.protocol), std::move(r.quic_url),
                           std::move(r.api_key)};
    co_return co_await tx.send(std::move(config));
  };
  state->pattern_reconnect_tx = app.pattern_reconnect_tx;
  state->news_reconnect_tx = app.news_reconnect_tx;
  state->cache_path = app.cache_path;
  state->put_api_key = [store](std::optional<std::string> key) { store->put(std::move(key)); };
  state->save_settings = [](const RuntimeSettings& s) { return s.save(); };
  return state;
}

void startup_step(Shell& shell, asio::io_context& io, Dispatcher& dispatcher, Running& running) {
  auto log = logger("app");
  running.key_store = std::make_shared<KeyStore>(secret_service_backend());
  auto late_key = std::make_shared<LateKey>();
  // Waits at most kStartupKeyWait for the stored key. One that arrives later goes to late_key,
  // which holds it because the shared state it belongs in does not exist yet.
  RuntimeSettings settings =
      load_settings_for_startup(*running.key_store, kStartupKeyWait,
                                [late_key](std::string key) { late_key->deliver(std::move(key)); });
  const std::filesystem::path cache_path = alert_cache_path();
  // Settings come before the cache because loading it takes max_alerts. The result also carries
  // the receiving ends of the reconnect queues, which are moved into their consumers further down.
  auto parts = make_app_state(io.get_executor(), settings,
                              load_alert_cache(cache_path, settings.max_alerts), cache_path);
  running.state = parts.state;
  const AppState& app = *running.state;
  running.journal = start_journal(settings);

  // Attached only now that there is a state to write to; a key that is already waiting is applied
  // during this call. The work is spawned on io, so the thread that delivers the key never waits
  // for the settings lock.
  late_key->attach([&io, &shell, app](std::string key) {
    auto announce = [&shell](std::string json) { shell.emit("settings-changed", std::move(json)); };
    asio::co_spawn(io, use_late_key(app, std::move(key), std::move(announce)),
                   [](std::exception_ptr e) { log_task_end("late API key", e); });
  });

  auto window = make_shell_window_control(shell, open_in_desktop_browser);
  add_app_commands(dispatcher, command_state(app, running.key_store), window);
#if KESTRUNE_WITH_API
  add_api_commands(dispatcher, app.settings);
#endif
  add_feed_health_command(dispatcher);
  add_journal_commands(dispatcher, running.journal, window);
  add_live_export_command(dispatcher, app.alerts, window);
  // Connects to the speech service only when first asked to speak or for its status.
  running.speaker = Speaker::start("kestrune-monitor");
  add_speech_commands(dispatcher, running.speaker);

  // The windows of the last session come back around the main one.
  const auto saved_layout = layout_path();
  running.windows = std::make_shared<WindowManager>(shell, saved_layout, io.get_executor());
  running.windows->add_commands(dispatcher);
  // Without a path for the layout the session starts from the single-window one.
  running.windows->restore(saved_layout ? load_layout(*saved_layout) : Layout::single());

  (void)shell.set_title("main", "kestrune Monitor v" + std::string(kAppVersion));

  // A future lets run wait for the writer from outside any coroutine. It is fulfilled after an
  // error too, so a writer that failed does not cost the full wait at exit.
  std::promise<void> writer_done;
  running.cache_writer_done = writer_done.get_future();
  asio::co_spawn(
      asio::make_strand(io),
      start_cache_writer(app.alerts, app.cache_path, app.cache_notify, app.shutdown_tx.subscribe()),
      [done =
           std::make_shared<std::promise<void>>(std::move(writer_done))](std::exception_ptr error) {
        log_task_end("cache writer", error);
        done->set_value();
      });

  // The tap keeps only a weak pointer, taken here, so run has to set the notifier before this
  // step; one made later would never be used.
  running.sink = std::make_shared<ShellEventSink>(
      shell, notification_tap(shell, io, app.settings, running.notifier), running.journal);
  // The feeds start from the settings as loaded above, not from the shared copy. A key applied in
  // between still reaches them, through their reconnect queues.
  const std::string base = settings.api_url_or_default();
  const std::string alerts_url = derive_ws_url(base, "/api/ws/alerts");
  // Each long-running task gets a strand of its own: its handlers never run on two threads at
  // once, while separate tasks can still run side by side.
  asio::co_spawn(
      asio::make_strand(io),
      start_consumer(
          ReconnectConfig{alerts_url, settings.protocol, settings.quic_url, settings.api_key},
          running.sink, app.shutdown_tx.subscribe(), std::move(parts.reconnect_rx), app.alerts,
          app.settings, app.cache_notify, app.connection_status),
      [](std::exception_ptr e) { log_task_end("alert feed", e); });

  // The desktop's network changes reach the feeds (on their own threads) through the announcer.
  running.network_monitor = std::make_unique<NetworkMonitor>([log] {
    log->info("Network changed: the feeds move to the new network");
    network_changes().announce();
  });

  const std::string pattern_url = derive_ws_url(base, "/api/ws/patterns");
  log->info("Starting pattern WebSocket consumer: {}", pattern_url);
  const std::string news_url = derive_ws_url(base, "/api/ws/news");
#if KESTRUNE_WITH_SIDE_FEEDS
  // Owns a share of the sink, so the sink lives as long as either side feed holds a copy of this.
  auto emit = [sink = running.sink](std::string_view event, std::string json) {
    emit_event(*sink, event, std::move(json));
  };
  asio::co_spawn(
      asio::make_strand(io),
      run_side_feed(
          pattern_feed_kind(),
          SideFeedTask{emit, pattern_url, settings.api_key, app.shutdown_tx.subscribe(),
                       app.pattern_connection_status, std::move(parts.pattern_reconnect_rx)}),
      [](std::exception_ptr e) { log_task_end("pattern feed", e); });
  log->info("Starting news WebSocket consumer: {}", news_url);
  asio::co_spawn(
      asio::make_strand(io),
      run_side_feed(news_feed_kind(),
                    SideFeedTask{emit, news_url, settings.api_key, app.shutdown_tx.subscribe(),
                                 app.news_connection_status, std::move(parts.news_reconnect_rx)}),
      [](std::exception_ptr e) { log_task_end("news feed", e); });
#else
  // The pattern and news consumers join here once their library is built; until then their
  // reconnect queues stay open with no reader, so requests for them wait in the single slot.
  log->info("Starting news WebSocket consumer: {}", news_url);
  log->warn("Pattern and news feeds are not built into this binary");
#endif
}

}  // namespace

int run(GResource* page_assets, std::function<void(Shell&)> after_startup) {
  DesktopApp desktop;
  // An instance that has handed over to a running one leaves here, before any thread or window
  // exists.
  if (desktop.register_instance() == DesktopApp::Role::handed_over) return 0;

  asio::io_context io;
  // Keeps io.run from returning while nothing is queued yet; without it the workers could end
  // before start-up spawns the first task.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < kRuntimeThreads; ++i) workers.emplace_back([&io] { io.run(); });

  Dispatcher dispatcher(io.get_executor());
  // Declared before the shell, like the dispatcher, and therefore destroyed after it: the shell's
  // hooks hold references to both.
  Running running;
  bool started = false;

  ShellConfig config;
  config.assets = AssetBundle(page_assets, "/kestrune/ui");
  config.bench = bench_knobs_from_env();
  config.start_page = page_with_knobs(config.start_page, config.bench);
  config.on_startup = [&](Shell& shell) {
    startup_step(shell, io, dispatcher, running);
    started = true;
    if (after_startup) after_startup(shell);
  };
  config.on_command = [&](Shell&, CommandCall call, Responder responder) {
    // The handlers are registered during start-up, so a command that comes earlier gets a clear
    // refusal.
    if (!started) {
      responder.reject("the application is still starting");
      return;
    }
    auto reply = std::make_shared<Responder>(std::move(responder));
    dispatcher.dispatch(
        call.command, call.args_json,
        [reply](CommandResult result) {
          if (result) {
            reply->resolve(std::move(*result));
          } else {
            reply->reject(std::move(result.error()));
          }
        },
        std::move(call.window));
  };
  config.on_window_closed = [&](Shell&, const std::string& label) {
    // The window manager exists only once the start-up step has made it.
    if (running.windows) running.windows->window_closed(label);
  };

  int status = 0;
  {
    Shell shell(std::move(config));
    desktop.attach(shell.window(), [&shell](std::string symbol) {
      shell.emit_to(kMainWindow, "open-symbol-dossier", "{\"symbol\":" + json_quote(symbol) + "}");
    });
    if (desktop.can_notify()) {
      running.notifier = std::make_shared<DesktopNotifier>(desktop.application(), [&shell] {
        return !shell.is_closed() && shell.any_window_active();
      });
    }
    // A terminal's Ctrl-C or a session's SIGTERM closes the window like the user would.
    auto close = +[](gpointer data) -> gboolean {
      (void)static_cast<Shell*>(data)->close_window();
      // Keeping the source lets a second Ctrl-C work as well, and leaves the ids valid for the
      // removal after the loop.
      return G_SOURCE_CONTINUE;
    };
    // GLib calls the handler from its main loop and not from inside the signal, so it may use the
    // window.
    const guint sigint = g_unix_signal_add(SIGINT, close, &shell);
    const guint sigterm = g_unix_signal_add(SIGTERM, close, &shell);
    shell.run();
    // Dropped while the shell is still alive, because the notifier's callback refers to it.
    running.network_monitor.reset();
    running.notifier.reset();
    g_source_remove(sigint);
    g_source_remove(sigterm);

    // The window is gone: stop every task and give the cache writer its final flush.
    if (running.state) {
      // The workers must still be running here, as they carry out the writer's final flush.
      running.state->shutdown_tx.send(true);
      if (running.cache_writer_done.valid() &&
          running.cache_writer_done.wait_for(kFinalFlushWait) != std::future_status::ready) {
        logger("app")->warn("Alert cache was not flushed within {} s", kFinalFlushWait.count());
        status = 0;
      }
    }
    // A key saved just before closing still reaches the store.
    if (running.key_store && !running.key_store->wait_idle(kFinalFlushWait)) {
      logger("app")->warn("The secret store did not finish within {} s", kFinalFlushWait.count());
    }
    // The order matters: both waits above are over before io stops, since stopping abandons
    // whatever is still queued. The join then makes sure no worker is left using the shell or the
    // running state when they are destroyed.
    work.reset();
    io.stop();
    for (auto& w : workers) w.join();
    // The feeds are stopped: what they handed over last goes to disk before the process ends.
    if (running.journal) running.journal->flush();
  }
  return status;
}

}  // namespace kestrune
