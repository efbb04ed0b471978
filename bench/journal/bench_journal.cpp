// The journal's searches over a generated journal of a million alerts: prints the time of each
// kind of search (median, p95, max of its runs), and the rate at which the journal was written.
// Judges nothing.
//
// Usage: bench_journal [rows = 1000000] [database = /tmp/kestrune-bench-journal.db]
// A database left by an earlier run with at least that many rows is reused (delete it to
// measure the writing again).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kestrune/journal/journal.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kWords = {
    "new",      "high",          "low",      "volume",   "spike",    "break",  "above",   "below",
    "vwap",     "resistance",    "support",  "squeeze",  "halt",     "resume", "gap",     "up",
    "down",     "premarket",     "session",  "momentum", "reversal", "bounce", "fade",    "float",
    "rotation", "short",         "interest", "offering", "dilution", "filing", "buyback", "split",
    "retest",   "consolidation", "range",    "breakout", "flag",     "wedge",  "trend",   "level"};
const std::vector<std::string> kHeadlineWords = {
    "FDA",      "approval", "trial",     "phase",  "merger",      "acquisition",
    "earnings", "guidance", "contract",  "award",  "partnership", "crypto",
    "bitcoin",  "AI",       "chip",      "patent", "lawsuit",     "settlement",
    "offering", "priced",   "delisting", "notice", "record",      "revenue"};
const std::vector<std::string> kKeywords = {"FDA",    "Crypto",  "AI", "Prediction Market",
                                            "Merger", "Earnings"};

// Writes i in base 26 with the lowest digit first, as exactly four letters: 0 gives "AAAA", 1
// gives "BAAA", 26 gives "ABAA" and 2900 gives "OHEA". Names stay distinct up to 26^4 = 456,976,
// far above the 3000 indexes that next() draws from.
std::string symbol_name(std::size_t i) {
  std::string s;
  for (int k = 0; k < 4; ++k) {
    s += static_cast<char>('A' + i % 26);
    i /= 26;
  }
  return s;
}

// The rows depend only on the start time, the fixed seed and the order of the draws in next().
// Adding, removing or moving a draw changes every later row, so timings taken before and after
// such a change are not over the same data.
class Generator {
 public:
  explicit Generator(UtcTime start) : at_(start) {}

  AlertRow next() {
    AlertRow r;
    // The steps average 2.55 s, so a million rows span about 29.5 days. The searches below rely on
    // this: their time windows are counted in days from the same start.
    at_ += std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 5000)(rng_));
    r.timestamp = at_;
    // Skewed: a few symbols are very busy, most are quiet.
    const double u = unit_(rng_);
    // Cubing pushes the index towards 0: u = 0.5 gives 375, not 1500. Index 0 gets about 6.9 % of
    // the rows, while one near 2900 gets roughly 114 in a million. As u stays below 1, the index
    // ends at 2999.
    r.symbol = symbol_name(static_cast<std::size_t>(3000 * u * u * u));
    const double t = unit_(rng_);
    // The limits are cumulative, so a kind's share is the distance from the limit before it:
    // hod_break 25 %, volume_acceleration 15 %, and lod_bounce the last 2 %. A changed limit
    // shifts the share of the next kind too.
    r.alert_type = t < 0.25   ? AlertType::hod_break
                   : t < 0.4  ? AlertType::volume_acceleration
                   : t < 0.5  ? AlertType::lod_break
                   : t < 0.6  ? AlertType::squeeze
                   : t < 0.68 ? AlertType::micro_squeeze
                   : t < 0.75 ? AlertType::top_reversal
                   : t < 0.82 ? AlertType::bottom_reversal
                   : t < 0.9  ? AlertType::open_momentum
                   : t < 0.95 ? AlertType::fade_entry
                   : t < 0.98 ? AlertType::hod_reversal
                              : AlertType::lod_bounce;
    r.alert_type_code = static_cast<char32_t>(code_letter(r.alert_type));
    r.alert_type_display = std::string(display_name(r.alert_type));
    const double tier = unit_(rng_);
    // Gives 15 % A, 35 % B and 50 % C, drawn independently of the kind. Tier A among the
    // lod_bounce rows is therefore 0.3 %, about 3000 rows in a million.
    r.tier = tier < 0.15 ? QualityTier::A : tier < 0.5 ? QualityTier::B : QualityTier::C;
    r.tier_display = std::string(wire_name(r.tier));
    r.price = 1 + 20 * unit_(rng_);
    // Ranges from -5 to 25 percent; the amount below is derived from it, so price, percent and
    // amount agree within a row.
    r.move_percent = 30 * unit_(rng_) - 5;
    r.move_amount = r.price * r.move_percent / 100;
    r.volume = std::uniform_int_distribution<std::int64_t>(1000, 5'000'000)(rng_);
    // Integer division drops the remainder: 1999 shows as "1K".
    r.volume_display = std::to_string(r.volume / 1000) + "K";
    r.volume_ratio = 10 * unit_(rng_);
    r.details = words(kWords, 3 + pick(6));
    r.float_shares = std::uniform_int_distribution<std::int64_t>(500'000, 80'000'000)(rng_);
    r.float_display = std::to_string(*r.float_shares / 1'000'000) + "M";
    r.company_name = r.symbol + " Holdings Inc.";
    r.sector = "Healthcare";
    r.industry = "Biotechnology";
    r.country = "US";
    r.data_source = "polygon";
    r.reasoning = {"volume above average", "clean break"};
    r.confidence_score = unit_(rng_);
    // About one row in ten carries news. The draws inside are made only for those rows, yet the
    // sequence stays repeatable because the condition itself comes from the same generator.
    if (unit_(rng_) < 0.1) {
      r.has_breaking_news = true;
      r.news_headline = r.symbol + " " + words(kHeadlineWords, 4 + pick(6));
      r.breaking_news_keywords = {kKeywords[pick(kKeywords.size())]};
      r.news_sentiment = static_cast<float>(unit_(rng_) * 2 - 1);
    }
    r.received_at = r.timestamp + std::chrono::milliseconds(120);
    return r;
  }

 private:
  // Both bounds of the distribution are inclusive, hence n - 1. n must be at least 1, since 0
  // would wrap around to the largest size_t.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // Draws with replacement, so a word may occur twice in one text. The space goes before every
  // word but the first.
  std::string words(const std::vector<std::string>& from, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + from[pick(from.size())];
    return out;
  }

  std::mt19937_64 rng_{20261216};
  std::uniform_real_distribution<double> unit_{0, 1};
  UtcTime at_;
};

