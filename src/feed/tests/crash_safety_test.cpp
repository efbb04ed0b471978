// The alert cache writer and the settings writer killed (SIGKILL) at random moments while they
// rewrite their files, 200 times: each time the file on disk is the old or the new complete
// version, and the next start reads it. The journal killed while it writes: its database passes
// SQLite's integrity check and holds every entry it had confirmed as written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "feed_test_support.hpp"
#include "kestrune/feed/alert_cache.hpp"
#include "kestrune/journal/journal.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/runtime_settings.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

AlertList rows(const std::string& prefix, int n) {
  AlertList out;
  for (int i = 0; i < n; ++i) out.push_back(test::sample_row(prefix + std::to_string(i)));
  return out;
}

RuntimeSettings settings_version(bool first) {
  RuntimeSettings s;
  s.max_alerts = first ? 111 : 222;
  s.api_url = first ? "https://a.example" : "https://a-much-longer-address.example/with/a/path";
  return s;
}

// The child: rewrites both files, alternating between the two versions, until it is killed.
[[noreturn]] void write_forever(const fs::path& cache) {
  setup_logging(LogOptions{std::fopen("/dev/null", "w"), false});  // thousands of "saved" lines
  asio::io_context io;
  auto first = std::make_shared<AsyncMutex<AlertList>>(io.get_executor(), rows("A", 100));
  auto second = std::make_shared<AsyncMutex<AlertList>>(io.get_executor(), rows("B", 3));
  for (bool one = true;; one = !one) {
    auto done =
        asio::co_spawn(io, write_alert_cache(one ? first : second, cache), asio::use_future);
    io.run();
    io.restart();
    done.get();
    (void)settings_version(one).save();
  }
}

TEST(CrashSafety, KilledWritersLeaveTheOldOrTheNewFile) {
  const fs::path home =
      fs::temp_directory_path() / ("kestrune-crash-" + std::to_string(::getpid()));
  fs::remove_all(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const fs::path dir = *RuntimeSettings::settings_dir();
  fs::create_directories(dir);
  const fs::path cache = dir / "alert_cache.json";
  const fs::path settings = *RuntimeSettings::settings_path();

  // The two complete versions of each file, as the writers make them.
  std::string cache_versions[2], settings_versions[2];
  {
    test::Runtime rt;
    for (int v = 0; v < 2; ++v) {
      auto list = std::make_shared<AsyncMutex<AlertList>>(rt.executor(),
                                                          v == 0 ? rows("A", 100) : rows("B", 3));
      rt.run(write_alert_cache(list, cache));
      cache_versions[v] = read(cache);
      ASSERT_TRUE(settings_version(v == 0).save().has_value());
      settings_versions[v] = read(settings);
    }
  }  // no thread of ours is left when the children are forked

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 100000);
  int olds = 0, news = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(cache);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    const std::string c = read(cache);
    ASSERT_TRUE(c == cache_versions[0] || c == cache_versions[1])
        << "round " << round << ": cache of " << c.size() << " bytes";
    const std::string s = read(settings);
    ASSERT_TRUE(s == settings_versions[0] || s == settings_versions[1])
        << "round " << round << ": settings of " << s.size() << " bytes";
    // The child writes version 0 first, over the version 1 left by the set-up.
    (c == cache_versions[1] ? olds : news) += 1;

    // The next start reads both.
    const auto loaded = load_alert_cache(cache, 1000);
    ASSERT_EQ(loaded.size(), c == cache_versions[0] ? 100u : 3u) << "round " << round;
    const auto restored = RuntimeSettings::read_file(settings);  // the file part of the start
    ASSERT_TRUE(restored.has_value()) << "round " << round;
    EXPECT_EQ(restored->max_alerts, s == settings_versions[0] ? 111u : 222u);
  }
  // Both versions were seen: the kills landed while the writers were at work.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  fs::remove_all(home);
}

// The child: journals alerts without end, and after each flush tells the parent how many are on
// disk (a count of 8 bytes on the pipe).
[[noreturn]] void journal_forever(const fs::path& db, int report) {
  setup_logging(LogOptions{std::fopen("/dev/null", "w"), false});
  JournalOptions options;
  options.path = db;
  options.batch_window = std::chrono::milliseconds(20);
  options.retention_days = 0;
  auto journal = Journal::start(options);
  std::uint64_t confirmed = journal->stats().written;
  for (int i = 0;; ++i) {
    AlertRow row = test::sample_row("J" + std::to_string(i % 50));
    row.timestamp += std::chrono::milliseconds(i);
    row.details = "crash loop row " + std::to_string(i);
    journal->append_alert(to_json(row));
    if (i % 40 == 39) {
      journal->flush();
      confirmed = journal->stats().written;
      if (::write(report, &confirmed, sizeof confirmed) != sizeof confirmed) std::_Exit(1);
    }
  }
}

std::string sql_text(sqlite3* db, const char* query) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, query, -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (!out.empty()) out += '\n';
    out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return out;
}

TEST(CrashSafety, KilledJournalIsIntactAndKeepsWhatItConfirmed) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrune-crash-journal-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "journal.db";
  std::mt19937 random(4242);
  std::uniform_int_distribution<int> delay_us(0, 300000);
  std::int64_t rows_before = 0;
  int rounds_with_new_rows = 0;
  for (int round = 0; round < 40; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      journal_forever(db, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    // The last count the child confirmed before it died (the journal's own count of this run).
    std::uint64_t confirmed = 0, value = 0;
    while (::read(pipe_fds[0], &value, sizeof value) == sizeof value) confirmed = value;
    ::close(pipe_fds[0]);

    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string check = sql_text(h, "PRAGMA integrity_check");
    const std::int64_t rows = std::stoll(sql_text(h, "SELECT count(*) FROM alerts"));
    const std::string fts =
        sql_text(h, "SELECT count(*) FROM alerts_fts WHERE alerts_fts MATCH 'crash'");
    sqlite3_close(h);
    ASSERT_EQ(check, "ok") << "round " << round;
    EXPECT_GE(rows, rows_before + static_cast<std::int64_t>(confirmed)) << "round " << round;
    EXPECT_EQ(fts, std::to_string(rows)) << "round " << round;  // the text index agrees
    rounds_with_new_rows += rows > rows_before ? 1 : 0;
    rows_before = rows;
  }
  // The kills landed while the journal was at work, not only before it opened.
  EXPECT_GT(rounds_with_new_rows, 10);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune
