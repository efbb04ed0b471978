// What the market says: alerts, news articles and their context, patterns, symbol profiles, and
// the records the HTTP API answers with.
#include "kestrune/sim/market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <unordered_set>

#include "kestrune/model/format.hpp"
#include "kestrune/model/json_writer.hpp"
#include "market_math.hpp"

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::floor;

// make_article draws indices into this table and keeps them in a sorted set, so an article lists
// its keywords in table order whatever the draw order. Drawing 4 and then 0 gives "FDA", "Merger",
// and "FDA" becomes the headline keyword. The size in the type must match the list: a larger size
// would leave empty entries that a draw could pick.
constexpr std::array<std::string_view, 12> kKeywords = {
    "FDA",      "Crypto",   "AI",      "Prediction Market", "Merger",   "Offering",
    "Contract", "Earnings", "Buyback", "Partnership",       "Approval", "Bitcoin"};

// One news origin as make_article uses it: the name goes into the article, and the parity of the
// article number selects one of the two provider codes. A source with a single code repeats it so
// that both indices are valid. The weight is its share in the draw; the table's weights add up to
// 100.
struct Source {
  std::string_view name;
  std::array<std::string_view, 2> providers;
  double weight;
};
constexpr std::array<Source, 9> kSources = {{
    {"ibkr-bz", {"BZ", "BZ"}, 20},
    {"benzinga", {"BZ", "BZ"}, 10},
    {"ibkr-djnl", {"DJ-N", "DJ-RTS"}, 15},
    {"dow jones", {"DJ-RTG", "DJ-N"}, 5},
    {"ibkr-fly", {"FLY", "FLY"}, 10},
    {"fly on the wall", {"FLY", "FLY"}, 5},
    {"alpaca", {"ALP", "ALP"}, 10},
    {"globe newswire", {"GNW", "GNW"}, 15},
    {"press release", {"PR", "BRFG"}, 10},
}};

// Filled by replace_all in make_article, not by fmt. Only {name}, {sym}, {kw} and {dir} are
// substituted, so a placeholder with another name would reach the reader as literal text.
constexpr std::array<std::string_view, 10> kHeadlineTemplates = {
    "{name} Announces {kw} Update; Shares Active in Early Trading",
    "{name} Receives {kw} News, Stock Moves {dir}",
    "{sym} Shares Trade {dir} After {kw} Announcement",
    "{name} Enters {kw} Agreement With Undisclosed Partner",
    "{name} Reports Preliminary Results Ahead of {kw} Review",
    "Why {name} ({sym}) Is Moving Today",
    "{name} Prices Registered Direct {kw} at Market",
    "{sym}: Analyst Flags {kw} Catalyst, Sets New Target",
    "{name} Files for {kw}; Trading Halted Briefly",
    "{name} Expands {kw} Program, Cites Strong Demand"};

constexpr std::array<std::string_view, 6> kAuthors = {"Staff Writer", "Newsdesk",  "Markets Team",
                                                      "A. Rivera",    "J. Okafor", "M. Lindqvist"};

// next_pattern works out the direction from these strings: a "bear" prefix and three names listed
// there count as bearish, the rest as bullish. A new bearish pattern needs an entry in that test
// too, or it will be sent as a long.
constexpr std::array<std::string_view, 10> kPatternTypes = {
    "bull_flag",          "bear_flag",
    "double_bottom",      "double_top",
    "ascending_triangle", "descending_triangle",
    "cup_and_handle",     "head_and_shoulders",
    "vwap_reclaim",       "opening_range_breakout"};
constexpr std::array<std::string_view, 4> kPatternTiers = {"A", "B", "C", "fade"};

constexpr std::array<std::string_view, 6> kTopSignals = {"RSI divergence", "Volume climax",
                                                         "Shooting star",  "Bearish engulfing",
                                                         "Lower high",     "VWAP rejection"};
constexpr std::array<std::string_view, 5> kBottomSignals = {
    "Hammer", "Bullish engulfing", "Higher low", "VWAP reclaim", "Capitulation volume"};

