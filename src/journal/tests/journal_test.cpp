/*
 * Exercises the journal against real SQLite files in temporary directories. The usual path is to
 * start a journal, hand it JSON rows, flush so that the writer has dealt with them, then check
 * through search, replay, stats, captured log lines or a separate SQLite connection. Fixed
 * timestamps keep the search results predictable, while the retention test dates its rows from the
 * real clock. Other cases cover damaged and unusable files, a full queue, a size cap, idle
 * processor use and the default path.
 */
#include "kestrune/journal/journal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kestrune/model/news.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id and a counter make the name differ between parallel test runs and between
// directories within one run. Declare it before any journal that lives in it: locals and members
// are destroyed in reverse order, so the journal then closes before its directory is removed.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("kestrune-journal-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Counts from 14:00 UTC on a fixed day, so at(7) is 14:07:00.
UtcTime at(int minute, int second = 0) {
  return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 14h +
                 std::chrono::minutes(minute) + std::chrono::seconds(second)};
}

AlertRow alert(std::string symbol, UtcTime when, AlertType type = AlertType::hod_break,
               QualityTier tier = QualityTier::B, std::string details = "new high") {
  AlertRow row;
  row.timestamp = when;
  row.symbol = std::move(symbol);
  row.alert_type = type;
  row.alert_type_display = std::string(display_name(type));
  row.price = 4.25;
  row.volume_display = "1.2M";
  row.tier = tier;
  row.tier_display = std::string(wire_name(tier));
  row.details = std::move(details);
  row.received_at = when + 150ms;
  return row;
}

// The data directory isn't created here, so starting the journal has to create it. Zero days turns
// retention off, which keeps the fixed-date rows whatever day the tests run. The short batch
// window keeps the flushes quick.
JournalOptions options_at(const fs::path& dir) {
  JournalOptions o;
  o.path = dir / "data" / "journal.db";
  o.batch_window = 20ms;
  o.retention_days = 0;
  return o;
}

// Expects each row to parse: the result is dereferenced without a check.
std::vector<std::string> symbols_of(const JournalPage& page) {
  std::vector<std::string> out;
  for (const std::string& json : page.rows) out.push_back(alert_row_from_json(json)->symbol);
  return out;
}

// Looks at the file through its own read-only connection, independent of the journal's code. A
// result of -1 means that the count could not be read, which sets a failure apart from an empty
// table. The table name is joined into the SQL because a parameter cannot stand for an identifier.
std::int64_t count_rows(const fs::path& db, const char* table) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &s, nullptr);
  std::int64_t n = -1;
  if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(h);
  return n;
}

// SQLite answers with the single row "ok" for a sound database and with one row per problem
// otherwise. An empty string means that the check could not run.
std::string integrity(const fs::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &s, nullptr);
  std::string out;
  while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// A small journal of eight alerts over eight minutes, for the search cases.
class JournalSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = Journal::start(options_at(dir.path()));
    auto headline = [](AlertRow r, std::string h, std::vector<std::string> keywords) {
      r.has_breaking_news = true;
      r.news_headline = std::move(h);
      r.breaking_news_keywords = std::move(keywords);
      return r;
    };
    // rows[i] is the alert of minute i, so the vector runs oldest to newest and search results
    // come out in the reverse order.
    rows = {
        alert("KCXA", at(0), AlertType::hod_break, QualityTier::A, "new high of day"),
        alert("ABCD", at(1), AlertType::lod_break, QualityTier::C, "new low"),
        headline(alert("KCXA", at(2), AlertType::volume_acceleration, QualityTier::B, "volume"),
                 "FDA approves KCXA drug", {"FDA"}),
        alert("BRK.B", at(3), AlertType::squeeze, QualityTier::A, "squeeze \"quoted\" text"),
        headline(alert("ZZZ", at(4), AlertType::top_reversal, QualityTier::C, "reversal"),
                 "Crypto rally", {"Crypto", "AI"}),
        alert("KCXA", at(5), AlertType::hod_break, QualityTier::C, "second high"),
        alert("BRK.A", at(6), AlertType::squeeze, QualityTier::B, "squeeze again"),
        alert("ABCD", at(7), AlertType::hod_break, QualityTier::A, "high; DROP TABLE alerts"),
    };
    // Handed over out of time order: the journal keeps time order, not arrival order.
    for (int i : {3, 0, 1, 2, 7, 4, 5, 6}) journal->append_alert(to_json(rows[i]));
    // The hand-offs are queued for a writer, so the tests must not query before this returns.
    journal->flush();
  }

  std::vector<std::string> search(JournalQuery q) {
    auto page = journal->search(q);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one. The error is only read when the check fails, as a successful result holds none.
    EXPECT_TRUE(page.has_value()) << page.error();
    return page ? symbols_of(*page) : std::vector<std::string>{};
  }

  // Declared before journal so that it is destroyed after it.
  TempDir dir;
  std::shared_ptr<Journal> journal;
  std::vector<AlertRow> rows;
};

