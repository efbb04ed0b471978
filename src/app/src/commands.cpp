#include "kestrune/app/commands.hpp"

#include <algorithm>
#include <boost/url.hpp>
#include <system_error>
#include <vector>

#include "kestrune/model/alert_row.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/url_rules.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;

// Implements the commands that read and change the program's own state and window, and registers
// them with the dispatcher. Handlers answer with JSON text, or with an error text when something
// fails; "null" stands for success without a value. They share one CommandState, whose alerts,
// flags and settings each have their own lock, and they copy what they need under a lock and
// release it before long waits. A settings change flows from the page through the stored copy and
// the saved file to the reconnect requests for the three feeds.
std::string json_text(std::string_view text) {
  JsonWriter w;
  w.string(text);
  return w.take();
}

std::string json_bool(bool value) {
  return value ? "true" : "false";
}

// Same value or both absent; an absent value differs from any text.
bool connection_changed(const RuntimeSettings& a, const RuntimeSettings& b) {
  // Only these four values decide whether the feeds must reconnect; a save that changes anything
  // else leaves the running connections alone.
  return a.api_url != b.api_url || a.api_key != b.api_key || a.protocol != b.protocol ||
         a.quic_url != b.quic_url;
}

struct FeedUrls {
  std::string alerts;
  std::string patterns;
  std::string news;
};

// All three addresses come from one base, the configured API address or its default, so changing
// that setting moves every feed.
FeedUrls feed_urls(const RuntimeSettings& settings) {
  const std::string base = settings.api_url_or_default();
  return {derive_ws_url(base, "/api/ws/alerts"), derive_ws_url(base, "/api/ws/patterns"),
          derive_ws_url(base, "/api/ws/news")};
}

constexpr std::string_view kQueueClosed = "channel closed";

// Copies the rows under the lock, then reverses and serialises the copy after releasing it, so
// whoever else needs the list waits only for the copy. Rows stored as a, b, c are returned as c,
// b, a.
asio::awaitable<CommandResult> get_alerts(std::shared_ptr<CommandState> state) {
  std::vector<AlertRow> rows;
  {
    auto alerts = co_await state->alerts->lock();
    rows.assign(alerts->begin(), alerts->end());
  }
  std::reverse(rows.begin(), rows.end());
  co_return to_json(std::span<const AlertRow>(rows));
}

asio::awaitable<CommandResult> get_connection_status(std::shared_ptr<CommandState> state) {
  bool connected = false;
  {
    auto flag = co_await state->connection_status->lock();
    connected = *flag;
  }
  // The flag's lock is already released here. The two locks are never held together, so no lock
  // order arises, but the two values may come from slightly different moments.
  std::string protocol;
  {
    auto settings = co_await state->settings->read();
    protocol = settings->protocol;
  }
  JsonWriter w;
  w.begin_object();
  w.key("connected").boolean(connected);
  // Any protocol value other than "quic" is shown as WebSocket.
  w.key("protocol").string(protocol == "quic" ? "QUIC" : "WebSocket");
  w.end_object();
  co_return w.take();
}

asio::awaitable<CommandResult> get_flag(SharedFlag flag) {
  bool value = false;
  {
    auto guard = co_await flag->lock();
    value = *guard;
  }
  co_return json_bool(value);
}

asio::awaitable<CommandResult> clear_alerts(std::shared_ptr<CommandState> state) {
  {
    // The lock is held over both steps, so no other holder of it can add a row between emptying
    // the list and removing the cache file.
    auto alerts = co_await state->alerts->lock();
    alerts->clear();
    std::error_code ignored;  // a missing file is fine
    std::filesystem::remove(state->cache_path, ignored);
  }
  co_return "null";
}

asio::awaitable<CommandResult> get_settings(std::shared_ptr<CommandState> state) {
  RuntimeSettings copy;
  {
    auto settings = co_await state->settings->read();
    copy = *settings;
  }
  // The log line names the address and protocol but leaves out the API key.
  logger("commands")
      ->info("get_settings called - api_url: {}, protocol: {}",
             copy.api_url ? *copy.api_url : std::string("None"), copy.protocol);
  co_return copy.to_json();
}

// Side-feed requests: waiting for room, a closed queue is ignored.
asio::awaitable<void> queue_side_feeds(std::shared_ptr<CommandState> state, FeedUrls urls,
                                       std::optional<std::string> api_key) {
  // Named first: g++ 12 mishandles braced temporaries inside co_await expressions.
  WsReconnectConfig pattern{urls.patterns, api_key};
  WsReconnectConfig news{urls.news, api_key};
  // Each send may suspend until its queue has room, so the news request is not queued until the
  // pattern request has been dealt with.
  co_await state->pattern_reconnect_tx.send(std::move(pattern));
  co_await state->news_reconnect_tx.send(std::move(news));
}

