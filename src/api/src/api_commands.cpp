/*
 * Each command here turns a page call into one HTTP request and ends in either JSON text or a
 * ready error text. A command builds its URL from the context, logs it and hands it to a helper:
 * get_body fetches, get_json also checks the syntax, get_news_list also converts, and
 * edit_watchlist sends the two changing calls. Nothing is kept between calls, since everything a
 * request needs comes from the ApiContext passed in. The commands take that context by value, so
 * the coroutine frame owns it and the references given to the helpers stay valid across every
 * co_await.
 */
#include "kestrune/api/api_commands.hpp"

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <span>

#include "kestrune/api/api_request.hpp"
#include "kestrune/api/api_url.hpp"
#include "kestrune/model/api_records.hpp"
#include "kestrune/model/json_dom.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/runtime_settings.hpp"

namespace kestrune::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// These stand in only for arguments the caller left out. A value that was given, even 0, goes into
// the URL as it is. The limits for recent alerts and recent news come from the context instead.
constexpr std::int64_t kDefaultPage = 1;
constexpr std::int64_t kDefaultPerPage = 50;
constexpr std::int64_t kDefaultSymbolsNewsLimit = 50;
constexpr std::string_view kDefaultTimeframe = "5s";
constexpr std::int64_t kDefaultCandlesLimit = 500;

std::shared_ptr<spdlog::logger> log() {
  return logger("api");
}

// Used for a body that could not be read to its end as well as for one that is not the expected
// JSON.
std::string parse_failed(std::string_view error) {
  return "Failed to parse response: " + std::string(error);
}

// The status text already holds code and reason, so a 404 reads "API returned status 404 Not
// Found".
std::string status_failed(const ApiResponse& response) {
  return "API returned status " + response.status_text;
}

// GET with the common failure texts; the 2xx body, or the command's error text.
asio::awaitable<std::expected<std::string, std::string>> get_body(const ApiContext& ctx,
                                                                  std::string url) {
  ApiRequest request;
  request.url = std::move(url);
  request.api_key = ctx.api_key;
  auto response = co_await send_api_request(std::move(request));
  // The transport error already carries its own prefix and is passed on as it is.
  if (!response) co_return std::unexpected(response.error());
  // The status has to be checked before the body: for a failed status the body only holds "body
  // not read", which would otherwise be reported as a parse failure.
  if (!response->success()) co_return std::unexpected(status_failed(*response));
  // A good status whose body broke off ends here, for example as "Failed to parse response: error
  // reading response body: operation timed out".
  if (!response->body) co_return std::unexpected(parse_failed(response->body.error()));
  co_return std::move(*response->body);
}

// Passes the service's JSON through unchanged, once it is known to be one JSON value.
asio::awaitable<CommandResult> get_json(const ApiContext& ctx, std::string url) {
  auto body = co_await get_body(ctx, std::move(url));
  if (!body) co_return std::unexpected(body.error());
  // The DOM is needed only to prove that the text parses, and it is dropped at once. The caller
  // gets the received text, so key order, spacing and number spelling survive.
  simdjson::dom::parser parser;
  if (auto dom = parse_json_dom(parser, *body); !dom) {
    co_return std::unexpected(parse_failed(dom.error()));
  }
  co_return std::move(*body);
}

// A command's result is JSON text, so a plain message has to be quoted and escaped before it is
// returned.
std::string json_string(std::string_view text) {
  JsonWriter w;
  w.string(text);
  return w.take();
}

// Shared by adding and removing, which differ only in the verb and the texts. The context is a
// reference into the calling command's frame, which lives on because that command awaits this one.
asio::awaitable<CommandResult> edit_watchlist(const ApiContext& ctx, http::verb method,
                                              std::string symbol) {
  // Every verb other than POST is logged and answered as a removal.
  const bool add = method == http::verb::post;
  const auto url = pattern_watchlist_url(ctx.base_url);
  if (add) {
    log()->info("Adding symbol {} to pattern watchlist via: {}", symbol, url);
  } else {
    log()->info("Removing symbol {} from pattern watchlist via: {}", symbol, url);
  }
  JsonWriter body;
  // For the symbol abc this gives {"symbols":["abc"]}: a list even for one symbol, with its case
  // unchanged.
  body.begin_object().key("symbols").begin_array().string(symbol).end_array().end_object();

  ApiRequest request;
  request.method = method;
  request.url = url;
  request.api_key = ctx.api_key;
  request.json_body = body.take();
  // Without this flag the body of a failed answer stays unread and the error text below could not
  // quote it.
  request.read_body_on_error = true;
  auto response = co_await send_api_request(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) {
    // Status 409 with the body "exists" becomes "API returned status 409 Conflict: exists". If
    // that body could not be read, the text simply ends after the colon and blank.
    co_return std::unexpected(status_failed(*response) + ": " +
                              response->body.value_or(std::string()));
  }
  // From here on only the status counts. The body of a successful answer is not looked at, so the
  // message is built from the symbol alone.
  if (add) {
    log()->info("Successfully added {} to pattern watchlist", symbol);
    co_return json_string("Added " + symbol + " to pattern watchlist");
  }
  log()->info("Successfully removed {} from pattern watchlist", symbol);
  co_return json_string("Removed " + symbol + " from pattern watchlist");
}