// Decides whether make_alert attaches reversal signals; is_top_reversal then selects which of the
// two signal tables they come from.
bool is_reversal(AlertType t) {
  return t == AlertType::top_reversal || t == AlertType::bottom_reversal ||
         t == AlertType::hod_reversal || t == AlertType::lod_bounce;
}
bool is_top_reversal(AlertType t) {
  return t == AlertType::top_reversal || t == AlertType::hod_reversal;
}
// Used twice in make_alert: before the trade to stamp the ticker's first break, and at the end to
// fill the break count, velocity and acceleration. Both uses need the same set of types, because
// the velocity is measured from that stamp.
bool has_break_fields(AlertType t) {
  return t == AlertType::hod_break || t == AlertType::lod_break || t == AlertType::open_momentum;
}

// The position moves past each inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends. The pattern must not be empty, because an empty one matches at
// every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

// The match is exact and case-sensitive: "1m" is accepted, while "1M", "d" or an empty string
// gives nullopt.
std::optional<Timeframe> parse_timeframe(std::string_view text) {
  if (text == "5s") return Timeframe::s5;
  if (text == "1m") return Timeframe::m1;
  if (text == "D") return Timeframe::d1;
  return std::nullopt;
}

// Flattens a stored alert into the API record. The numeric market cap comes from the SentAlert
// wrapper, where make_alert puts it beside the row's display text; the other values except the id
// come from the row.
RecentAlertApiResponse to_api_record(const SentAlert& a) {
  const AlertRow& r = a.row;
  RecentAlertApiResponse out;
  out.alert_id = a.alert_id;
  out.symbol = r.symbol;
  out.alert_type = std::string(wire_name(r.alert_type));
  out.timestamp = format_rfc3339(r.timestamp);
  out.price = r.price;
  out.volume = r.volume;
  out.volume_ratio = r.volume_ratio;
  out.percent_move = r.move_percent;
  out.float_shares = r.float_shares;
  out.market_cap = a.market_cap;
  out.sector = r.sector;
  out.industry = r.industry;
  out.country = r.country;
  out.quality_tier = std::string(wire_name(r.tier));
  out.recommendation = std::string(wire_name(r.recommendation));
  out.confidence = r.confidence_score;
  out.company_name = r.company_name;
  out.data_source = r.data_source;
  return out;
}

ApiNewsArticle to_api_article(const SentArticle& s) {
  const ArticleWithContent& a = s.article;
  // The values are matched to members by position, so this list has to follow the declaration
  // order of ApiNewsArticle. Several neighbours are strings, and swapping two of them would still
  // compile.
  return ApiNewsArticle{a.article_id, a.source, a.symbols, a.headline,
                        a.summary,    a.url,    a.author,  a.timestamp};
}

NewsArticleMessage to_feed_article(const SentArticle& s) {
  const ArticleWithContent& a = s.article;
  // make_article leaves the summary, URL and author empty when it skips them. The feed message
  // marks those as absent rather than sending empty strings.
  auto opt = [](const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return v;
  };
  return NewsArticleMessage{a.article_id, a.source,      a.symbols,   a.headline,  opt(a.summary),
                            opt(a.url),   opt(a.author), a.timestamp, s.created_at};
}

