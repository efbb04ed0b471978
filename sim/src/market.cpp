// The market model: a universe of tickers whose prices and volumes move in 5-second steps, their
// bars, and the session clock. What the market says about them is in market_messages.cpp.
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

// The clock and the 5-second bars sit on multiples of this step since the epoch, so advance_to and
// trade compute the same bar starts.
constexpr auto kStep = 5s;

struct SectorInfo {
  std::string_view sector;
  std::array<std::string_view, 4> industries;
};

constexpr std::array<SectorInfo, 9> kSectors = {{
    {"Healthcare",
     {"Biotechnology", "Medical Devices", "Drug Manufacturers - Specialty & Generic",
      "Diagnostics & Research"}},
    {"Technology",
     {"Software - Application", "Semiconductors", "Software - Infrastructure",
      "Communication Equipment"}},
    {"Energy", {"Oil & Gas E&P", "Uranium", "Solar", "Oil & Gas Equipment & Services"}},
    {"Financial Services",
     {"Capital Markets", "Shell Companies", "Banks - Regional",
      "Financial Data & Stock Exchanges"}},
    {"Consumer Cyclical", {"Auto Manufacturers", "Specialty Retail", "Restaurants", "Leisure"}},
    {"Industrials",
     {"Aerospace & Defense", "Specialty Industrial Machinery", "Trucking", "Electrical Equipment"}},
    {"Basic Materials",
     {"Gold", "Other Industrial Metals & Mining", "Specialty Chemicals", "Silver"}},
    {"Communication Services",
     {"Entertainment", "Internet Content & Information", "Advertising Agencies", "Publishing"}},
    {"Real Estate",
     {"REIT - Specialty", "Real Estate Services", "REIT - Office", "Real Estate - Development"}},
}};

// Alpha-3 and alpha-2 forms of the same regions; a listing picks either, as real feeds do.
struct Region {
  std::string_view alpha3;
  std::string_view alpha2;
  // A relative weight, not a percentage. The weights in the table add up to 98, so the first
  // region is drawn with a chance of 60/98, about 61%.
  double weight;
};
constexpr std::array<Region, 14> kRegions = {{
    {"USA", "US", 60},
    {"CHN", "CN", 10},
    {"ISR", "IL", 5},
    {"CAN", "CA", 5},
    {"GBR", "GB", 3},
    {"HKG", "HK", 3},
    {"SGP", "SG", 2},
    {"CYM", "KY", 2},
    {"BMU", "BM", 1},
    {"AUS", "AU", 2},
    {"JPN", "JP", 2},
    {"DEU", "DE", 1},
    {"NLD", "NL", 1},
    {"GRC", "GR", 1},
}};

constexpr std::array<std::string_view, 32> kNameHeads = {
    "Apex",   "Bluewater", "Cobalt", "Delphin",  "Ember",   "Falconer",  "Granite",  "Harborline",
    "Iridia", "Juniper",   "Korvel", "Lumen",    "Meridia", "Northgate", "Orbis",    "Pinecrest",
    "Quill",  "Redstone",  "Sable",  "Tidal",    "Umbra",   "Vantor",    "Westfall", "Xylo",
    "Yarrow", "Zenthic",   "Aurel",  "Brightar", "Cindral", "Dovetail",  "Everon",   "Fennick"};
constexpr std::array<std::string_view, 16> kNameMids = {
    "Bio",  "Thera",  "Micro",    "Quantum", "Solar",  "Data",  "Motion", "Gen",
    "Nova", "Pharma", "Robotics", "Mining",  "Fusion", "Cloud", "Vision", "Marine"};
constexpr std::array<std::string_view, 12> kNameTails = {
    "Inc.",           "Corp.",        "Holdings Inc.", "Therapeutics Inc.", "Technologies Ltd.",
    "Group Ltd.",     "Systems Inc.", "Energy Corp.",  "Labs Inc.",         "Networks Inc.",
    "Resources Ltd.", "Capital Corp."};