TEST_F(JournalSearch, KeepsEachRowAsThePageGetsItNewestFirst) {
  auto page = journal->search({});
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares whole JSON texts, so a changed field, key order or number format would show. With
    // eight rows, result 0 must be rows[7] and result 7 must be rows[0].
    EXPECT_EQ(page->rows[i], to_json(rows[rows.size() - 1 - i]));
  }
  EXPECT_FALSE(page->next.has_value());
  EXPECT_EQ(journal->stats().written, rows.size());
  EXPECT_EQ(journal->stats().dropped, 0u);
}

// Different filters combine with AND, while several values within one filter combine with OR. For
// example, "high" occurs at minutes 0, 5 and 7, and the range from minute 1 up to but not
// including 6 leaves only minute 5. Expected symbols are listed newest first.
TEST_F(JournalSearch, Filters) {
  struct Case {
    const char* name;
    JournalQuery query;
    std::vector<std::string> symbols;
  };
  const std::vector<Case> cases = {
      {"symbol, any case", {.symbol = "kcxa"}, {"KCXA", "KCXA", "KCXA"}},
      {"symbol with a dot is exact", {.symbol = "BRK.B"}, {"BRK.B"}},
      {"unknown symbol", {.symbol = "NOPE"}, {}},
      {"one type", {.types = {AlertType::squeeze}}, {"BRK.A", "BRK.B"}},
      {"two types", {.types = {AlertType::lod_break, AlertType::top_reversal}}, {"ZZZ", "ABCD"}},
      {"tier", {.tiers = {QualityTier::A}}, {"ABCD", "BRK.B", "KCXA"}},
      {"type and tier", {.types = {AlertType::hod_break}, .tiers = {QualityTier::C}}, {"KCXA"}},
      {"symbol and type", {.symbol = "KCXA", .types = {AlertType::hod_break}}, {"KCXA", "KCXA"}},
      {"time range, end excluded", {.from = at(2), .to = at(5)}, {"ZZZ", "BRK.B", "KCXA"}},
      {"text in details", {.text = "squeeze"}, {"BRK.A", "BRK.B"}},
      {"text in the headline, any case", {.text = "fda APPROVES"}, {"KCXA"}},
      {"text in the keywords", {.text = "crypto"}, {"ZZZ"}},
      {"every word must match", {.text = "squeeze again"}, {"BRK.A"}},
      {"whole words only", {.text = "squee"}, {}},
      {"text with symbol and tier",
       {.symbol = "brk.b", .tiers = {QualityTier::A}, .text = "squeeze"},
       {"BRK.B"}},
      {"text with type",
       {.types = {AlertType::hod_break}, .text = "high"},
       {"ABCD", "KCXA", "KCXA"}},
      {"text with time range", {.text = "high", .from = at(1), .to = at(6)}, {"KCXA"}},
      {"all types is no filter",
       {.types = {kAllAlertTypes.begin(), kAllAlertTypes.end()}},
       {"ABCD", "BRK.A", "KCXA", "ZZZ", "BRK.B", "KCXA", "ABCD", "KCXA"}},
      {"empty range", {.from = at(5), .to = at(5)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.query), c.symbols) << c.name;
}

// Whatever the user types is taken as words, never as FTS5 or SQL syntax: no error, no match
// beyond the literal words, and the journal is unchanged.
TEST_F(JournalSearch, TextIsNeverSyntax) {
  // Operators lose their meaning but their letters still count as words: "squeeze OR high" also
  // needs the word "or", which no row has. Punctuation falls away, so "-squeeze ^again" finds the
  // row with both words. The length 6 keeps the NUL and the x after it; text cut at the NUL would
  // match every row with "high".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"\"quoted\"", {"BRK.B"}},
      {"\"", {"ABCD", "BRK.A", "KCXA", "ZZZ", "BRK.B", "KCXA", "ABCD", "KCXA"}},  // no words
      {"squeeze OR high", {}},
      {"squeeze NOT again", {}},
      {"NEAR(squeeze again)", {}},
      {"squ*", {}},
      {"details:squeeze", {}},
      {"{details} : squeeze", {}},  // "details" is a word to find like any other
      {"-squeeze ^again", {"BRK.A"}},
      {"DROP TABLE alerts", {"ABCD"}},
      {"'); DELETE FROM alerts; --", {}},
      {std::string("high\0x", 6), {}},
  };
  for (const auto& [text, symbols] : cases) {
    EXPECT_EQ(search({.text = text}), symbols) << text;
  }
  for (const auto& [text, symbols] : cases) {
    // The same texts as a symbol need only give a valid answer; which rows match is not checked
    // here.
    EXPECT_TRUE(journal->search({.symbol = text}).has_value()) << text;
  }
  // Shows that none of the texts, the DELETE among them, removed a row.
  EXPECT_EQ(search({}).size(), rows.size());
}