// A missing file, one that cannot be opened and one without an alerts table all count as 0 rows,
// which makes run() write the journal afresh. Opening read-only keeps this check from creating or
// altering a database.
std::int64_t rows_in(const fs::path& db) {
  if (!fs::exists(db)) return 0;
  sqlite3* h = nullptr;
  std::int64_t n = 0;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT count(*) FROM alerts", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  // SQLite hands back a handle even when opening fails, so it is closed on both paths; closing a
  // null handle does nothing.
  sqlite3_close(h);
  return n;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The query is built from the run number, so a case can ask for something different each time
// instead of repeating one search.
struct Case {
  std::string name;
  std::function<JournalQuery(int run)> query;
};

int run(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const fs::path path = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/kestrune-bench-journal.db");
  // Has to stay fixed: a reused database was generated from this moment, and the time windows of
  // the searches are computed from it.
  const UtcTime start = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 11 / 1}};

  JournalOptions options;
  options.path = path;
  options.retention_days = 0;
  options.max_bytes = 0;
  // Twice the 100,000 rows appended between two flushes in the loop below. Raise it along with
  // that interval.
  options.queue_capacity = 200'000;
  options.batch_limit = 20'000;

  std::printf("bench_journal: %zu alerts in %s\n", rows, path.c_str());
  // A journal that is too small is deleted and rewritten whole, not topped up. A larger one is
  // used as it is, so the searches then run over more rows than were asked for.
  if (rows_in(path) < static_cast<std::int64_t>(rows)) {
    // SQLite keeps its write-ahead log and shared-memory index beside the database. They must go
    // with it, or the new database would meet the log of the old one. Removing a file that does
    // not exist is no error here.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    auto journal = Journal::start(options);
    Generator gen(start);
    std::size_t json_bytes = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < rows; ++i) {
      // Generating and serialising the row happen inside the timed loop, so the printed rate
      // covers them as well as the journal's own work.
      std::string json = to_json(gen.next());
      // The size has to be taken before the string is moved into the journal.
      json_bytes += json.size();
      journal->append_alert(std::move(json));
      // Keep within the queue: the bench measures the writer, not the hand-off's drops.
      if (i % 100'000 == 99'999) journal->flush();
    }
    // Waits for the rows after the last full 100,000 before the clock and the statistics are read.
    journal->flush();
    const double s = ms_since(t0) / 1000;
    const auto st = journal->stats();
    std::printf(
        "written: %llu alerts (%llu dropped) in %.1f s: %.0f alerts/s; rows average %.0f "
        "bytes of JSON\n",
        static_cast<unsigned long long>(st.written), static_cast<unsigned long long>(st.dropped), s,
        static_cast<double>(st.written) / s,
        static_cast<double>(json_bytes) / static_cast<double>(rows));
  } else {
    std::printf("reusing the journal of an earlier run\n");
  }
  // file_size throws for a missing file, so the log is looked for first and counted as 0 when
  // absent.
  std::printf("database: %.0f MB (+ %.0f MB write-ahead log)\n",
              static_cast<double>(fs::file_size(path)) / 1e6,
              fs::exists(path.string() + "-wal")
                  ? static_cast<double>(fs::file_size(path.string() + "-wal")) / 1e6
                  : 0.0);

  // The writing journal went out of scope with its branch, so the searches start on a newly opened
  // one whether the database was written or reused.
  auto journal = Journal::start(options);
  const UtcTime end = start + std::chrono::days(30);
  auto day = [&](int d) { return start + std::chrono::days(d); };
  // Indexes 0 to 4 are the busiest symbols; 2900 + r names a different quiet one on each run.
  // "ZZZZZ" has five letters, which symbol_name() cannot produce, and "zebra" is in neither word
  // list, so these two measure searches without a match.
  const std::vector<Case> cases = {
      {"newest page, no filter", [](int) { return JournalQuery{}; }},
      {"busy symbol", [](int r) { return JournalQuery{.symbol = symbol_name(r % 5)}; }},
      {"quiet symbol", [](int r) { return JournalQuery{.symbol = symbol_name(2900 + r)}; }},
      {"symbol that never fired", [](int) { return JournalQuery{.symbol = "ZZZZZ"}; }},
      {"one kind (hod_break)", [](int) { return JournalQuery{.types = {AlertType::hod_break}}; }},
      {"rare kind (lod_bounce)",
       [](int) { return JournalQuery{.types = {AlertType::lod_bounce}}; }},
      {"three kinds",
       [](int) {
         return JournalQuery{
             .types = {AlertType::squeeze, AlertType::fade_entry, AlertType::lod_bounce}};
       }},
      {"tier A", [](int) { return JournalQuery{.tiers = {QualityTier::A}}; }},
      {"rare kind + tier A",
       [](int) {
         return JournalQuery{.types = {AlertType::lod_bounce}, .tiers = {QualityTier::A}};
       }},
      {"common word", [](int) { return JournalQuery{.text = "volume"}; }},
      {"two words", [](int) { return JournalQuery{.text = "volume spike"}; }},
      {"headline word (FDA)", [](int) { return JournalQuery{.text = "fda"}; }},
      {"word never used", [](int) { return JournalQuery{.text = "zebra"}; }},
      {"word + busy symbol",
       [](int r) { return JournalQuery{.symbol = symbol_name(r % 5), .text = "squeeze"}; }},
      {"word + rare kind + tier A",
       [](int) {
         return JournalQuery{
             .types = {AlertType::lod_bounce}, .tiers = {QualityTier::A}, .text = "merger"};
       }},
      {"one hour a week ago",
       [&](int r) {
         // The hour slides by a minute from run to run and holds about 1400 alerts. Day 20 is
         // reached after some 680,000 rows, so with a much smaller row count this window is empty.
         return JournalQuery{.from = day(20) + std::chrono::minutes(r),
                             .to = day(20) + std::chrono::minutes(60 + r)};
       }},
      {"one hour, rare kind + tier A",
       [&](int r) {
         // Only about 4 of the hour's alerts are expected to match: 0.3 % of 1400.
         return JournalQuery{.types = {AlertType::lod_bounce},
                             .tiers = {QualityTier::A},
                             .from = day(20) + std::chrono::minutes(r),
                             .to = day(20) + std::chrono::minutes(60 + r)};
       }},
      {"first day only, common word",
       [&](int) { return JournalQuery{.text = "volume", .from = day(0), .to = day(1)}; }},
      {"500 rows a page", [&](int) { return JournalQuery{.to = end, .limit = 500}; }},
  };

  // With 21 sorted times the median is element 10, the p95 is element 21 * 95 / 100 = 19, the
  // second slowest, and the maximum is element 20.
  constexpr int kRuns = 21;
  std::printf("%-34s %9s %9s %9s %8s   (goal <= 50 ms; %d runs each, warm page cache)\n", "search",
              "median", "p95", "max", "rows", kRuns);
  for (const Case& c : cases) {
    std::vector<double> ms;
    std::size_t got = 0;
    for (int r = 0; r < kRuns; ++r) {
      const JournalQuery q = c.query(r);
      const auto t0 = Clock::now();
      auto page = journal->search(q);
      // Turning the page into JSON counts towards the time, while building the query does not.
      const std::string json = page ? to_json(*page) : std::string();
      ms.push_back(ms_since(t0));
      if (!page) {
        std::printf("%s: %s\n", c.name.c_str(), page.error().c_str());
        return 1;
      }
      // Overwritten by each run, so the rows column shows the last run's count, not a mean.
      got = page->rows.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s %6.2f ms %6.2f ms %6.2f ms %8zu\n", c.name.c_str(), ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.back(), got);
  }

  // Paging deep into a broad search, each page from the previous one's `next`.
  {
    JournalQuery q{.text = "volume"};
    std::vector<double> ms;
    for (int page = 0; page < 200; ++page) {
      const auto t0 = Clock::now();
      auto p = journal->search(q);
      ms.push_back(ms_since(t0));
      // The time is stored before this check, so ms has at least one entry for the figures below,
      // even if the first search fails or has no further page.
      if (!p || !p->next) break;
      q.before = p->next;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s %6.2f ms %6.2f ms %6.2f ms   (%zu pages of 100)\n", "paging a common word",
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), ms.size());
  }
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  // Set before run() starts a journal, so messages below warning level are dropped for the whole
  // bench.
  kestrune::logger("journal")->set_level(spdlog::level::warn);
  return kestrune::run(argc, argv);
}