// Adds to the newest bar when `start` matches it, else opens a new one and drops the oldest beyond
// `cap`. Only the last bar is compared, so callers must pass starts in time order; an earlier
// start would append a second bar out of order. The open of an existing bar is kept, and the
// latest close replaces the old one.
void merge_into(std::deque<Bar>& bars, UtcTime start, double open, double high, double low,
                double close, std::int64_t volume, std::size_t cap) {
  if (!bars.empty() && bars.back().start == start) {
    Bar& b = bars.back();
    b.high = std::max(b.high, high);
    b.low = std::min(b.low, low);
    b.close = close;
    b.volume += volume;
    return;
  }
  bars.push_back(Bar{start, open, high, low, close, volume});
  while (bars.size() > cap) bars.pop_front();
}

// Days are cut at midnight UTC.
UtcTime day_of(UtcTime t) {
  return floor<std::chrono::days>(t);
}

}  // namespace

// The universe must exist before the backfill walks it. Random draws in both come from the one
// generator seeded here, so adding, removing or reordering a draw changes the market that a given
// seed produces.
Market::Market(MarketOptions options, UtcTime now) : options_(options), rng_(options.seed) {
  build_universe();
  backfill(now);
}

// A new distribution object for each draw keeps no spare value between calls, so the generator is
// the only random state.
double Market::normal() {
  return std::normal_distribution<double>(0.0, 1.0)(rng_);
}

double Market::uniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng_);
}

// Returns an index, drawn with a chance of its weight divided by the sum of the weights.
std::size_t Market::pick(std::span<const double> weights) {
  return std::discrete_distribution<std::size_t>(weights.begin(), weights.end())(rng_);
}

void Market::build_universe() {
  std::unordered_set<std::string> used;
  tickers_.reserve(options_.universe_size);
  std::vector<double> region_weights;
  for (const auto& r : kRegions) region_weights.push_back(r.weight);

  for (std::size_t i = 0; i < options_.universe_size; ++i) {
    Ticker t;
    // Draws again while the symbol is already taken. The loop can end only if unused symbols
    // remain, so the universe must stay well below the number of possible ones; there are just 676
    // with two letters.
    do {
      const int len =
          std::uniform_int_distribution<int>(2, 4)(rng_) + (uniform(0, 1) < 0.05 ? 1 : 0);
      t.symbol.clear();
      for (int k = 0; k < len; ++k) {
        t.symbol.push_back(
            static_cast<char>('A' + std::uniform_int_distribution<int>(0, 25)(rng_)));
      }
    } while (!used.insert(t.symbol).second);

    t.is_etf = uniform(0, 1) < 0.03;
    const auto& sector =
        kSectors[std::uniform_int_distribution<std::size_t>(0, kSectors.size() - 1)(rng_)];
    t.sector = sector.sector;
    t.industry = sector.industries[std::uniform_int_distribution<std::size_t>(0, 3)(rng_)];
    const auto head =
        kNameHeads[std::uniform_int_distribution<std::size_t>(0, kNameHeads.size() - 1)(rng_)];
    const auto mid =
        kNameMids[std::uniform_int_distribution<std::size_t>(0, kNameMids.size() - 1)(rng_)];
    if (t.is_etf) {
      t.company_name = fmt::format("{} {} 2x Daily ETF", head, mid);
      // The sector and industry drawn above are replaced for an ETF, after their draws have been
      // made.
      t.sector = "Financial Services";
      t.industry = "Exchange Traded Fund";
    } else {
      const auto tail =
          kNameTails[std::uniform_int_distribution<std::size_t>(0, kNameTails.size() - 1)(rng_)];
      t.company_name = fmt::format("{} {} {}", head, mid, tail);
    }
    const auto& region = kRegions[pick(region_weights)];
    t.country = std::string(uniform(0, 1) < 0.5 ? region.alpha3 : region.alpha2);

    const bool small_cap = uniform(0, 1) < 0.65;
    // Drawing the logarithm evenly spreads prices over ratios instead of amounts. For small caps
    // half of the draws fall below sqrt(0.4 * 12), about 2.19, where an even draw would put the
    // middle at 6.2. The share counts below use the same method.
    const double price = small_cap ? std::exp(uniform(std::log(0.4), std::log(12.0)))
                                   : std::exp(uniform(std::log(10.0), std::log(250.0)));
    t.price = tick_round(price);
    t.float_shares =
        static_cast<std::int64_t>(small_cap ? std::exp(uniform(std::log(4e5), std::log(6e7)))
                                            : std::exp(uniform(std::log(3e7), std::log(3e9))));
    t.shares_outstanding =
        static_cast<std::int64_t>(static_cast<double>(t.float_shares) * uniform(1.05, 2.5));
    t.shortable_shares =
        static_cast<std::int64_t>(static_cast<double>(t.float_shares) * uniform(0.02, 0.5));
    t.short_percent = round_to(uniform(0.3, 32.0), 0.01);
    if (small_cap && !t.is_etf && uniform(0, 1) < 0.18) {
      static constexpr std::array<int, 7> kRatios = {5, 8, 10, 15, 20, 25, 50};
      t.reverse_split_ratio = kRatios[std::uniform_int_distribution<std::size_t>(0, 6)(rng_)];
    }
    // Movers are limited to 24, and the last draw happens only if the conditions before it hold.
    // The index stored in movers_ is right because this ticker becomes element `i` at the end of
    // the pass.
    t.mover = small_cap && !t.is_etf && movers_.size() < 24 && uniform(0, 1) < 0.2;
    if (t.mover) movers_.push_back(i);
    const double daily_sigma =
        t.mover ? uniform(0.25, 0.7) : (small_cap ? uniform(0.04, 0.1) : uniform(0.012, 0.035));
    // The variances of independent steps add up, so a daily deviation is divided by the square
    // root of the 4680 steps: 0.05 a day becomes about 0.00073 a step. Volume simply adds up, so
    // it is divided by 4680 itself.
    t.volatility = daily_sigma / std::sqrt(4680.0);
    const double daily_volume =
        t.mover ? uniform(2e7, 2e8) : static_cast<double>(t.float_shares) * uniform(0.005, 0.05);
    t.avg_bar_volume = daily_volume / 4680.0;
    tickers_.push_back(std::move(t));
  }
  // A small universe may draw no mover, so the first ticker is made one. It keeps the volatility
  // and volume it was given as an ordinary ticker.
  if (movers_.empty() && !tickers_.empty()) {
    movers_.push_back(0);
    tickers_[0].mover = true;
  }
}

