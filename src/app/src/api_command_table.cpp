// The HTTP query commands in the dispatcher's table, with their declared arguments.
#include "kestrune/api/api_commands.hpp"
#include "kestrune/app/commands.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;

// Registers commands that query the HTTP API for articles, news, alerts, candles, symbol profiles
// and the pattern watchlist. Every handler takes the same path: the dispatcher checks the
// arguments against the declared list, the handler builds a context from the settings as they
// stand at that moment, and the matching api function produces the result. The read lock ends with
// this helper, before the api function starts, so a slow request does not hold back a settings
// save.
asio::awaitable<api::ApiContext> api_context(SharedSettings settings) {
  auto held = co_await settings->read();
  co_return api::api_context_from(*held);
}

}  // namespace

// Each argument entry gives the key, its type and whether it is required. A missing required key
// or a wrong type is answered by CommandArgs::parse, so the handlers below read their arguments
// without checking again.
void add_api_commands(Dispatcher& d, SharedSettings s) {
  using enum ArgType;
  d.add("fetch_article_content", {{"articleId", text, true}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::fetch_article_content(co_await api_context(s),
                                                        a.text("articleId"));
        });
  // An empty symbols array passes the type check and reaches the api function as an empty vector,
  // while one item that is not a string rejects the whole command. A limit that is left out or
  // null arrives as nullopt.
  d.add("fetch_news_for_symbols", {{"symbols", text_array, true}, {"limit", int64, false}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::fetch_news_for_symbols(co_await api_context(s),
                                                         a.text_array("symbols"), a.int64("limit"));
        });
  d.add("fetch_recent_news", {{"limit", int64, false}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::fetch_recent_news(co_await api_context(s), a.int64("limit"));
        });
  d.add("fetch_recent_alerts", {{"limit", int64, false}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::fetch_recent_alerts(co_await api_context(s), a.int64("limit"));
        });
  d.add("fetch_candles",
        {{"symbol", text, true}, {"timeframe", text, false}, {"limit", int64, false}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          std::optional<std::string> timeframe;
          // text() gives an empty string for a missing key, so has() is asked first to keep "not
          // given" (nullopt) apart from a given empty text.
          if (a.has("timeframe")) timeframe = a.text("timeframe");
          co_return co_await api::fetch_candles(co_await api_context(s), a.text("symbol"),
                                                std::move(timeframe), a.int64("limit"));
        });
  d.add("fetch_symbol_profile", {{"symbol", text, true}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::fetch_symbol_profile(co_await api_context(s), a.text("symbol"));
        });
  // The declared type is the one check made on page and perPage here; there is no range check, so
  // 0 or a negative number is passed on as it is.
  d.add("fetch_symbol_alerts",
        {{"symbol", text, true}, {"page", int64, false}, {"perPage", int64, false}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::fetch_symbol_alerts(co_await api_context(s), a.text("symbol"),
                                                      a.int64("page"), a.int64("perPage"));
        });
  d.add("fetch_symbol_news",
        {{"symbol", text, true}, {"page", int64, false}, {"perPage", int64, false}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::fetch_symbol_news(co_await api_context(s), a.text("symbol"),
                                                    a.int64("page"), a.int64("perPage"));
        });
  d.add("add_to_pattern_watchlist", {{"symbol", text, true}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::add_to_pattern_watchlist(co_await api_context(s),
                                                           a.text("symbol"));
        });
  d.add("remove_from_pattern_watchlist", {{"symbol", text, true}},
        [s](CommandArgs a) -> asio::awaitable<CommandResult> {
          co_return co_await api::remove_from_pattern_watchlist(co_await api_context(s),
                                                                a.text("symbol"));
        });
  // With no declared arguments the command still needs a JSON object, such as {}, and extra keys
  // in it are ignored.
  d.add("fetch_pattern_watchlist", {}, [s](CommandArgs) -> asio::awaitable<CommandResult> {
    co_return co_await api::fetch_pattern_watchlist(co_await api_context(s));
  });
}

}  // namespace kestrune