// Joins the pages of each query and compares them with the unpaged result. Eight rows at size 3
// come as 3, 3 and 2. The cursor from one page goes into the next query with the filters
// unchanged.
TEST_F(JournalSearch, PagesFollowOneAnotherWithoutGapsOrRepeats) {
  for (std::size_t size : {1u, 3u, 8u}) {
    for (const JournalQuery& base :
         {JournalQuery{}, JournalQuery{.tiers = {QualityTier::A}}, JournalQuery{.text = "high"},
          JournalQuery{.symbol = "KCXA"}}) {
      const std::vector<std::string> whole = search(base);
      std::vector<std::string> paged;
      JournalQuery q = base;
      q.limit = size;
      // The longest case needs eight pages of one row; the bound ends the test if a cursor fails
      // to advance.
      for (int guard = 0; guard < 20; ++guard) {
        auto page = journal->search(q);
        ASSERT_TRUE(page.has_value());
        EXPECT_LE(page->rows.size(), size);
        for (auto& s : symbols_of(*page)) paged.push_back(s);
        if (!page->next) break;
        q.before = page->next;
      }
      EXPECT_EQ(paged, whole) << "page size " << size;
    }
  }
}

// The start time is included, so minutes 2 to 7 give six rows in two pages of three. The second
// page is full yet has no cursor, because nothing follows it. The start is passed again along with
// the cursor.
TEST_F(JournalSearch, ReplayReadsOldestFirstFromATimeAPageAtATime) {
  auto first = journal->replay(at(2), std::nullopt, 3);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(symbols_of(*first), (std::vector<std::string>{"KCXA", "BRK.B", "ZZZ"}));
  ASSERT_TRUE(first->next.has_value());
  auto second = journal->replay(at(2), first->next, 3);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(symbols_of(*second), (std::vector<std::string>{"KCXA", "BRK.A", "ABCD"}));
  EXPECT_FALSE(second->next.has_value());
  EXPECT_EQ(journal->replay(std::nullopt, std::nullopt, 100)->rows.size(), rows.size());
  EXPECT_EQ(journal->replay(at(8), std::nullopt, 100)->rows.size(), 0u);
}

TEST(Journal, KeepsPatternsAndNewsOnceEach) {
  TempDir dir;
  auto options = options_at(dir.path());
  {
    auto journal = Journal::start(options);
    PatternAlertMessage p{.symbol = "KCXA",
                          .pattern_type = "bull_flag",
                          .direction = "long",
                          .entry_price = 3.5,
                          .tier = "A",
                          .confidence = 0.8,
                          .timestamp = "2026-12-15T14:00:00Z"};
    journal->append_pattern(to_json(p), at(0));
    // The unreadable timestamp must not keep the article out: one news row is still expected
    // below.
    NewsArticleMessage a{.article_id = "n-1",
                         .source = "wire",
                         .symbols = {"KCXA"},
                         .headline = "KCXA news",
                         .timestamp = "not a time"};
    journal->append_news(to_json(a), at(1));
    journal->append_news(to_json(a), at(2));  // the same article again
    journal->append_alert("{not json");
    journal->flush();
    // Counts hand-offs, not stored rows: one pattern, the article twice and one malformed alert
    // make four, though only two rows are kept.
    EXPECT_EQ(journal->stats().handed_over, 4u);
  }
  // The block above has ended, so the journal is closed before the file is inspected.
  EXPECT_EQ(count_rows(options.path, "patterns"), 1);
  EXPECT_EQ(count_rows(options.path, "news"), 1);
  EXPECT_EQ(count_rows(options.path, "alerts"), 0);
  EXPECT_EQ(integrity(options.path), "ok");
}