// The order matters: the current price is saved as the previous close before the gap moves it. The
// day's open, high and low then start from the gapped price, and a daily bar is opened for later
// steps to update.
void Market::start_session(Ticker& t, UtcTime at) {
  t.prev_close = t.price;
  // Today's movers gapped on news; the rest open near the close.
  const double gap = t.mover ? uniform(0.08, 0.6) : normal() * t.volatility * 20;
  // The gap is a logarithmic move: a mover's 0.08 to 0.6 multiplies the price by about 1.08 to
  // 1.82, so movers open higher. The other tickers may open on either side of the close.
  t.price = tick_round(std::max(0.01, t.price * std::exp(gap)));
  t.day_open = t.price;
  t.hod = t.price;
  t.lod = t.price;
  t.session_volume = 0;
  t.hod_breaks = 0;
  t.lod_breaks = 0;
  t.first_break.reset();
  t.bars_d.push_back(Bar{day_of(at), t.price, t.price, t.price, t.price, 0});
  while (t.bars_d.size() > kMaxDailyBars) t.bars_d.pop_front();
}

// Applies a single print between the regular steps. It becomes the current price, so the next step
// opens from it, and it is merged into the bars that contain `at`.
void Market::trade(Ticker& t, double price, std::int64_t volume, UtcTime at) {
  price = tick_round(std::max(0.0001, price));
  t.price = price;
  t.hod = std::max(t.hod, price);
  t.lod = std::min(t.lod, price);
  t.session_volume += volume;
  // Rounds down to the step by subtracting the remainder: second 1003 since the epoch gives 1003 -
  // 3 = 1000.
  const UtcTime s5 =
      floor<std::chrono::seconds>(at) - floor<std::chrono::seconds>(at).time_since_epoch() % kStep;
  // The 5-second series begins at fine_start_, so an earlier trade goes into the minute and daily
  // bars alone.
  if (at >= fine_start_) merge_into(t.bars_5s, s5, price, price, price, price, volume, kMaxBars);
  merge_into(t.bars_1m, floor<std::chrono::minutes>(at), price, price, price, price, volume,
             kMaxBars);
  // The daily series stays empty until the backfill reaches the start of the session.
  if (!t.bars_d.empty()) {
    Bar& d = t.bars_d.back();
    d.high = std::max(d.high, price);
    d.low = std::min(d.low, price);
    d.close = price;
    d.volume += volume;
  }
}

