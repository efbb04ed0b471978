/*
 * Puts request URLs together from the base, fixed path pieces and the caller's values. Fixed text
 * goes in as written, while symbols, ids and timeframes pass through an encoder first and numbers
 * through decimal. The functions keep no state, check no ranges and return strings of their own.
 */
#include "kestrune/api/api_url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <string>

namespace kestrune::api {

namespace {

std::string decimal(std::int64_t value) {
  return std::to_string(value);
}

// The parts are views, often of temporaries made in the caller's braces. Those live until the call
// has returned, and the result is a copy.
std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (auto part : parts) out += part;
  return out;
}

}  // namespace

std::string encode_path_segment(std::string_view value) {
  // "." and ".." are unreserved but would be read as dot-segments and move the request
  // to another path; encoded they stay a plain segment.
  if (value == ".") return "%2E";
  // Only the exact values need this: "a.b" or "..." is no dot-segment and goes through the general
  // encoder unchanged.
  if (value == "..") return "%2E%2E";
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// A blank becomes %20 rather than "+", so "a b&c" turns into "a%20b%26c". Dots need no special
// case, since dot-segments exist only in paths.
std::string encode_query_value(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// Compares byte ranges instead of asking the locale, so the result is the same everywhere and
// bytes outside a to z stay as they are.
std::string upper_symbol(std::string_view symbol) {
  std::string out(symbol);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string recent_alerts_url(std::string_view base, std::int64_t limit) {
  return join(base, {"/api/alerts/recent?limit=", decimal(limit)});
}

std::string recent_news_url(std::string_view base, std::int64_t limit) {
  return join(base, {"/api/news/recent?limit=", decimal(limit)});
}

std::string symbol_alerts_url(std::string_view base, std::string_view symbol, std::int64_t page,
                              std::int64_t per_page) {
  // For the symbol "brk/b" the path segment becomes "BRK%2FB": the slash belongs to the symbol and
  // must not start a new segment.
  return join(base, {"/api/symbols/", encode_path_segment(upper_symbol(symbol)),
                     "/alerts?page=", decimal(page), "&per_page=", decimal(per_page)});
}

std::string symbol_news_url(std::string_view base, std::string_view symbol, std::int64_t page,
                            std::int64_t per_page) {
  return join(base, {"/api/symbols/", encode_path_segment(upper_symbol(symbol)),
                     "/news?page=", decimal(page), "&per_page=", decimal(per_page)});
}

std::string news_for_symbols_url(std::string_view base, std::span<const std::string> symbols,
                                 std::int64_t limit) {
  std::string list;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i != 0) list += ',';
    // Encoding each symbol before joining keeps a comma inside a symbol apart from the separators:
    // "A,B" and "C" give "A%2CB,C".
    list += encode_query_value(symbols[i]);
  }
  return join(base, {"/api/news?symbols=", list, "&limit=", decimal(limit)});
}

std::string article_url(std::string_view base, std::string_view article_id) {
  // Unlike a symbol, the id keeps its case.
  return join(base, {"/api/news/", encode_path_segment(article_id)});
}

std::string symbol_profile_url(std::string_view base, std::string_view symbol) {
  return join(base, {"/api/symbols/", encode_path_segment(upper_symbol(symbol)), "/profile"});
}

std::string candles_url(std::string_view base, std::string_view symbol, std::string_view timeframe,
                        std::int64_t limit) {
  return join(base, {"/api/candles/", encode_path_segment(upper_symbol(symbol)),
                     "?timeframe=", encode_query_value(timeframe), "&limit=", decimal(limit)});
}

std::string pattern_watchlist_url(std::string_view base) {
  return join(base, {"/api/watchlist/symbols/patterns"});
}

}  // namespace kestrune::api