asio::awaitable<CommandResult> update_settings(std::shared_ptr<CommandState> state,
                                               CommandArgs args) {
  // Unreadable settings end the command here, before the stored copy is touched.
  auto incoming = RuntimeSettings::from_json(args.element("settings"));
  if (!incoming) co_return std::unexpected(incoming.error());
  RuntimeSettings next = std::move(*incoming);
  // Saves from filters, panes and sizes send back the page's whole copy, whose key may be stale
  // (a key the secret store gave after the page read its settings): only a save that says the
  // user edited the key field may change or remove it.
  const bool key_edited = args.boolean("apiKeyEdited");

  bool changed = false;
  {
    // The write lock covers reading the old key, comparing and storing, so no other save can slip
    // in between. It is released before the file is written and the feeds are asked to reconnect.
    auto settings = co_await state->settings->write();
    // This must come before the comparison. If the stored key is K and the page sends none without
    // an edit, next gets K back and the key does not count as a change; otherwise every such save
    // would reconnect the feeds.
    if (!key_edited) next.api_key = settings->api_key;
    changed = connection_changed(next, *settings);
    *settings = next;
  }
  // Also called when the edited key is absent, which passes on that the user removed it.
  if (key_edited) state->put_api_key(next.api_key);
  if (auto saved = state->save_settings(next); !saved) co_return std::unexpected(saved.error());
  if (!changed) co_return "null";

  const FeedUrls urls = feed_urls(next);
  logger("commands")
      ->info("Connection settings changed, triggering reconnection ({}: {})", next.protocol,
             next.protocol == "quic" ? next.quic_url : urls.alerts);
  AlertFeedReconnect request{urls.alerts, next.protocol, next.quic_url, next.api_key};
  // The alert feed is asked first. If its request cannot be queued, the command fails and the
  // pattern and news feeds are not asked.
  const bool queued = co_await state->reconnect_alerts(std::move(request));
  if (!queued) co_return std::unexpected(std::string(kQueueClosed));
  co_await queue_side_feeds(state, urls, next.api_key);
  co_return "null";
}

// Requests a reconnect of all three feeds whether or not any setting changed, unlike
// update_settings.
asio::awaitable<CommandResult> reconnect(std::shared_ptr<CommandState> state) {
  FeedUrls urls;
  AlertFeedReconnect request;
  {
    auto settings = co_await state->settings->read();
    urls = feed_urls(*settings);
    request =
        AlertFeedReconnect{urls.alerts, settings->protocol, settings->quic_url, settings->api_key};
  }
  logger("commands")->info("Manual reconnect requested (all consumers)");
  const bool queued = co_await state->reconnect_alerts(std::move(request));
  if (!queued) co_return std::unexpected(std::string(kQueueClosed));
  // The side-feed requests are built from a copy: holding the read lock while waiting for room
  // would let a waiting writer hold back every other reader, the alert intake among them.
  FeedUrls current;
  std::optional<std::string> api_key;
  {
    // Read a second time because the settings may have changed while the alert request was
    // waiting; the side feeds then get the current addresses and key.
    auto settings = co_await state->settings->read();
    current = feed_urls(*settings);
    api_key = settings->api_key;
  }
  co_await queue_side_feeds(state, current, std::move(api_key));
  co_return "null";
}

// Turns the outcome of a window operation into a command result: success becomes "null" and an
// error text is passed on unchanged. An awaitable can only be moved, hence the std::move before
// waiting on it.
asio::awaitable<CommandResult> from_window(
    asio::awaitable<std::expected<void, std::string>> operation) {
  auto done = co_await std::move(operation);
  if (!done) co_return std::unexpected(done.error());
  co_return "null";
}

}  // namespace

// The symbol is added as a query parameter so that Boost.URL escapes it. "A&B" becomes
// symbol=A%26B and stays one value instead of starting a second parameter. The base must itself be
// a valid URL, because the constructor throws if it is not.
std::string chart_page_url(std::string_view symbol) {
  boost::urls::url url(kChartPageBase);
  url.params().append({"symbol", symbol});
  return std::string(url.buffer());
}

// The handlers capture the shared pointers by value, so the state and the window control live at
// least as long as the registered commands.
void add_app_commands(Dispatcher& d, std::shared_ptr<CommandState> state,
                      std::shared_ptr<WindowControl> window) {
  const auto none = std::vector<ArgSpec>{};
  d.add("get_alerts", none, [state](CommandArgs) { return get_alerts(state); });
  d.add("get_connection_status", none,
        [state](CommandArgs) { return get_connection_status(state); });
  d.add("get_pattern_connection_status", none,
        [state](CommandArgs) { return get_flag(state->pattern_connection_status); });
  d.add("get_news_connection_status", none,
        [state](CommandArgs) { return get_flag(state->news_connection_status); });
  d.add("clear_alerts", none, [state](CommandArgs) { return clear_alerts(state); });
  d.add("set_always_on_top", {{"enabled", ArgType::boolean, true}}, [window](CommandArgs args) {
    return from_window(window->set_always_on_top(args.window(), args.boolean("enabled")));
  });
  d.add("close_window", none,
        [window](CommandArgs args) { return from_window(window->close_window(args.window())); });
  d.add("open_devtools", none, [window](CommandArgs args) -> asio::awaitable<CommandResult> {
    logger("commands")->info("open_devtools command called");
    auto opened = co_await window->open_devtools(args.window());
    if (!opened) co_return std::unexpected(opened.error());
    logger("commands")->info("devtools opened");
    co_return "null";
  });
  d.add("get_settings", none, [state](CommandArgs) { return get_settings(state); });
  // apiKeyEdited is optional, and leaving it out reads as false, which keeps the stored key.
  d.add("update_settings",
        {{"settings", ArgType::object, true}, {"apiKeyEdited", ArgType::boolean, false}},
        [state](CommandArgs args) { return update_settings(state, std::move(args)); });
  d.add("reconnect", none, [state](CommandArgs) { return reconnect(state); });
  d.add("open_tradingview", {{"symbol", ArgType::text, true}},
        [window](CommandArgs args) -> asio::awaitable<CommandResult> {
          auto opened = co_await window->open_url(chart_page_url(args.text("symbol")));
          if (!opened) co_return std::unexpected(opened.error());
          co_return "null";
        });
  // Needs no lock and no waiting, so it is answered directly inside dispatch instead of being
  // started on the runtime.
  d.add_immediate("get_version", [] { return CommandResult(json_text(kAppVersion)); });
}

}  // namespace kestrune