void Market::step_5s(Ticker& t, UtcTime bar_start, double log_return, double volume_factor) {
  const double open = t.price;
  // The return is logarithmic, so the factor is above zero however large the fall, and equal moves
  // up and down cancel out. The floor keeps the value passed to rounding positive.
  const double close = tick_round(std::max(0.0001, open * std::exp(log_return)));
  const double wick = std::abs(normal()) * t.volatility * 0.5;
  const double high = tick_round(std::max(open, close) * std::exp(wick));
  const double low = tick_round(std::min(open, close) * std::exp(-wick));
  // The last factor works out to 1 + |log_return| / volatility, so a move of twice the volatility
  // triples the volume. The lower limit on the divisor avoids a division by zero. The random
  // factor has a median of 1.
  const auto volume = static_cast<std::int64_t>(
      t.avg_bar_volume * volume_factor * std::exp(0.6 * normal()) *
      (1.0 + 3.0 * std::abs(log_return) / std::max(t.volatility, 1e-9) / 3.0));
  t.price = close;
  t.hod = std::max(t.hod, high);
  t.lod = std::min(t.lod, low);
  t.session_volume += volume;
  merge_into(t.bars_5s, bar_start, open, high, low, close, volume, kMaxBars);
  // Twelve steps share a minute start and merge into one minute bar, so both series agree.
  merge_into(t.bars_1m, floor<std::chrono::minutes>(bar_start), open, high, low, close, volume,
             kMaxBars);
  if (!t.bars_d.empty()) {
    Bar& d = t.bars_d.back();
    d.high = std::max(d.high, high);
    d.low = std::min(d.low, low);
    d.close = close;
    d.volume += volume;
  }
}

// Makes a whole minute in one move, for the older history where no 5-second bars are kept. It
// covers twelve steps, so the deviation grows by sqrt(12), about 3.46, and the volume by 12.
// Before the session both are reduced.
void Market::step_1m(Ticker& t, UtcTime bar_start) {
  const bool in_session = bar_start >= session_start_;
  const double sigma = t.volatility * std::sqrt(12.0) * (in_session ? 1.0 : 0.3);
  const double open = t.price;
  const double close = tick_round(std::max(0.0001, open * std::exp(sigma * normal())));
  const double wick = std::abs(normal()) * sigma * 0.5;
  const double high = tick_round(std::max(open, close) * std::exp(wick));
  const double low = tick_round(std::min(open, close) * std::exp(-wick));
  const auto volume = static_cast<std::int64_t>(
      t.avg_bar_volume * 12.0 * (in_session ? 1.0 : 0.08) * std::exp(0.6 * normal()));
  t.price = close;
  merge_into(t.bars_1m, bar_start, open, high, low, close, volume, kMaxBars);
  if (in_session) {
    t.hod = std::max(t.hod, high);
    t.lod = std::min(t.lod, low);
    t.session_volume += volume;
    // The daily bar must already exist: the backfill calls start_session in the session's first
    // minute before this step runs.
    Bar& d = t.bars_d.back();
    d.high = std::max(d.high, high);
    d.low = std::min(d.low, low);
    d.close = close;
    d.volume += volume;
  }
}