// Works in a fixed order: pick a price and volume for the type, trade them into the ticker, then
// fill the row from the ticker's new state. It uses up an alert id and changes the ticker, but
// does not add to the history; next_alert does that.
SentAlert Market::make_alert(Ticker& t, AlertType type, UtcTime now) {
  // Move the price the way this kind of alert says it moved, so the bars show it.
  double p = t.price;
  // Multiplies the average bar volume to size the trade, and serves again below if no volume is
  // found in the current window. Volume acceleration replaces it with a larger draw.
  double volume_boost = uniform(2, 8);
  switch (type) {
    case AlertType::hod_break:
      // Starts from the day's high rather than the current price, so the result lies above the old
      // high: a high of 10.00 gives roughly 10.01 to 10.12. The counter goes up first so the
      // details text and break count include this break.
      p = t.hod * (1 + uniform(0.001, 0.012));
      ++t.hod_breaks;
      break;
    case AlertType::lod_break:
      p = t.lod * (1 - uniform(0.001, 0.012));
      ++t.lod_breaks;
      break;
    case AlertType::volume_acceleration:
      p = t.price * (1 + uniform(-0.004, 0.012));
      volume_boost = uniform(6, 20);
      break;
    case AlertType::top_reversal:
    case AlertType::hod_reversal:
      p = t.price * (1 - uniform(0.005, 0.025));
      break;
    case AlertType::bottom_reversal:
    case AlertType::lod_bounce:
      p = t.price * (1 + uniform(0.005, 0.025));
      break;
    case AlertType::squeeze:
      p = t.price * (1 + uniform(0.02, 0.06));
      break;
    case AlertType::micro_squeeze:
      p = t.price * (1 + uniform(0.005, 0.02));
      break;
    case AlertType::open_momentum:
      p = t.price * (1 + uniform(0.01, 0.04));
      // Opening momentum shares the counter of high breaks, which is also where its break_count is
      // read from below.
      ++t.hod_breaks;
      break;
    case AlertType::fade_entry:
      p = t.price * (1 - uniform(0.01, 0.03));
      break;
  }
  // Set once per ticker and shared by the three break types, so later breaks measure their
  // velocity from the earliest one.
  if (has_break_fields(type) && !t.first_break) t.first_break = now;
  // Has to come before the row is filled: the price, bars, volume and day range below are read
  // back from the ticker, not from p.
  trade(t, p, static_cast<std::int64_t>(t.avg_bar_volume * volume_boost), now);

  SentAlert out;
  out.alert_id = fmt::format("al-{:08d}", next_alert_id_++);
  AlertRow& r = out.row;
  r.timestamp = floor<std::chrono::milliseconds>(now);
  // Rounds down to the half minute by removing the remainder of the time since the epoch: 09:31:47
  // becomes 09:31:30. The volume sum below starts at the same instant.
  const UtcTime bar30 =
      floor<std::chrono::seconds>(now) - floor<std::chrono::seconds>(now).time_since_epoch() % 30s;
  r.bar_timestamp = bar30;
  r.symbol = t.symbol;
  r.alert_type = type;
  r.alert_type_code = static_cast<char32_t>(code_letter(type));
  r.alert_type_display = std::string(display_name(type));
  r.price = t.price;

  // Move over the last five minutes.
  double ref = t.prev_close;
  // Walks from the newest bar back to the first one that began at least five minutes ago, which
  // needs bars stored oldest first. At 10:07:20 the cutoff is 10:02:20, so the 10:02 bar supplies
  // the reference. If no bar is that old, the previous close stays in place.
  for (auto it = t.bars_1m.rbegin(); it != t.bars_1m.rend(); ++it) {
    if (it->start <= now - std::chrono::minutes(5)) {
      ref = it->close;
      break;
    }
  }
  r.move_amount = round_to(t.price - ref, 0.0001);
  // With a reference of 4.00 and a price of 4.10 this gives 2.5. A zero reference yields 0 instead
  // of a division by zero.
  r.move_percent = ref > 0 ? round_to((t.price / ref - 1) * 100, 0.01) : 0.0;

  std::int64_t vol30 = 0;
  // Adds up the five-second bars of the current half minute and stops at the first older one, so
  // it also depends on time order.
  for (auto it = t.bars_5s.rbegin(); it != t.bars_5s.rend() && it->start >= bar30; ++it) {
    vol30 += it->volume;
  }
  if (vol30 <= 0) vol30 = static_cast<std::int64_t>(t.avg_bar_volume * volume_boost);
  r.volume = vol30;
  r.volume_display = format_volume(vol30);
  // Six five-second bars make up the 30-second window, hence the factor. An average of 2,000 gives
  // a base of 12,000, and 30,000 shares then make a ratio of 2.5. The floor of 1 keeps a ticker
  // with no average volume from dividing by zero.
  r.volume_ratio = round_to(static_cast<double>(vol30) / std::max(1.0, t.avg_bar_volume * 6), 0.01);

  // The drawn index is cast straight to QualityTier, so the columns follow the numeric values of
  // that enum. The same index later selects the recommendation row and the confidence range, which
  // keeps the three consistent.
  static constexpr std::array<double, 3> kTierWeights = {15, 35, 50};
  static constexpr std::array<double, 3> kMoverTierWeights = {30, 40, 30};
  const auto tier_index = pick(t.mover ? std::span<const double>(kMoverTierWeights)
                                       : std::span<const double>(kTierWeights));
  r.tier = static_cast<QualityTier>(tier_index);
  r.tier_display = std::string(wire_name(r.tier));

  // The move since the previous close, as opposed to move_percent, which covers about five
  // minutes. It feeds the details text, the reasons and move_from_close.
  const double mfc = t.prev_close > 0 ? round_to((t.price / t.prev_close - 1) * 100, 0.01) : 0;
  // A second switch on the type is needed because these texts quote the price after the trade and
  // the volume ratio, neither of which existed at the first one.
  switch (type) {
    case AlertType::hod_break:
      r.details = fmt::format("New high of day ${:.2f} (break #{}, {:+.1f}% from close)", t.price,
                              t.hod_breaks, mfc);
      break;
    case AlertType::lod_break:
      r.details = fmt::format("New low of day ${:.2f} (break #{})", t.price, t.lod_breaks);
      break;
    case AlertType::volume_acceleration:
      r.details = fmt::format("Volume accelerating: {} in 30s ({:.1f}x normal)", r.volume_display,
                              r.volume_ratio);
      break;
    case AlertType::top_reversal:
    case AlertType::hod_reversal:
      r.details = fmt::format("Rejected from ${:.2f} high, now ${:.2f}", t.hod, t.price);
      break;
    case AlertType::bottom_reversal:
    case AlertType::lod_bounce:
      r.details = fmt::format("Bounced off ${:.2f} low, now ${:.2f}", t.lod, t.price);
      break;
    case AlertType::squeeze:
      r.details =
          fmt::format("Squeeze {:+.1f}% in 5m on {:.1f}x volume", r.move_percent, r.volume_ratio);
      break;
    case AlertType::micro_squeeze:
      r.details = fmt::format("Micro squeeze {:+.1f}% in 5m", r.move_percent);
      break;
    case AlertType::open_momentum:
      r.details = fmt::format("Opening drive {:+.1f}% from open ${:.2f}",
                              (t.price / t.day_open - 1) * 100, t.day_open);
      break;
    case AlertType::fade_entry:
      // Relative to the day's high, so the sign comes out negative below it: 9.70 against a high
      // of 10.00 reads "-3.0% off high".
      r.details =
          fmt::format("Fading extended move, {:+.1f}% off high", (t.price / t.hod - 1) * 100);
      break;
  }

  r.country = t.country;
  r.float_shares = t.float_shares;
  r.float_display = format_float(t.float_shares);
  r.short_percent = t.short_percent;
  r.reverse_split_date = t.reverse_split_date;
  out.market_cap = round_to(t.market_cap(), 1.0);
  r.market_cap_display = format_market_cap(out.market_cap);
  r.company_name = t.company_name;
  r.sector = t.sector;
  r.industry = t.industry;
  r.data_source = "sip";
  if (uniform(0, 1) < 0.8) r.subscription_type = "realtime";

  // Rows are tier indices and columns are numeric values of TradeRecommendation. The first tier
  // leans 70 to 5 towards the first recommendation, the last one 50 to 10 towards the third.
  static constexpr std::array<std::array<double, 3>, 3> kRecommendation = {
      {{70, 25, 5}, {30, 55, 15}, {10, 40, 50}}};
  r.recommendation = static_cast<TradeRecommendation>(pick(kRecommendation[tier_index]));
  // Lower and upper bounds by tier index. Neighbouring ranges overlap, so a confidence of 0.78 can
  // belong to either of the first two tiers.
  static constexpr std::array<std::pair<double, double>, 3> kConfidence = {
      {{0.75, 0.95}, {0.55, 0.8}, {0.3, 0.6}}};
  r.confidence_score =
      round_to(uniform(kConfidence[tier_index].first, kConfidence[tier_index].second), 0.001);
  // The win rate and its sample size share one draw, so a row has both or neither.
  if (uniform(0, 1) < 0.9) {
    r.historical_win_rate = round_to(uniform(0.35, 0.75), 0.001);
    r.sample_size = std::uniform_int_distribution<std::int32_t>(20, 900)(rng_);
  }

  // Each reason is added on its own test, so the list can hold several or stay empty. The float
  // reason reads float_display, which must already be set above.
  if (r.volume_ratio >= 2)
    r.reasoning.push_back(fmt::format("Volume {:.1f}x average", r.volume_ratio));
  if (t.float_shares < 10'000'000)
    r.reasoning.push_back(fmt::format("Low float ({})", *r.float_display));
  if (std::abs(mfc) >= 10) r.reasoning.push_back(fmt::format("{:+.1f}% from previous close", mfc));
  if (t.short_percent >= 15)
    r.reasoning.push_back(fmt::format("Short interest {:.1f}%", t.short_percent));
  if (t.reverse_split_date) r.reasoning.push_back("Recent reverse split");
  if (r.tier == QualityTier::A) r.reasoning.push_back("Setup matches top-decile history");

  if (is_reversal(type)) {
    const auto& pool = is_top_reversal(type) ? std::span<const std::string_view>(kTopSignals)
                                             : std::span<const std::string_view>(kBottomSignals);
    const auto n = std::uniform_int_distribution<std::size_t>(1, 3)(rng_);
    std::set<std::size_t> chosen;
    // The set drops repeated draws and the loop tries again until there are n different signals.
    // It ends because n is at most 3 and the smaller pool has 5 entries.
    while (chosen.size() < n) {
      chosen.insert(std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng_));
    }
    for (auto i : chosen) r.reversal_signals.emplace_back(pool[i]);
  }

  // Only news from the past two hours counts as a catalyst. Without it the news fields keep their
  // defaults.
  if (const SentArticle* news = latest_article_for(t.symbol, now - std::chrono::hours(2))) {
    r.has_breaking_news = true;
    r.breaking_news_keywords = news->keywords;
    r.news_sentiment = news->sentiment;
    r.latest_news_ts = news->article.timestamp;
    r.news_headline = news->article.headline;
    r.reasoning.push_back("Breaking news catalyst");
  }

  if (has_break_fields(type)) {
    // Low breaks have their own counter; the other two types read the high-break counter.
    const std::uint32_t count =
        type == AlertType::lod_break ? t.lod_breaks : std::max<std::uint32_t>(1, t.hod_breaks);
    r.break_count = count;
    r.acceleration_ratio = round_to(uniform(0.6, 6.0), 0.01);
    // Elapsed time counts as at least one minute, so a first break, with zero time elapsed, gives
    // a velocity of 1 per minute for a count of 1. Three breaks over six minutes give 0.5.
    const double minutes = std::max(
        1.0, std::chrono::duration<double>(now - t.first_break.value_or(now)).count() / 60.0);
    r.break_velocity = round_to(count / minutes, 0.01);
  }
  r.move_from_close = mfc;
  r.session_volume = t.session_volume;
  r.session_volume_display = format_volume(t.session_volume);
  return out;
}

