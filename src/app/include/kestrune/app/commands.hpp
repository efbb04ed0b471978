#pragma once
// The page commands that act on the application's own state, window and settings.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune/app/dispatcher.hpp"
#include "kestrune/feed/shared_state.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/runtime/queue.hpp"

namespace kestrune {

class Journal;

inline constexpr std::string_view kAppVersion = "0.9.260 (46e9a5d2)";
inline constexpr std::string_view kChartPageBase = "https://www.tradingview.com/chart/";

// The alert feed's new connection settings, as the supervisor is handed them.
struct AlertFeedReconnect {
  std::string ws_url;  // without the key
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> api_key;
};

// What the commands reach: the shared members of the application state plus the few outside
// effects (secret store, settings file), so each can be swapped in tests.
struct CommandState {
  SharedAlerts alerts;
  SharedFlag connection_status;
  SharedFlag pattern_connection_status;
  SharedFlag news_connection_status;
  SharedSettings settings;
  // Waits for room in the supervisor's single-slot queue; false once the supervisor is gone.
  std::function<boost::asio::awaitable<bool>(AlertFeedReconnect)> reconnect_alerts;
  QueueSender<WsReconnectConfig> pattern_reconnect_tx;
  QueueSender<WsReconnectConfig> news_reconnect_tx;
  std::filesystem::path cache_path;
  // Hands the new key (none: no entry) to the secret store and returns at once: the store's
  // calls run on its own thread, never on the runtime.
  std::function<void(std::optional<std::string>)> put_api_key;
  std::function<std::expected<void, std::string>(const RuntimeSettings&)> save_settings;
};

// Window operations on the window named by its label (the calling window's); run on the GTK
// thread by the real implementation.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> set_always_on_top(
      std::string window, bool on) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> close_window(
      std::string window) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> open_devtools(
      std::string window) = 0;
  // Hands an outside address to the desktop's opener.
  virtual boost::asio::awaitable<std::expected<void, std::string>> open_url(std::string url) = 0;
  // The desktop's save dialog over the calling window, offering `suggested_name`: the path the
  // user chose, or none when they cancelled.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
  choose_save_path(std::string suggested_name) = 0;
};

// The chart page of a symbol; the symbol is one percent-encoded query value.
std::string chart_page_url(std::string_view symbol);

// Adds, in catalogue order, every command of this file plus "get_version".
void add_app_commands(Dispatcher& dispatcher, std::shared_ptr<CommandState> state,
                      std::shared_ptr<WindowControl> window);

// "get_feed_health": each feed's state and last message, and the alert feed's arrival delay.
void add_feed_health_command(Dispatcher& dispatcher);

// "search_journal": the History view's search of the session journal, by symbol, kinds, tiers,
// words and time range, newest first, a page at a time. "export_journal": the same search's
// results (all pages, up to 100,000 alerts) as CSV or JSON, to a file the user picks in the
// desktop's save dialog. "read_journal": every alert oldest first from a time, a page at a time,
// for a replay. Without a journal (none could be opened) each fails with "The journal is not
// available".
void add_journal_commands(Dispatcher& dispatcher, std::shared_ptr<Journal> journal,
                          std::shared_ptr<WindowControl> window);

// "export_alerts": the live table's rows as the page shows them (each named "<timestamp> <symbol>
// <alert type>", in the page's order) as CSV or JSON, to a file the user picks in the desktop's
// save dialog. Rows the alert list no longer holds are left out.
void add_live_export_command(Dispatcher& dispatcher, SharedAlerts alerts,
                             std::shared_ptr<WindowControl> window);

// The queries of the service's HTTP API (present when the API library is built).
void add_api_commands(Dispatcher& dispatcher, SharedSettings settings);

}  // namespace kestrune