// Builds the past in two stages: whole minutes up to window_start, then 5-second steps up to the
// present through advance_to. Alerts and articles are made along the way, from the prices of their
// own time. Since the walk moves forward from the generated price, the current price is a result
// of it.
void Market::backfill(UtcTime now) {
  const UtcTime now_min = floor<std::chrono::minutes>(now);
  const UtcTime first_min = now_min - std::chrono::minutes(kMaxBars - 1);
  session_start_ = now_min - std::chrono::minutes(240);
  // Rounding down to a whole minute keeps the two stages apart, so no minute bar gets its volume
  // from both.
  const UtcTime window_start =
      floor<std::chrono::minutes>(now - std::chrono::seconds(5 * (kMaxBars - 1)));
  clock_ = floor<std::chrono::seconds>(now) -
           floor<std::chrono::seconds>(now).time_since_epoch() % kStep;

  // Earlier days, walked backwards from the close before the session.
  auto daily_history = [&](Ticker& t) {
    std::vector<Bar> days;
    double close = t.price;
    const double daily_sigma = t.volatility * std::sqrt(4680.0) * (t.mover ? 0.3 : 1.0);
    // Starting at day 1 and stopping before kMaxDailyBars leaves room for the session's own bar.
    for (std::size_t k = 1; k < kMaxDailyBars; ++k) {
      // The close is known and the open derived from it, hence the negative sign. The earlier
      // day's close is then set near this open, and the list is reversed at the end because bars
      // are stored oldest first.
      const double open = tick_round(close * std::exp(-daily_sigma * normal()));
      const double wick = std::abs(normal()) * daily_sigma * 0.4;
      Bar b{day_of(session_start_) - std::chrono::days(k),
            open,
            tick_round(std::max(open, close) * std::exp(wick)),
            tick_round(std::min(open, close) * std::exp(-wick)),
            close,
            static_cast<std::int64_t>(t.avg_bar_volume * 4680.0 * (t.mover ? 0.05 : 1.0) *
                                      std::exp(0.5 * normal()))};
      days.push_back(b);
      close = tick_round(open * std::exp(0.2 * daily_sigma * normal()));
    }
    std::reverse(days.begin(), days.end());
    t.bars_d.assign(days.begin(), days.end());
  };

  // Alerts and news spread over the session (news from a little before it).
  std::vector<UtcTime> alert_times;
  std::vector<UtcTime> article_times;
  const auto session_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now - session_start_).count();
  for (std::size_t i = 0; i < options_.backfill_alerts; ++i) {
    alert_times.push_back(session_start_ + std::chrono::seconds(static_cast<std::int64_t>(
                                               uniform(0, static_cast<double>(session_secs)))));
  }
  for (std::size_t i = 0; i < options_.backfill_articles; ++i) {
    // The range starts 30 minutes earlier and is 1800 seconds longer, so it still ends at about
    // `now`.
    article_times.push_back(session_start_ - std::chrono::minutes(30) +
                            std::chrono::seconds(static_cast<std::int64_t>(
                                uniform(0, static_cast<double>(session_secs + 1800)))));
  }
  // The walk takes the times from the front and moves only forward, so they must be in order.
  // Sorting also puts articles_ and alerts_ in time order, which the newest-first readers rely on.
  std::sort(alert_times.begin(), alert_times.end());
  std::sort(article_times.begin(), article_times.end());
  std::size_t next_alert = 0;
  std::size_t next_article = 0;
  auto history_until = [&](UtcTime t_end) {
    // Articles go first, so those due by `t_end` are already stored when the alerts of the same
    // stretch are made.
    while (next_article < article_times.size() && article_times[next_article] <= t_end) {
      articles_.push_back(make_article(article_times[next_article++], std::nullopt));
    }
    while (next_alert < alert_times.size() && alert_times[next_alert] <= t_end) {
      const std::size_t idx = pick_ticker();
      const auto type = kAllAlertTypes[std::uniform_int_distribution<std::size_t>(0, 10)(rng_)];
      alerts_.push_back(make_alert(tickers_[idx], type, alert_times[next_alert++]));
    }
  };

  fine_start_ = window_start;
  for (UtcTime m = first_min; m < window_start; m += std::chrono::minutes(1)) {
    for (auto& t : tickers_) {
      // Both times are whole minutes counted from the same `now_min`, so the equality is exact.
      // The session start has to lie within this loop's range to be met.
      if (m == session_start_) {
        // This must run before start_session: it replaces the daily series and takes the current
        // price as the last close, the same price that start_session saves as the previous close.
        daily_history(t);
        start_session(t, m);
        if (t.reverse_split_ratio) {
          t.reverse_split_date =
              day_of(session_start_) - std::chrono::days(static_cast<int>(uniform(1, 300)));
        }
      }
      step_1m(t, m);
    }
    // Event times are whole seconds, so 59 covers the full minute without reaching into the next
    // one.
    history_until(m + std::chrono::seconds(59));
  }
  const UtcTime walk_end = clock_;
  // One step before the window, so that the first advance produces the bar starting exactly at
  // window_start.
  clock_ = window_start - kStep;
  while (clock_ < walk_end) {
    // Advancing one step at a time lets the events be made in between. A single call to the end
    // would leave them all with the final prices.
    advance_to(clock_ + kStep);
    history_until(clock_ + std::chrono::milliseconds(4999));
  }
  history_until(now);
}

