#pragma once
// The page's queries of the service's HTTP API: history, articles, profile, candles and the
// pattern watchlist. Each answers with one JSON text for the page, or an error text.
//
// The settings are copied under their read lock and released before any network activity, so
// a query started before a settings change completes with the old values.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/model/alert_row.hpp"

namespace kestrune {
struct RuntimeSettings;
}

namespace kestrune::api {

// A command's answer: JSON text for the page, or the error text shown to the user.
using CommandResult = std::expected<std::string, std::string>;

// What a query needs from the settings, copied once per call.
struct ApiContext {
  std::string base_url;  // api_url, or the service's default; used as stored
  std::optional<std::string> api_key;
  std::int64_t startup_alerts_limit = 50;
  std::int64_t startup_news_limit = 20;
};

ApiContext api_context_from(const RuntimeSettings& settings);

// The recent alerts as rows, in the order received; `limit` defaults to startup_alerts_limit.
boost::asio::awaitable<std::expected<std::vector<AlertRow>, std::string>> fetch_recent_alert_rows(
    ApiContext ctx, std::optional<std::int64_t> limit);
// Array of alert rows, in the order received; `limit` defaults to startup_alerts_limit.
boost::asio::awaitable<CommandResult> fetch_recent_alerts(ApiContext ctx,
                                                          std::optional<std::int64_t> limit);
// Array of news articles; `limit` defaults to startup_news_limit.
boost::asio::awaitable<CommandResult> fetch_recent_news(ApiContext ctx,
                                                        std::optional<std::int64_t> limit);
// The service's page of one symbol's history, unchanged; page 1 and 50 per page by default.
boost::asio::awaitable<CommandResult> fetch_symbol_alerts(ApiContext ctx, std::string symbol,
                                                          std::optional<std::int64_t> page,
                                                          std::optional<std::int64_t> per_page);
boost::asio::awaitable<CommandResult> fetch_symbol_news(ApiContext ctx, std::string symbol,
                                                        std::optional<std::int64_t> page,
                                                        std::optional<std::int64_t> per_page);
// Array of news articles about any of `symbols`; `limit` defaults to 50.
boost::asio::awaitable<CommandResult> fetch_news_for_symbols(ApiContext ctx,
                                                             std::vector<std::string> symbols,
                                                             std::optional<std::int64_t> limit);
// One article with its body.
boost::asio::awaitable<CommandResult> fetch_article_content(ApiContext ctx, std::string article_id);
// The service's JSON, unchanged. Candles default to timeframe "5s" and limit 500.
boost::asio::awaitable<CommandResult> fetch_symbol_profile(ApiContext ctx, std::string symbol);
boost::asio::awaitable<CommandResult> fetch_candles(ApiContext ctx, std::string symbol,
                                                    std::optional<std::string> timeframe,
                                                    std::optional<std::int64_t> limit);
// A JSON string: "Added X to pattern watchlist" / "Removed X from pattern watchlist".
boost::asio::awaitable<CommandResult> add_to_pattern_watchlist(ApiContext ctx, std::string symbol);
boost::asio::awaitable<CommandResult> remove_from_pattern_watchlist(ApiContext ctx,
                                                                    std::string symbol);
// The symbols on the pattern watchlist, as a JSON array of upper-case texts (the service answers
// {"symbols":[...]}; anything else is refused with "Failed to parse response: ...").
boost::asio::awaitable<CommandResult> fetch_pattern_watchlist(ApiContext ctx);

}  // namespace kestrune::api