TEST(Journal, RetentionRemovesOldEntriesInStepsAndFromTheTextIndex) {
  TempDir dir;
  auto options = options_at(dir.path());
  // Retention is measured from the present, so these rows need ages relative to the real clock
  // instead of the fixed day.
  const UtcTime now{std::chrono::system_clock::now()};
  {
    // Retention is still off in this first run, so the rows aged 40 days stay until the second
    // start.
    auto journal = Journal::start(options);
    for (int i = 0; i < 10; ++i) {
      journal->append_alert(
          to_json(alert("OLD", now - std::chrono::days(40) + std::chrono::minutes(i),
                        AlertType::squeeze, QualityTier::A, "stale squeeze")));
    }
    for (int i = 0; i < 3; ++i) {
      journal->append_alert(
          to_json(alert("NEW", now - std::chrono::days(2) + std::chrono::minutes(i),
                        AlertType::squeeze, QualityTier::A, "fresh squeeze")));
    }
    journal->flush();
  }
  LogCapture log;
  options.retention_days = 30;
  // Ten rows in steps of three go as 3, 3, 3 and 1, yet the log must report one total of 10.
  options.removal_step = 3;  // four steps for the ten old rows
  auto journal = Journal::start(options);
  // Removal may still be going on when start returns, so the test waits for its log line before
  // searching.
  ASSERT_TRUE(log.wait_for("INFO", "Journal retention: removed 10 entries older than 30 days"))
      << log.dump();
  auto page = journal->search({.text = "squeeze"});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(symbols_of(*page), (std::vector<std::string>{"NEW", "NEW", "NEW"}));
  // A search for the removed rows' own word checks that the text index returns nothing for them.
  EXPECT_EQ(journal->search({.text = "stale"})->rows.size(), 0u);
  journal.reset();
  EXPECT_EQ(integrity(options.path), "ok");
}

TEST(Journal, SizeCapWarnsOnceAndKeepsTheNewest) {
  TempDir dir;
  LogCapture log;
  auto options = options_at(dir.path());
  // 256 << 10 is 262144 bytes, the 0.25 MB in the expected warning. The 400 filler characters in
  // 3000 rows come to 1.2 million bytes, well over it, so old rows have to go.
  options.max_bytes = 256 << 10;
  options.removal_step = 50;
  auto journal = Journal::start(options);
  const std::string long_text(400, 'x');
  for (int i = 0; i < 3000; ++i) {
    AlertRow row = alert("S" + std::to_string(i), at(0) + std::chrono::seconds(i));
    row.details = "row " + std::to_string(i) + " " + long_text;
    journal->append_alert(to_json(row));
    // Flushes after every 100 rows, so that at most 100 hand-offs are waiting and the cap is met
    // over many batches.
    if (i % 100 == 99) journal->flush();
  }
  journal->flush();
  EXPECT_EQ(log.count("WARN", "Journal reached its size cap of 0.25 MB"), 1u) << log.dump();
  auto newest = journal->search({.limit = 1});
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(symbols_of(*newest), std::vector<std::string>{"S2999"});
  const auto kept = count_rows(options.path, "alerts");
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 3000);
  journal.reset();
  // Bounded: the cap plus what one batch and the index's pending merges may add.
  EXPECT_LT(fs::file_size(options.path), 4u * options.max_bytes);
}

TEST(Journal, DamagedDatabaseIsMovedAsideAndANewOneStarted) {
  TempDir dir;
  auto options = options_at(dir.path());
  fs::create_directories(options.path.parent_path());
  const std::string garbage(8192, 'g');
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // journal opens it.
  std::ofstream(options.path, std::ios::binary) << garbage;
  LogCapture log;
  auto journal = Journal::start(options);
  journal->append_alert(to_json(alert("KCXA", at(0))));
  journal->flush();
  EXPECT_TRUE(journal->stats().available);
  EXPECT_EQ(journal->search({})->rows.size(), 1u);
  EXPECT_EQ(log.count("WARN", "is damaged"), 1u) << log.dump();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(options.path.parent_path())) {
    if (e.path().filename().string().starts_with("journal.db.damaged-") &&
        e.path().extension() != ".db-wal") {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0], std::ios::binary);
  // The old file must survive byte for byte under its new name, so that its contents can still be
  // examined.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