// The clock moves in whole steps and never back: a time within the current step, or an earlier
// one, returns at once. Callers may therefore call it as often as they like.
void Market::advance_to(UtcTime now) {
  const UtcTime target = floor<std::chrono::seconds>(now) -
                         floor<std::chrono::seconds>(now).time_since_epoch() % kStep;
  if (target <= clock_) return;
  // After a long suspension, skip ahead instead of walking hours of bars at once.
  if (target - clock_ > kStep * static_cast<int>(kMaxBars)) {
    // Leaves kMaxBars steps to walk, as many as the 5-second series holds. The skipped time gets
    // no bars, and prices carry on from where they stood.
    clock_ = target - kStep * static_cast<int>(kMaxBars);
  }
  while (clock_ < target) {
    clock_ += kStep;
    for (auto& t : tickers_) {
      const double drift = t.mover ? 0.02 * t.volatility : 0.0;
      double r = drift + t.volatility * normal();
      // A chance of 0.002 a step is one in 500, or about once in 42 minutes for each ticker. The
      // extra move is typically eight times an ordinary one.
      if (uniform(0, 1) < 0.002) r += t.volatility * 8 * normal();  // news-like jolts
      step_5s(t, clock_, r, 1.0);
    }
  }
}

// A linear search with an exact comparison, so the symbol must be upper-case like the generated
// ones. An unknown symbol gives null.
const Ticker* Market::find(std::string_view symbol) const {
  for (const auto& t : tickers_) {
    if (t.symbol == symbol) return &t;
  }
  return nullptr;
}

std::size_t Market::pick_ticker() {
  // The remaining 30% is drawn from the whole universe, movers included. With 20 movers among 100
  // tickers, a mover comes up in 0.7 + 0.3 * 0.2 = 76% of draws.
  if (!movers_.empty() && uniform(0, 1) < 0.7) {
    return movers_[std::uniform_int_distribution<std::size_t>(0, movers_.size() - 1)(rng_)];
  }
  // The universe must not be empty, as size() - 1 would wrap around to a huge index.
  return std::uniform_int_distribution<std::size_t>(0, tickers_.size() - 1)(rng_);
}

const SentArticle* Market::latest_article_for(std::string_view symbol, UtcTime since) const {
  for (auto it = articles_.rbegin(); it != articles_.rend(); ++it) {
    // The search can stop here because articles are stored in time order, so those further back
    // are older still.
    if (it->published < since) break;
    if (std::find(it->article.symbols.begin(), it->article.symbols.end(), symbol) !=
        it->article.symbols.end()) {
      return &*it;
    }
  }
  return nullptr;
}

// Returns copies, newest first, including the bar still being filled. Fewer than `limit` come back
// when the series is shorter, and a limit of 0 gives none.
std::vector<Bar> Market::candles(const Ticker& t, Timeframe tf, std::size_t limit) const {
  const auto& bars = tf == Timeframe::s5 ? t.bars_5s : tf == Timeframe::m1 ? t.bars_1m : t.bars_d;
  std::vector<Bar> out;
  for (auto it = bars.rbegin(); it != bars.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

}  // namespace kestrune::sim