// Stores a row the caller has already filled, without trading or touching a ticker. It draws from
// the same id counter and history limit as next_alert, so ids stay unique across both. The
// wrapper's market cap is not set from the row.
const SentAlert& Market::record_alert(AlertRow row) {
  SentAlert out;
  out.alert_id = fmt::format("al-{:08d}", next_alert_id_++);
  out.row = std::move(row);
  alerts_.push_back(std::move(out));
  while (alerts_.size() > kMaxAlertHistory) alerts_.pop_front();
  return alerts_.back();
}

// Advances the market to now before choosing, so the alert builds on current prices. The returned
// reference is to the newest history entry, which later alerts will eventually push out at the
// front.
const SentAlert& Market::next_alert(UtcTime now, std::optional<std::string_view> symbol) {
  advance_to(now);
  std::size_t idx = 0;
  // An unknown symbol is not an error: the lookup gives null and a ticker is drawn as if none had
  // been asked for.
  const Ticker* wanted = symbol ? find(*symbol) : nullptr;
  if (wanted) {
    // Turns the pointer into an index, which relies on find returning an element of tickers_
    // itself and not a copy.
    idx = static_cast<std::size_t>(wanted - tickers_.data());
  } else {
    idx = pick_ticker();
  }
  // Matched by position to kAllAlertTypes, so a change to the order or number of types there must
  // be repeated here.
  static constexpr std::array<double, 11> kTypeWeights = {20, 8, 12, 6, 6, 10, 10, 5, 6, 8, 9};
  const auto type = kAllAlertTypes[pick(kTypeWeights)];
  alerts_.push_back(make_alert(tickers_[idx], type, now));
  while (alerts_.size() > kMaxAlertHistory) alerts_.pop_front();
  return alerts_.back();
}