// A news list answer, converted for the page.
asio::awaitable<std::expected<std::vector<NewsArticleMessage>, std::string>> get_news_list(
    const ApiContext& ctx, std::string url) {
  auto body = co_await get_body(ctx, std::move(url));
  if (!body) co_return std::unexpected(body.error());
  // The list is converted as a whole or not at all: an article that cannot be read fails the
  // command rather than being left out.
  auto articles = api_news_articles_from_json(*body);
  if (!articles) co_return std::unexpected(parse_failed(articles.error()));
  std::vector<NewsArticleMessage> out;
  out.reserve(articles->size());
  for (const auto& a : *articles) out.push_back(to_news_article_message(a));
  co_return out;
}

// Makes the list text for log lines, such as ["AAPL", "msft"], or [] for no symbols. The symbols
// are not escaped, so this is not meant as JSON.
std::string join_symbols(std::span<const std::string> symbols) {
  std::string out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += symbols[i];
    out += '"';
  }
  return "[" + out + "]";
}

}  // namespace

// Takes the settings as they are at the time of the call. The two limits become the defaults of
// the recent alerts and recent news commands.
ApiContext api_context_from(const RuntimeSettings& settings) {
  return ApiContext{
      .base_url = settings.api_url_or_default(),
      .api_key = settings.api_key,
      .startup_alerts_limit = settings.startup_alerts_limit,
      .startup_news_limit = settings.startup_news_limit,
  };
}

// Gives typed rows for callers in C++; fetch_recent_alerts is the same query with the rows written
// as JSON.
asio::awaitable<std::expected<std::vector<AlertRow>, std::string>> fetch_recent_alert_rows(
    ApiContext ctx, std::optional<std::int64_t> limit) {
  const auto url = recent_alerts_url(ctx.base_url, limit.value_or(ctx.startup_alerts_limit));
  log()->info("Fetching recent alerts from: {}", url);
  auto body = co_await get_body(ctx, url);
  if (!body) co_return std::unexpected(body.error());
  auto records = recent_alerts_from_json(*body);
  if (!records) co_return std::unexpected(parse_failed(records.error()));

  // One instant stands in for every unreadable timestamp of this answer.
  const auto now =
      std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
  std::vector<AlertRow> rows;
  rows.reserve(records->size());
  for (const auto& record : *records) rows.push_back(to_alert_row(record, now));
  log()->info("Fetched {} recent alerts", rows.size());
  co_return rows;
}

asio::awaitable<CommandResult> fetch_recent_alerts(ApiContext ctx,
                                                   std::optional<std::int64_t> limit) {
  auto rows = co_await fetch_recent_alert_rows(std::move(ctx), limit);
  // The error text is complete already, so it is passed on without another prefix.
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return to_json(std::span<const AlertRow>(*rows));
}

asio::awaitable<CommandResult> fetch_recent_news(ApiContext ctx,
                                                 std::optional<std::int64_t> limit) {
  const auto url = recent_news_url(ctx.base_url, limit.value_or(ctx.startup_news_limit));
  log()->info("Fetching recent news from: {}", url);
  auto news = co_await get_news_list(ctx, url);
  if (!news) co_return std::unexpected(news.error());
  log()->info("Fetched {} recent news articles", news->size());
  co_return to_json(std::span<const NewsArticleMessage>(*news));
}

// The symbol is upper-cased and encoded while the URL is built, and the answer is passed through
// unconverted. With abc and no paging values the request asks for page 1 with 50 entries.
asio::awaitable<CommandResult> fetch_symbol_alerts(ApiContext ctx, std::string symbol,
                                                   std::optional<std::int64_t> page,
                                                   std::optional<std::int64_t> per_page) {
  const auto url = symbol_alerts_url(ctx.base_url, symbol, page.value_or(kDefaultPage),
                                     per_page.value_or(kDefaultPerPage));
  log()->info("Fetching symbol alerts from: {}", url);
  co_return co_await get_json(ctx, url);
}

