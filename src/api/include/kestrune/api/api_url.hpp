#pragma once
// Request addresses of the service's HTTP API.
//
// The base URL is used exactly as stored (a trailing "/" is kept); every value inserted into a
// path segment or a query is percent-encoded so that it can never change the request's meaning.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::api {

// Everything except RFC 3986 unreserved characters is percent-encoded, so one value stays
// one path segment or one query value whatever it holds ("/", "?", "&", "#", blanks).
std::string encode_path_segment(std::string_view value);
std::string encode_query_value(std::string_view value);

// Symbols go into paths upper-cased (ASCII letters only; tickers are ASCII).
std::string upper_symbol(std::string_view symbol);

std::string recent_alerts_url(std::string_view base, std::int64_t limit);
std::string recent_news_url(std::string_view base, std::int64_t limit);
std::string symbol_alerts_url(std::string_view base, std::string_view symbol, std::int64_t page,
                              std::int64_t per_page);
std::string symbol_news_url(std::string_view base, std::string_view symbol, std::int64_t page,
                            std::int64_t per_page);
// The symbols keep their case; each one is encoded and they are joined by a plain ",".
std::string news_for_symbols_url(std::string_view base, std::span<const std::string> symbols,
                                 std::int64_t limit);
std::string article_url(std::string_view base, std::string_view article_id);
std::string symbol_profile_url(std::string_view base, std::string_view symbol);
std::string candles_url(std::string_view base, std::string_view symbol, std::string_view timeframe,
                        std::int64_t limit);
std::string pattern_watchlist_url(std::string_view base);

}  // namespace kestrune::api
