#pragma once

// The simulator's synthetic market: a universe of tickers whose prices move as random walks,
// the bars those walks leave behind (5-second, 1-minute, daily), and the alerts, news and
// pattern alerts generated from them. Everything the feeds send is kept here as history, so
// the HTTP answers agree with what the feeds sent. Not thread-safe: the server touches it from
// its one I/O thread only.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/model/alert_row.hpp"
#include "kestrune/model/api_records.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/news_context.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/model/time.hpp"

namespace kestrune::sim {

// One price bar; `start` is the bar's opening instant.
struct Bar {
  UtcTime start{};
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  std::int64_t volume = 0;
};

enum class Timeframe { s5, m1, d1 };
// "5s", "1m" or "D"; anything else is not a timeframe.
std::optional<Timeframe> parse_timeframe(std::string_view text);

struct Ticker {
  // Static facts.
  std::string symbol;
  std::string company_name;
  std::string sector;
  std::string industry;
  std::string country;  // ISO alpha-3 or alpha-2, mixed as real feeds are
  bool is_etf = false;
  std::int64_t float_shares = 0;
  std::int64_t shares_outstanding = 0;
  std::int64_t shortable_shares = 0;
  double short_percent = 0;
  std::optional<UtcTime> reverse_split_date;
  std::optional<int> reverse_split_ratio;
  bool mover = false;         // one of today's active names: most alerts and news are about these
  double volatility = 0;      // per-step log-return standard deviation at 5 s
  double avg_bar_volume = 0;  // typical 5 s volume

  // Session state.
  double prev_close = 0;
  double price = 0;
  double day_open = 0;
  double hod = 0;
  double lod = 0;
  std::int64_t session_volume = 0;
  std::uint32_t hod_breaks = 0;
  std::uint32_t lod_breaks = 0;
  std::optional<UtcTime> first_break;

  // Newest last; bounded.
  std::deque<Bar> bars_5s;
  std::deque<Bar> bars_1m;
  std::deque<Bar> bars_d;

  double market_cap() const { return price * static_cast<double>(shares_outstanding); }
};

// One alert as it was sent, with the identifier the history endpoints give it.
struct SentAlert {
  std::string alert_id;
  AlertRow row;
  double market_cap = 0;
};

// One article as it was published, with what the alert feed's news context says about it.
struct SentArticle {
  ArticleWithContent article;
  std::string provider;  // provider code of the source ("BZ", "DJ-N", "FLY", ...)
  std::vector<std::string> keywords;
  float sentiment = 0;
  UtcTime published{};
  std::optional<std::string> created_at;
};

// Recent-alerts form of a sent alert.
RecentAlertApiResponse to_api_record(const SentAlert& alert);
// News-list form of an article.
ApiNewsArticle to_api_article(const SentArticle& article);
// News-feed form of an article: optional fields absent when the article lacks them.
NewsArticleMessage to_feed_article(const SentArticle& article);

struct MarketOptions {
  std::uint64_t seed = 1;
  std::size_t universe_size = 300;
  std::size_t backfill_alerts = 200;  // alerts in the history before the simulator starts
  std::size_t backfill_articles = 80;
};

class Market {
 public:
  static constexpr std::size_t kMaxBars = 1000;
  static constexpr std::size_t kMaxDailyBars = 250;
  static constexpr std::size_t kMaxAlertHistory = 20000;
  static constexpr std::size_t kMaxArticleHistory = 5000;

  // Builds the universe and its history up to `now` (same seed, same universe and prices).
  Market(MarketOptions options, UtcTime now);

  // Walks every price forward in 5-second steps up to `now`.
  void advance_to(UtcTime now);

  const std::vector<Ticker>& tickers() const { return tickers_; }
  // Exact (upper-case) symbol.
  const Ticker* find(std::string_view symbol) const;

  // Generates one alert at `now` (moving its ticker's price so candles agree), records it.
  // With `symbol`, the alert is about that ticker (when it exists).
  const SentAlert& next_alert(UtcTime now, std::optional<std::string_view> symbol = {});
  // Records an alert made elsewhere (a recorded session played again) as if generated: it gets
  // an identifier and joins the history the HTTP API serves.
  const SentAlert& record_alert(AlertRow row);
  // The breaking-news context of a symbol that has news, else none.
  std::optional<NewsContext> news_context(std::string_view symbol, UtcTime now) const;
  // One news article at `now`, recorded.
  const SentArticle& next_article(UtcTime now);
  // One pattern alert for a symbol of the watchlist that the market knows, else none.
  std::optional<PatternAlertMessage> next_pattern(std::span<const std::string> watchlist,
                                                  UtcTime now);

  // Bars newest first, at most `limit`.
  std::vector<Bar> candles(const Ticker& ticker, Timeframe tf, std::size_t limit) const;
  // The symbol profile as the service sends it.
  std::string profile_json(const Ticker& ticker) const;

  // History, oldest first.
  const std::deque<SentAlert>& alerts() const { return alerts_; }
  const std::deque<SentArticle>& articles() const { return articles_; }
  const SentArticle* find_article(std::string_view article_id) const;

 private:
  void build_universe();
  void backfill(UtcTime now);
  void step_5s(Ticker& t, UtcTime bar_start, double log_return, double volume_factor);
  void step_1m(Ticker& t, UtcTime bar_start);
  void trade(Ticker& t, double price, std::int64_t volume, UtcTime at);
  void start_session(Ticker& t, UtcTime at);
  SentAlert make_alert(Ticker& t, AlertType type, UtcTime now);
  SentArticle make_article(UtcTime at, std::optional<std::size_t> ticker_index);
  const SentArticle* latest_article_for(std::string_view symbol, UtcTime since) const;
  std::size_t pick_ticker();
  double normal();
  double uniform(double lo, double hi);
  std::size_t pick(std::span<const double> weights);

  MarketOptions options_;
  std::mt19937_64 rng_;
  std::vector<Ticker> tickers_;
  std::vector<std::size_t> movers_;
  UtcTime clock_{};          // start of the newest 5 s bar
  UtcTime session_start_{};  // today's session
  UtcTime fine_start_{};     // first 5 s bar of the history
  std::deque<SentAlert> alerts_;
  std::deque<SentArticle> articles_;
  std::uint64_t next_alert_id_ = 1;
  std::uint64_t next_article_id_ = 1;
};

}  // namespace kestrune::sim
