/*
 * Answers one HTTP request from the market and the pattern watchlist, both held by reference in
 * ApiState. The path is split into segments and tried against the routes in turn. The watchlist
 * route comes first, as it alone takes methods other than GET; the rest first bring the market up
 * to `now`, then read their parameters through Query and write records newest first. Bad input
 * comes back as an answer with an error status. Nothing here takes a lock, so the caller must keep
 * the market and the list from changing during a call.
 */
#include "http_api.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "kestrune/model/api_records.hpp"
#include "kestrune/model/json_writer.hpp"

namespace kestrune::sim {
namespace {

ApiAnswer json(std::string body) {
  return ApiAnswer{200, std::move(body), "application/json"};
}
ApiAnswer error(unsigned status, std::string_view text) {
  return ApiAnswer{status, error_body(text), "application/json"};
}
ApiAnswer text(unsigned status, std::string body) {
  return ApiAnswer{status, std::move(body), "text/plain; charset=utf-8"};
}

// Changes ASCII letters only and ignores the locale; other bytes, digits and punctuation pass
// through as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Symbols are letters, digits, '.' and '-', at most 12 characters.
bool valid_symbol(std::string_view s) {
  // Both cases pass, because read_symbols_body upper-cases a symbol after this check.
  if (s.empty() || s.size() > 12) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

struct Query {
  boost::urls::url_view url;

  // The first parameter with the key wins when it is repeated. A key without a value, as in
  // "?limit", gives an empty string, which differs from an absent key.
  std::optional<std::string> get(std::string_view key) const {
    for (auto p : url.params()) {
      if (p.key == key) return std::string(p.has_value ? p.value : "");
    }
    return std::nullopt;
  }

  // An integer parameter; absent gives `fallback`; text that is not an integer in range is an
  // error naming the parameter.
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t fallback,
                                                   std::int64_t min, std::int64_t max) const {
    auto v = get(key);
    if (!v) return fallback;
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // from_chars stops at the first character it can't use, so the pointer test refuses "12x",
    // where it stops at the x. Empty text, a leading space and a leading "+" fail as well, so
    // "limit=" is an error and does not give the fallback.
    if (ec != std::errc() || ptr != v->data() + v->size() || out < min || out > max) {
      return std::unexpected(
          fmt::format("query parameter {} must be an integer from {} to {}", key, min, max));
    }
    return out;
  }
};

// `symbol` must already be upper-case, since only the article's own symbols are converted here.
bool has_symbol(const std::vector<std::string>& symbols, std::string_view symbol) {
  return std::any_of(symbols.begin(), symbols.end(),
                     [&](const std::string& s) { return upper(s) == symbol; });
}

// The result points into the market's own alerts, so it must be used before the market changes.
// The symbol is compared exactly, so the caller upper-cases it first.
std::vector<const SentAlert*> alerts_of(const Market& m, std::string_view symbol) {
  std::vector<const SentAlert*> out;
  for (auto it = m.alerts().rbegin(); it != m.alerts().rend(); ++it) {
    if (it->row.symbol == symbol) out.push_back(&*it);
  }
  return out;
}

std::vector<const SentArticle*> articles_of(const Market& m, std::string_view symbol) {
  std::vector<const SentArticle*> out;
  for (auto it = m.articles().rbegin(); it != m.articles().rend(); ++it) {
    if (has_symbol(it->article.symbols, symbol)) out.push_back(&*it);
  }
  return out;
}

// {page, pages, total, <key>: [...]}, newest first.
template <typename T, typename Write>
std::string page_body(const std::vector<const T*>& items, std::int64_t page, std::int64_t per_page,
                      std::string_view key, Write write) {
  const auto total = static_cast<std::int64_t>(items.size());
  // Division rounded up: 101 items at 50 per page give (101 + 49) / 50 = 3 pages. With no items
  // the quotient is 0, and the maximum still reports one page. `per_page` must be at least 1,
  // which handle_api's range check ensures.
  const std::int64_t pages = std::max<std::int64_t>(1, (total + per_page - 1) / per_page);
  JsonWriter w;
  w.begin_object();
  w.key("page").int64(page);
  w.key("pages").int64(pages);
  w.key("total").int64(total);
  w.key("per_page").int64(per_page);
  w.key(key).begin_array();
  const std::int64_t first = (page - 1) * per_page;
  // Page 3 of 101 items at 50 per page starts at 100 and ends at min(101, 150), so it holds one
  // item. A page past the end starts beyond `total`, so the loop does not run and the array is
  // empty, without an error.
  for (std::int64_t i = first; i < std::min(total, first + per_page); ++i) {
    write(w, *items[static_cast<std::size_t>(i)]);
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string candles_body(const std::vector<Bar>& bars) {
  JsonWriter w;
  w.begin_array();
  for (const auto& b : bars) {
    w.begin_object();
    w.key("ts").string(format_rfc3339(b.start));
    w.key("open").float64(b.open);
    w.key("high").float64(b.high);
    w.key("low").float64(b.low);
    w.key("close").float64(b.close);
    w.key("volume").int64(b.volume);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string watchlist_body(const std::vector<std::string>& list) {
  JsonWriter w;
  w.begin_object();
  w.key("symbols").begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
  w.end_object();
  return w.take();
}

// {"symbols": ["ABC", ...]}: every symbol a valid ticker text.
std::expected<std::vector<std::string>, std::string> read_symbols_body(std::string_view body) {
  // The parser owns the parsed document, and the string views read below point into it. The
  // symbols are therefore copied into `out` before this function returns.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(body.data(), body.size()).get(doc)) {
    return std::unexpected(fmt::format("body is not JSON: {}", simdjson::error_message(err)));
  }
  simdjson::dom::object obj;
  if (doc.get(obj)) return std::unexpected("body must be an object with a symbols array");
  simdjson::dom::array arr;
  // A JSON object can repeat a key, and iterating over the fields shows each occurrence. Counting
  // them refuses {"symbols": ["A"], "symbols": ["B"]} with a count of 2, where one of the arrays
  // would otherwise be dropped silently.
  std::size_t seen = 0;
  for (auto field : obj) {
    if (field.key == "symbols") {
      ++seen;
      if (field.value.get(arr)) return std::unexpected("symbols must be an array of strings");
    }
  }
  if (seen != 1) return std::unexpected("body must hold exactly one symbols array");
  std::vector<std::string> out;
  for (auto v : arr) {
    std::string_view s;
    if (v.get(s)) return std::unexpected("symbols must be an array of strings");
    if (!valid_symbol(s)) return std::unexpected(fmt::format("invalid symbol: {}", s));
    out.push_back(upper(s));
  }
  if (out.empty()) return std::unexpected("symbols must not be empty");
  return out;
}

// POST and DELETE check the whole request before they touch the list, so a refused request leaves
// it as it was. Success returns the full list after the change. A bad body or a conflict is
// answered in plain text, while a wrong method gets the JSON error body.
ApiAnswer watchlist(ApiState& st, std::string_view method, std::string_view body) {
  if (method == "GET") return json(watchlist_body(st.watchlist));
  if (method != "POST" && method != "DELETE") return error(405, "method not allowed");
  auto symbols = read_symbols_body(body);
  if (!symbols) return text(400, symbols.error());
  auto& list = st.watchlist;
  if (method == "POST") {
    for (const auto& s : *symbols) {
      if (std::find(list.begin(), list.end(), s) != list.end()) {
        return text(409, fmt::format("{} is already on the pattern watchlist", s));
      }
    }
    for (const auto& s : *symbols) {
      // The search is repeated because one body may name a symbol twice: ["ABC", "abc"] passes the
      // loop above as ABC and ABC, and the second one is found here and not added again.
      if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
    }
    return json(watchlist_body(list));
  }
  for (const auto& s : *symbols) {
    if (std::find(list.begin(), list.end(), s) == list.end()) {
      return text(404, fmt::format("{} is not on the pattern watchlist", s));
    }
  }
  // A symbol named twice in the body is harmless here, as the second erase finds nothing.
  for (const auto& s : *symbols) std::erase(list, s);
  return json(watchlist_body(list));
}

}  // namespace

std::string error_body(std::string_view text) {
  JsonWriter w;
  w.begin_object().key("error").string(text).end_object();
  return w.take();
}

ApiAnswer handle_api(ApiState& st, std::string_view method, boost::urls::url_view url,
                     std::string_view body, UtcTime now) {
  std::vector<std::string> seg;
  // The segments come percent-decoded, so the comparisons below and the symbols and article ids
  // taken from the path work on plain text.
  for (auto s : url.segments()) seg.push_back(s);
  const Query q{url};
  Market& m = st.market;
  if (seg.size() < 2 || seg[0] != "api") return error(404, "not found");

  // This must stay ahead of the GET check, which would refuse POST and DELETE. It also answers
  // without advancing the market, which the watchlist does not depend on.
  if (seg.size() == 4 && seg[1] == "watchlist" && seg[2] == "symbols" && seg[3] == "patterns") {
    return watchlist(st, method, body);
  }
  if (method != "GET") return error(405, "method not allowed");
  // Prices move only when the market is advanced, so this comes before the reads below. Repeated
  // requests within the same 5-second step change nothing.
  m.advance_to(now);

  // /api/alerts/recent?limit=N
  if (seg.size() == 3 && seg[1] == "alerts" && seg[2] == "recent") {
    // A limit of 0 is valid and gives an empty array, because the loop condition fails at once.
    auto limit = q.integer("limit", 100, 0, 5000);
    if (!limit) return error(400, limit.error());
    std::vector<RecentAlertApiResponse> out;
    for (auto it = m.alerts().rbegin();
         it != m.alerts().rend() && static_cast<std::int64_t>(out.size()) < *limit; ++it) {
      out.push_back(to_api_record(*it));
    }
    return json(to_json(std::span<const RecentAlertApiResponse>(out)));
  }
  // /api/news/recent?limit=N and /api/news?symbols=A,B&limit=N
  if ((seg.size() == 3 && seg[1] == "news" && seg[2] == "recent") ||
      (seg.size() == 2 && seg[1] == "news")) {
    auto limit = q.integer("limit", 50, 0, 5000);
    if (!limit) return error(400, limit.error());
    std::vector<std::string> wanted;
    // For /api/news/recent `wanted` stays empty, which the match below takes as no filter.
    if (seg.size() == 2) {
      auto list = q.get("symbols");
      if (!list || list->empty()) return error(400, "query parameter symbols is required");
      std::string_view rest = *list;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        if (!item.empty()) wanted.push_back(upper(item));
        // The last item has no comma: substr(0, npos) has taken the whole rest, and the view is
        // emptied explicitly. Without that case npos + 1 would wrap to 0 and the loop would start
        // over on the same text. "a,,B" gives A and B, as empty items are dropped.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
    std::vector<ApiNewsArticle> out;
    for (auto it = m.articles().rbegin();
         it != m.articles().rend() && static_cast<std::int64_t>(out.size()) < *limit; ++it) {
      const bool match =
          wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& s) {
            return has_symbol(it->article.symbols, s);
          });
      if (match) out.push_back(to_api_article(*it));
    }
    return json(to_json(std::span<const ApiNewsArticle>(out)));
  }
  // /api/news/{id}
  if (seg.size() == 3 && seg[1] == "news") {
    // The id "recent" can't reach this point, since the route above has already answered it.
    const SentArticle* a = m.find_article(seg[2]);
    if (!a) return error(404, fmt::format("article {} not found", seg[2]));
    return json(to_json(a->article));
  }
  // /api/symbols/{SYM}/{alerts|news|profile}
  if (seg.size() == 4 && seg[1] == "symbols") {
    const std::string symbol = upper(seg[2]);
    // Only the profile needs the ticker to exist. Alerts and news for an unknown symbol give a
    // normal page with a total of 0.
    const Ticker* t = m.find(symbol);
    if (seg[3] == "profile") {
      if (!t) return error(404, fmt::format("unknown symbol {}", symbol));
      return json(m.profile_json(*t));
    }
    if (seg[3] == "alerts" || seg[3] == "news") {
      // The upper bounds also keep the offset small: (1,000,000 - 1) * 500 is below 500 million,
      // far inside 64 bits.
      auto page = q.integer("page", 1, 1, 1'000'000);
      if (!page) return error(400, page.error());
      auto per_page = q.integer("per_page", 50, 1, 500);
      if (!per_page) return error(400, per_page.error());
      if (seg[3] == "alerts") {
        return json(
            page_body(alerts_of(m, symbol), *page, *per_page, "alerts",
                      [](JsonWriter& w, const SentAlert& a) { write_json(w, to_api_record(a)); }));
      }
      return json(
          page_body(articles_of(m, symbol), *page, *per_page, "articles",
                    [](JsonWriter& w, const SentArticle& a) { write_json(w, to_api_article(a)); }));
    }
    return error(404, "not found");
  }
  // /api/candles/{SYM}?timeframe=5s|1m|D&limit=N
  if (seg.size() == 3 && seg[1] == "candles") {
    const std::string symbol = upper(seg[2]);
    const Ticker* t = m.find(symbol);
    if (!t) return error(404, fmt::format("unknown symbol {}", symbol));
    const auto tf_text = q.get("timeframe").value_or("5s");
    const auto tf = parse_timeframe(tf_text);
    if (!tf) return error(400, fmt::format("unknown timeframe {} (expected 5s, 1m or D)", tf_text));
    auto limit = q.integer("limit", 500, 0, 10'000);
    if (!limit) return error(400, limit.error());
    // The conversion to an unsigned size is sound because the range check has ruled out negative
    // limits. The bars come newest first.
    return json(candles_body(m.candles(*t, *tf, static_cast<std::size_t>(*limit))));
  }
  return error(404, "not found");
}

}  // namespace kestrune::sim