// Summarises up to three of the newest articles on a symbol from the last hour. It returns nullopt
// when there are none, so a caller can tell no news from neutral news.
std::optional<NewsContext> Market::news_context(std::string_view symbol, UtcTime now) const {
  constexpr std::uint32_t kLookback = 60;
  NewsContext ctx;
  ctx.symbol = std::string(symbol);
  ctx.timestamp = floor<std::chrono::milliseconds>(now);
  ctx.lookback_minutes = kLookback;
  std::set<std::string> keywords;
  double sentiment = 0;
  for (auto it = articles_.rbegin(); it != articles_.rend() && ctx.articles.size() < 3; ++it) {
    // Stops the scan instead of skipping, which is right only while articles_ is ordered by
    // publication time.
    if (it->published < now - std::chrono::minutes(kLookback)) break;
    const auto& syms = it->article.symbols;
    if (std::find(syms.begin(), syms.end(), symbol) == syms.end()) continue;
    ctx.articles.push_back(NewsContextArticle{it->provider, it->article.article_id,
                                              it->article.headline, it->published, it->keywords});
    keywords.insert(it->keywords.begin(), it->keywords.end());
    sentiment += it->sentiment;
  }
  // Also protects the average below from dividing by zero.
  if (ctx.articles.empty()) return std::nullopt;
  // Articles without keywords still yield a context, but not a breaking one. The set merges
  // duplicates across articles and leaves the keywords in alphabetical order.
  ctx.has_breaking_news = !keywords.empty();
  ctx.keywords.assign(keywords.begin(), keywords.end());
  ctx.news_sentiment = static_cast<float>(sentiment / static_cast<double>(ctx.articles.size()));
  return ctx;
}