asio::awaitable<CommandResult> fetch_symbol_news(ApiContext ctx, std::string symbol,
                                                 std::optional<std::int64_t> page,
                                                 std::optional<std::int64_t> per_page) {
  const auto url = symbol_news_url(ctx.base_url, symbol, page.value_or(kDefaultPage),
                                   per_page.value_or(kDefaultPerPage));
  log()->info("Fetching symbol news from: {}", url);
  co_return co_await get_json(ctx, url);
}

// An empty symbol list is not treated specially: the request still goes out, with an empty symbols
// value in its query.
asio::awaitable<CommandResult> fetch_news_for_symbols(ApiContext ctx,
                                                      std::vector<std::string> symbols,
                                                      std::optional<std::int64_t> limit) {
  const auto url =
      news_for_symbols_url(ctx.base_url, symbols, limit.value_or(kDefaultSymbolsNewsLimit));
  // Built once because the line before the request and the line after it both name the symbols.
  const auto list = join_symbols(symbols);
  log()->info("Fetching news for symbols: {} from: {}", list, url);
  auto news = co_await get_news_list(ctx, url);
  if (!news) co_return std::unexpected(news.error());
  log()->info("Fetched {} news articles for {}", news->size(), list);
  co_return to_json(std::span<const NewsArticleMessage>(*news));
}

asio::awaitable<CommandResult> fetch_article_content(ApiContext ctx, std::string article_id) {
  const auto url = article_url(ctx.base_url, article_id);
  log()->info("Fetching article content from: {}", url);
  auto body = co_await get_body(ctx, url);
  if (!body) co_return std::unexpected(body.error());
  // Read into a typed article and written out again, unlike the pass-through commands, so an
  // article with a missing or wrongly typed required field fails here instead of reaching the
  // page.
  auto article = article_with_content_from_json(*body);
  if (!article) co_return std::unexpected(parse_failed(article.error()));
  co_return to_json(*article);
}

asio::awaitable<CommandResult> fetch_symbol_profile(ApiContext ctx, std::string symbol) {
  const auto url = symbol_profile_url(ctx.base_url, symbol);
  log()->info("Fetching symbol profile from: {}", url);
  co_return co_await get_json(ctx, url);
}

asio::awaitable<CommandResult> fetch_candles(ApiContext ctx, std::string symbol,
                                             std::optional<std::string> timeframe,
                                             std::optional<std::int64_t> limit) {
  const auto url =
      candles_url(ctx.base_url, symbol, timeframe.value_or(std::string(kDefaultTimeframe)),
                  limit.value_or(kDefaultCandlesLimit));
  log()->info("Fetching candles from: {}", url);
  co_return co_await get_json(ctx, url);
}

asio::awaitable<CommandResult> add_to_pattern_watchlist(ApiContext ctx, std::string symbol) {
  co_return co_await edit_watchlist(ctx, http::verb::post, std::move(symbol));
}

asio::awaitable<CommandResult> remove_from_pattern_watchlist(ApiContext ctx, std::string symbol) {
  co_return co_await edit_watchlist(ctx, http::verb::delete_, std::move(symbol));
}

asio::awaitable<CommandResult> fetch_pattern_watchlist(ApiContext ctx) {
  const auto url = pattern_watchlist_url(ctx.base_url);
  log()->info("Fetching pattern watchlist from: {}", url);
  auto body = co_await get_body(ctx, url);
  if (!body) co_return std::unexpected(body.error());
  // The parser owns the memory that the DOM, the array and the symbol views below point into, so
  // it must outlive all of them.
  simdjson::dom::parser parser;
  auto dom = parse_json_dom(parser, *body);
  if (!dom) co_return std::unexpected(parse_failed(dom.error()));
  simdjson::dom::array symbols;
  // get returns an error code that is true on failure. This one test covers a top level that is no
  // object, a missing key and a value that is no array.
  if ((*dom)["symbols"].get_array().get(symbols)) {
    co_return std::unexpected(parse_failed("expected an object with a `symbols` array"));
  }
  // Rewritten rather than passed through: the page gets exactly a list of symbol texts.
  JsonWriter w;
  w.begin_array();
  for (simdjson::dom::element item : symbols) {
    std::string_view symbol;
    // One entry of another type refuses the whole list; the partly filled writer is simply
    // dropped.
    if (item.get_string().get(symbol)) {
      co_return std::unexpected(parse_failed("expected `symbols` to hold texts"));
    }
    // The view points into the parser's memory, so the symbol is copied before it is changed.
    std::string upper(symbol);
    // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    w.string(upper);
  }
  w.end_array();
  co_return w.take();
}

}  // namespace kestrune::api