// A journal that cannot be opened is left where it is, logged once, and the application goes on
// without it: hand-offs return at once and searches say so.
TEST(Journal, UnusablePathRunsWithoutAJournal) {
  // The first layout puts a file where the data directory should be, so the directory cannot be
  // created; the second puts a directory where the database file should be.
  for (const char* layout : {"parent is a file", "database is a directory"}) {
    TempDir dir;
    auto options = options_at(dir.path());
    if (std::string_view(layout) == "parent is a file") {
      std::ofstream(options.path.parent_path()) << "a file";
    } else {
      fs::create_directories(options.path);
    }
    LogCapture log;
    auto journal = Journal::start(options);
    for (int i = 0; i < 100; ++i) journal->append_alert(to_json(alert("KCXA", at(0))));
    journal->flush();
    auto page = journal->search({});
    ASSERT_FALSE(page.has_value()) << layout;
    EXPECT_EQ(page.error(), "The journal is not available");
    EXPECT_FALSE(journal->stats().available);
    EXPECT_EQ(journal->stats().written, 0u);
    // Entries handed to an unavailable journal count as dropped, so the numbers still account for
    // all 100.
    EXPECT_EQ(journal->stats().dropped, 100u);
    EXPECT_EQ(log.count("ERROR", "Journal unavailable, running without it"), 1u) << log.dump();
    EXPECT_EQ(log.count("", "damaged"), 0u) << layout;
    EXPECT_TRUE(fs::exists(options.path.parent_path())) << layout;
  }
}

// With room for five, S0 to S4 stay and S5 to S7 are refused. The first refusal logs one warning,
// and the total of three is reported separately afterwards.
TEST(Journal, FullQueueDropsTheNewestAndSaysHowMany) {
  TempDir dir;
  auto options = options_at(dir.path());
  options.queue_capacity = 5;
  options.batch_window = 10s;  // the writer holds off while the queue fills
  options.batch_limit = 100;
  LogCapture log;
  auto journal = Journal::start(options);
  ASSERT_TRUE(journal->search({}).has_value());  // open before filling
  for (int i = 0; i < 8; ++i) {
    journal->append_alert(to_json(alert("S" + std::to_string(i), at(i))));
  }
  EXPECT_EQ(log.count("WARN", "Journal queue full (5 entries waiting)"), 1u) << log.dump();
  journal->flush();
  EXPECT_TRUE(log.wait_for("WARN", "Journal dropped 3 entries while its queue was full"))
      << log.dump();
  EXPECT_EQ(journal->stats().written, 5u);
  EXPECT_EQ(journal->stats().dropped, 3u);
  EXPECT_EQ(symbols_of(*journal->search({})),
            (std::vector<std::string>{"S4", "S3", "S2", "S1", "S0"}));
}

// An idle journal sleeps: its writer once spun on a wake-up time in the past when retention was
// off. Half a second of waiting costs a sleeping thread next to no processor time.
TEST(Journal, IdleWriterSleeps) {
  TempDir dir;
  for (std::uint32_t days : {0u, 30u}) {
    // Both rounds use the same directory, so the second opens the database that the first one
    // left.
    auto options = options_at(dir.path());
    options.retention_days = days;
    auto journal = Journal::start(options);
    journal->append_alert(to_json(alert("KCXA", at(0))));
    journal->flush();
    auto cpu = [] {
      // Adds user and system time for the whole process, so the writer thread is included. A
      // thread spinning through the 500 ms sleep would use far more than the 100 ms allowed.
      rusage u{};
      ::getrusage(RUSAGE_SELF, &u);
      return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpu() - before, 100ms) << "retention " << days << " days";
  }
}

TEST(Journal, PathFollowsXdgDataHome) {
  const char* old_data = std::getenv("XDG_DATA_HOME");
  // Both values are copied before the environment changes, since setenv may invalidate what getenv
  // returned.
  const std::string saved_data = old_data ? old_data : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(journal_path(), fs::path("/x/data/alert-monitor-gui/journal.db"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under HOME.
  EXPECT_EQ(journal_path(), fs::path("/home/u/.local/share/alert-monitor-gui/journal.db"));
  ::setenv("HOME", saved_home.c_str(), 1);
  if (old_data) {
    ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace kestrune