// Builds an article without storing it; the caller appends it. The time is a parameter, and a
// given ticker index bypasses the random choice. Each call consumes an article number, which also
// decides the provider code and the markup variant.
SentArticle Market::make_article(UtcTime at, std::optional<std::size_t> ticker_index) {
  SentArticle s;
  ArticleWithContent& a = s.article;
  const std::size_t idx = ticker_index ? *ticker_index : pick_ticker();
  const Ticker& t = tickers_[idx];
  std::vector<double> weights;
  for (const auto& src : kSources) weights.push_back(src.weight);
  const auto& source = kSources[pick(weights)];
  const std::uint64_t n = next_article_id_++;
  a.article_id = fmt::format("nw-{:08d}", n);
  a.source = std::string(source.name);
  // Article 7 from "ibkr-djnl" has remainder 1 and so gets "DJ-RTS".
  s.provider = std::string(source.providers[n % 2]);
  a.symbols.push_back(t.symbol);
  if (uniform(0, 1) < 0.15) {
    const auto& other =
        tickers_[std::uniform_int_distribution<std::size_t>(0, tickers_.size() - 1)(rng_)];
    // The second draw can land on the same ticker, and the test keeps the symbol from being listed
    // twice.
    if (other.symbol != t.symbol) a.symbols.push_back(other.symbol);
  }
  const auto kw_count = std::uniform_int_distribution<std::size_t>(0, 4)(rng_);
  std::set<std::size_t> kw;
  while (kw.size() < kw_count)
    kw.insert(std::uniform_int_distribution<std::size_t>(0, kKeywords.size() - 1)(rng_));
  for (auto k : kw) s.keywords.emplace_back(kKeywords[k]);
  // Stands in when no keyword was drawn, so the headline and body still read as sentences while
  // the keyword list stays empty.
  const std::string main_kw = s.keywords.empty() ? "Corporate" : s.keywords.front();
  // The clamp keeps the score within -1 to 1: a normal draw of 2.0 scales to 1.2 and is cut to
  // 1.0. A score of exactly zero counts as "Higher" below.
  s.sentiment = static_cast<float>(round_to(std::clamp(normal() * 0.6, -1.0, 1.0), 0.01));
  const std::string dir = s.sentiment >= 0 ? "Higher" : "Lower";

  std::string headline(kHeadlineTemplates[std::uniform_int_distribution<std::size_t>(
      0, kHeadlineTemplates.size() - 1)(rng_)]);
  // With the keyword "FDA" and a sentiment of -0.2, the third template ends up as the symbol
  // followed by "Shares Trade Lower After FDA Announcement". Placeholders missing from a template
  // are simply not found.
  headline = replace_all(headline, "{name}", t.company_name);
  headline = replace_all(headline, "{sym}", t.symbol);
  headline = replace_all(headline, "{kw}", main_kw);
  headline = replace_all(headline, "{dir}", dir);
  a.headline = headline;

  // The text timestamp is formatted from this truncated value, so the two agree to the
  // millisecond.
  s.published = floor<std::chrono::milliseconds>(at);
  a.timestamp = format_rfc3339(s.published);
  if (uniform(0, 1) < 0.7) s.created_at = format_rfc3339(s.published + std::chrono::seconds(2));

  if (uniform(0, 1) < 0.8) {
    a.summary = fmt::format("<p>{} ({}) said today that its {} plans are on track.</p>",
                            t.company_name, t.symbol, main_kw);
  }
  if (uniform(0, 1) < 0.85) a.url = fmt::format("https://news.example.com/{}/{}", n, t.symbol);
  if (uniform(0, 1) < 0.7) {
    a.author = std::string(
        kAuthors[std::uniform_int_distribution<std::size_t>(0, kAuthors.size() - 1)(rng_)]);
  }
  a.has_content = uniform(0, 1) < 0.85;
  if (a.has_content) {
    std::string body = fmt::format(
        "<h2>{}</h2>\n<p><strong>{}</strong> ({}: {}) today announced developments in its {} "
        "program. Shares last traded at ${:.2f}.</p>\n"
        "<ul>\n<li>Sector: {}</li>\n<li>Industry: {}</li>\n<li>Float: {}</li>\n</ul>\n"
        "<blockquote>We are pleased with the progress, said the company.</blockquote>\n"
        "<p><img src=\"https://media.example.com/charts/{}.png\" alt=\"{} chart\" "
        "width=\"640\"></p>\n"
        "<p>More at <a href=\"https://news.example.com/{}\">the company's release</a>.</p>\n",
        a.headline, t.company_name, t.is_etf ? "NYSEARCA" : "NASDAQ", t.symbol, main_kw, t.price,
        t.sector, t.industry, format_float(t.float_shares), t.symbol, t.symbol, n);
    // Markup the reader must neutralise: scripts, handlers, frames, javascript: links.
    if (n % 3 == 1) {
      // Chosen by article number rather than by a draw: numbers 1, 4, 7 and so on carry this block
      // whenever they have content.
      body +=
          "<script>document.body.innerHTML='owned'</script>\n"
          "<p onclick=\"alert('x')\">Click for details</p>\n"
          "<img src=\"x\" onerror=\"window.location='https://evil.example.com'\">\n"
          "<iframe src=\"https://ads.example.com/frame\" width=\"300\" height=\"250\"></iframe>\n"
          "<p><a href=\"javascript:alert(document.cookie)\">Read the full filing</a></p>\n";
    }
    a.content = std::move(body);
  }
  return s;
}

const SentArticle& Market::next_article(UtcTime now) {
  advance_to(now);
  articles_.push_back(make_article(now, std::nullopt));
  while (articles_.size() > kMaxArticleHistory) articles_.pop_front();
  return articles_.back();
}

// Searches from the newest back and returns a pointer into the history, or null for an id that is
// unknown or already trimmed. The pointer must not be kept once the article can drop out of the
// history.
const SentArticle* Market::find_article(std::string_view article_id) const {
  for (auto it = articles_.rbegin(); it != articles_.rend(); ++it) {
    if (it->article.article_id == article_id) return &*it;
  }
  return nullptr;
}

// Draws only among watchlist symbols the market knows. If there are none it returns before
// advancing the market, so such a call changes nothing. The collected pointers stay in use across
// advance_to, which therefore must not reallocate tickers_.
std::optional<PatternAlertMessage> Market::next_pattern(std::span<const std::string> watchlist,
                                                        UtcTime now) {
  std::vector<const Ticker*> known;
  for (const auto& s : watchlist) {
    if (const Ticker* t = find(s)) known.push_back(t);
  }
  if (known.empty()) return std::nullopt;
  advance_to(now);
  const Ticker& t = *known[std::uniform_int_distribution<std::size_t>(0, known.size() - 1)(rng_)];
  PatternAlertMessage m;
  m.symbol = t.symbol;
  m.pattern_type = std::string(
      kPatternTypes[std::uniform_int_distribution<std::size_t>(0, kPatternTypes.size() - 1)(rng_)]);
  const bool bearish = m.pattern_type.starts_with("bear") || m.pattern_type == "double_top" ||
                       m.pattern_type == "head_and_shoulders" ||
                       m.pattern_type == "descending_triangle";
  m.tier = std::string(kPatternTiers[std::uniform_int_distribution<std::size_t>(0, 3)(rng_)]);
  // A fade trades against the pattern.
  const bool is_short = (m.tier == "fade") != bearish;
  // The inequality above flips the side for the "fade" tier: a bull_flag is long in tier A but
  // short as a fade, and a bear_flag is the reverse.
  m.direction = is_short ? "short" : "long";
  m.entry_price = t.price;
  // The target lies twice as far from the entry as the stop. At 10.00 with a 2% draw the risk is
  // 0.20, so a long has its stop at 9.80 and target at 10.40, and a short has 10.20 and 9.60.
  // Either may be left out independently.
  const double risk = t.price * uniform(0.01, 0.04);
  if (uniform(0, 1) < 0.8) m.stop_loss = tick_round(is_short ? t.price + risk : t.price - risk);
  if (uniform(0, 1) < 0.8)
    m.target = tick_round(is_short ? t.price - 2 * risk : t.price + 2 * risk);
  m.confidence = round_to(uniform(0.4, 0.97), 0.001);
  m.timestamp = format_rfc3339(floor<std::chrono::milliseconds>(now));
  static constexpr std::array<std::string_view, 3> kTimeframes = {"1m", "5m", "15m"};
  if (uniform(0, 1) < 0.85) {
    m.timeframe = std::string(kTimeframes[std::uniform_int_distribution<std::size_t>(0, 2)(rng_)]);
  }
  if (uniform(0, 1) < 0.6) {
    m.notes = fmt::format("{} on {} volume, HOD ${:.2f}", m.pattern_type,
                          format_volume(t.session_volume), t.hod);
  }
  return m;
}

// Counts cover only the alerts and articles still held in history, so totals can fall short of all
// that was ever sent and the first alert can move forward in time.
std::string Market::profile_json(const Ticker& t) const {
  std::size_t total_alerts = 0;
  std::optional<UtcTime> first_alert;
  std::optional<UtcTime> last_alert;
  for (const auto& a : alerts_) {
    if (a.row.symbol != t.symbol) continue;
    ++total_alerts;
    // The first match is kept and the last one overwritten, which gives the earliest and latest
    // times as long as alerts are appended in time order.
    if (!first_alert) first_alert = a.row.timestamp;
    last_alert = a.row.timestamp;
  }
  std::size_t total_news = 0;
  for (const auto& a : articles_) {
    const auto& syms = a.article.symbols;
    if (std::find(syms.begin(), syms.end(), t.symbol) != syms.end()) ++total_news;
  }
  JsonWriter w;
  w.begin_object();
  w.key("symbol").string(t.symbol);
  w.key("company_name").string(t.company_name);
  w.key("sector").string(t.sector);
  w.key("industry").string(t.industry);
  w.key("country").string(t.country);
  w.key("is_etf").boolean(t.is_etf);
  w.key("float_shares").int64(t.float_shares);
  w.key("shares_outstanding").int64(t.shares_outstanding);
  w.key("market_cap").float64(round_to(t.market_cap(), 1.0));
  w.key("shortable_shares").int64(t.shortable_shares);
  w.key("short_percent").float64(t.short_percent);
  // Each optional value writes its key either way, with null when absent, so the set of keys is
  // the same for every symbol. A key must be followed by exactly one value.
  w.key("last_reverse_split");
  if (t.reverse_split_date) {
    w.string(format_rfc3339(*t.reverse_split_date));
  } else {
    w.null();
  }
  w.key("last_reverse_split_ratio");
  if (t.reverse_split_ratio) {
    w.int64(*t.reverse_split_ratio);
  } else {
    w.null();
  }
  w.key("price").float64(t.price);
  w.key("prev_close").float64(t.prev_close);
  w.key("total_alerts").uint64(total_alerts);
  w.key("total_news").uint64(total_news);
  w.key("first_alert");
  if (first_alert) {
    w.string(format_rfc3339(*first_alert));
  } else {
    w.null();
  }
  w.key("last_alert");
  if (last_alert) {
    w.string(format_rfc3339(*last_alert));
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

}  // namespace kestrune::sim
