/*
 * Checks what write_alert_cache puts on disk, what load_alert_cache takes back or refuses, and
 * when start_cache_writer writes. Tests work in a directory of their own and drive the coroutines
 * through rt_: run for a single write, spawn for the long-lived writer. Rows are named S1, S2 and
 * so on, so order and survivors can be compared as lists of symbols. The writer tests use short
 * sleeps to bring the task to a known wait before the next signal.
 */
#include "kestrune/feed/alert_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "feed_test_support.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sample_row;

// The process id and the test name go into the directory's name, so test processes running side by
// side do not touch each other's files.
class AlertCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrune-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "alert_cache.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rows go in oldest first, as in the live list: list_of(3) holds S1, S2, S3, with S3 the newest.
  SharedAlerts list_of(int n) {
    AlertList rows;
    for (int i = 1; i <= n; ++i) rows.push_back(sample_row("S" + std::to_string(i)));
    return std::make_shared<AsyncMutex<AlertList>>(rt_.executor(), std::move(rows));
  }
  static std::string read(const fs::path& p) {
    // Binary mode, as the tests compare files byte for byte.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::vector<std::string> symbols(const std::vector<AlertRow>& rows) {
    std::vector<std::string> out;
    for (const AlertRow& r : rows) out.push_back(r.symbol);
    return out;
  }
  static std::vector<std::string> range(int from, int to) {  // S<from> .. S<to>, either way
    std::vector<std::string> out;
    // The end test and the step both follow the direction: range(3, 1) gives S3, S2, S1, and
    // range(1, 1) gives S1 alone.
    for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) {
      out.push_back("S" + std::to_string(i));
    }
    return out;
  }

  // list_of builds its mutexes on this runtime's executor, so lists and the coroutines that lock
  // them share it.
  test::Runtime rt_;
  fs::path dir_;
  fs::path path_;
};

TEST_F(AlertCache, KeepsTheNewestHundredNewestFirstAndLoadsThemBackOldestFirst) {
  rt_.run(write_alert_cache(list_of(250), path_));
  auto written = alert_rows_from_json(read(path_));
  ASSERT_TRUE(written.has_value()) << written.error();
  // Of 250 rows the newest hundred are S250 down to S151; the file's order is the reverse of the
  // list's.
  EXPECT_EQ(symbols(*written), range(250, 151));
  EXPECT_EQ(read(path_).front(), '[');
  EXPECT_NE(read(path_).back(), '\n');

  LogCapture log;
  // The limit of 1000 is above the row count, so only the order changes: loading turns the file
  // round to oldest first.
  EXPECT_EQ(symbols(load_alert_cache(path_, 1000)), range(151, 250));
  EXPECT_TRUE(log.contains("INFO", "Loaded 100 cached alerts from \"" + path_.string() + "\""));

  // A shorter list over a longer file: leftover bytes of the hundred rows would break the parse.
  rt_.run(write_alert_cache(list_of(3), path_));
  EXPECT_EQ(symbols(*alert_rows_from_json(read(path_))), range(3, 1));
  rt_.run(write_alert_cache(list_of(0), path_));
  // An empty list still writes a valid file, which loads as zero alerts and not as a corrupt
  // cache.
  EXPECT_EQ(read(path_), "[]");
  EXPECT_TRUE(load_alert_cache(path_, 1000).empty());
  EXPECT_TRUE(log.contains("INFO", "Loaded 0 cached alerts from"));
  // Replaced through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AlertCache, UnreadableOrCorruptFilesGiveAnEmptyListAndAreLeftAlone) {
  LogCapture log;
  EXPECT_TRUE(load_alert_cache(dir_ / "missing.json", 1000).empty());
  EXPECT_TRUE(log.entries().empty());  // a missing file is no news

  // In turn: an object in place of the array, a row lacking fields, a cut-off array, an empty
  // file, and valid JSON of the wrong type.
  for (const char* text : {"{\"symbol\":\"X\"}", "[{\"symbol\":\"X\"}]", "[1,2", "", "null"}) {
    write(path_, text);
    EXPECT_TRUE(load_alert_cache(path_, 1000).empty()) << text;
    // The refused file must keep its bytes; loading neither deletes nor rewrites it.
    EXPECT_EQ(read(path_), text);
  }
  EXPECT_EQ(log.count("WARN", "Corrupt alert cache at \"" + path_.string() + "\": "), 5u)
      << log.dump();

  // Only a regular file is read: a directory, a link (even to a good cache) and a FIFO (which
  // would block the start-up until some writer came) are refused at once.
  write(dir_ / "good.json", to_json(std::span<const AlertRow>(std::vector{sample_row("A")})));
  // Shows the target loads by its own name, so the refusal of link.json below can only come from
  // the link.
  ASSERT_EQ(load_alert_cache(dir_ / "good.json", 1000).size(), 1u);
  fs::create_directory(dir_ / "dir.json");
  fs::create_symlink(dir_ / "good.json", dir_ / "link.json");
  // Nobody opens the FIFO for writing, so a loader that opened it in the ordinary blocking way
  // would hang the test here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  struct Case {
    const char* file;
    const char* why;
  };
  for (const Case& c : {Case{"dir.json", "not a regular file"},
                        Case{"link.json", "it is a symbolic link"},
                        Case{"fifo.json", "not a regular file"}}) {
    EXPECT_TRUE(load_alert_cache(dir_ / c.file, 1000).empty()) << c.file;
    EXPECT_TRUE(log.contains("WARN", "Failed to read alert cache \"" + (dir_ / c.file).string() +
                                         "\": " + c.why))
        << log.dump();
  }
}

TEST_F(AlertCache, LoadingKeepsOnlyTheNewestMaxAlertsAndSkipsHugeFiles) {
  // A tampered file of 50,000 valid rows, newest first as the writer keeps it.
  {
    std::vector<AlertRow> newest_first;
    for (int i = 50000; i >= 1; --i) newest_first.push_back(sample_row("S" + std::to_string(i)));
    write(path_, to_json(std::span<const AlertRow>(newest_first)));
  }
  LogCapture log;
  // The newest 500 of 50,000 are S49501 to S50000. As the file is newest first, they are its first
  // 500 rows, returned in reverse.
  EXPECT_EQ(symbols(load_alert_cache(path_, 500)), range(49501, 50000));
  EXPECT_TRUE(log.contains("INFO", "Loaded 500 cached alerts from")) << log.dump();
  // The two ends of the limit: zero keeps nothing, and one above the row count keeps all 50,000.
  EXPECT_TRUE(load_alert_cache(path_, 0).empty());
  EXPECT_EQ(load_alert_cache(path_, 60000).size(), 50000u);

  // Beyond the size limit the file is not read and stays as it is.
  const std::string small = to_json(std::span<const AlertRow>(std::vector{sample_row("A")}));
  write(path_, small);
  // One byte under the file's size is refused, while the last line of this test loads the same
  // file with a limit equal to its size: the limit is inclusive.
  EXPECT_TRUE(load_alert_cache(path_, 1000, small.size() - 1).empty());
  EXPECT_TRUE(
      log.contains("WARN", "Corrupt alert cache at \"" + path_.string() + "\": file larger"))
      << log.dump();
  EXPECT_EQ(read(path_), small);
  EXPECT_EQ(load_alert_cache(path_, 1000, small.size()).size(), 1u);
}

TEST_F(AlertCache, WrittenFileIsPrivateAndNoTemporaryStaysBehind) {
  ::umask(022);
  rt_.run(write_alert_cache(list_of(2), path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Under a umask of 022 a file created with the usual 0666 would end up as 0644, so 0600 shows
  // that the writer restricts the mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The failure shows only as a warning: the coroutine still finishes normally, and the missing
// directory is not created.
TEST_F(AlertCache, WriteIntoAMissingDirectoryIsLogged) {
  LogCapture log;
  rt_.run(write_alert_cache(list_of(2), dir_ / "nope" / "alert_cache.json"));
  EXPECT_TRUE(log.contains("WARN", "Failed to write alert cache: No such file or directory"))
      << log.dump();
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(AlertCache, WriterCoalescesWakeUpsAndFlushesOnShutdown) {
  constexpr auto kDelay = 300ms;
  auto alerts = list_of(1);
  auto notify = std::make_shared<Notify>(rt_.executor());
  WatchSender<bool> shutdown(false);
  LogCapture log;
  auto writer = rt_.spawn(start_cache_writer(alerts, path_, notify, shutdown.subscribe(), kDelay));

  // Ten wake-ups within the delay: one wakes the waiting writer, the other nine are stored as
  // one, so a second write follows the first.
  std::this_thread::sleep_for(100ms);  // let the writer reach its wait
  // Taken before the first wake-up, so the elapsed time checked below cannot come out shorter than
  // the writer's delay.
  const auto start = std::chrono::steady_clock::now();
  notify->notify();
  // Gives the writer time to take the first wake-up and enter its delay. Without the gap all ten
  // could merge into one, and the second write would not come.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 9; ++i) notify->notify();
  // Polls every 5 ms and looks once more after the limit, so a file that appears during the last
  // sleep still counts.
  auto wait_for_file = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return fs::exists(path_);
  };
  ASSERT_TRUE(wait_for_file(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  // With the file gone, its return can only mean another write.
  fs::remove(path_);
  EXPECT_TRUE(wait_for_file(5s));  // the second write
  fs::remove(path_);
  // Waits 900 ms, three full delays, so a third write would have had time to show.
  EXPECT_FALSE(wait_for_file(3 * kDelay));  // and no third

  // No wake-up is pending and the file was just removed, so what is read below comes from the
  // shutdown flush alone.
  shutdown.send(true);
  ASSERT_TRUE(test::finishes_within(writer, 5s));
  EXPECT_EQ(symbols(*alert_rows_from_json(read(path_))), range(1, 1));
  EXPECT_TRUE(log.contains("INFO", "Alert cache writer: final flush on shutdown"));
}

TEST_F(AlertCache, ShutdownIsTakenBeforeAPendingWakeUp) {
  auto notify = std::make_shared<Notify>(rt_.executor());
  WatchSender<bool> shutdown(false);
  auto rx = shutdown.subscribe();
  // Both signals are raised before the writer starts, so it finds both ready at its first look and
  // has to choose.
  notify->notify();
  shutdown.send(true);
  LogCapture log;
  auto writer = rt_.spawn(start_cache_writer(list_of(2), path_, notify, rx, 1h));
  ASSERT_TRUE(test::finishes_within(writer, 5s));  // no one-hour delay first
  EXPECT_EQ(symbols(*alert_rows_from_json(read(path_))), range(2, 1));
  EXPECT_TRUE(log.contains("INFO", "final flush on shutdown"));

  // A released sender counts as shutdown too.
  auto rx2 = WatchSender<bool>(false).subscribe();
  // Removed so that the file's presence at the end proves the second writer's flush, not the first
  // one's.
  fs::remove(path_);
  auto writer2 = rt_.spawn(start_cache_writer(list_of(1), path_, notify, rx2, 1h));
  ASSERT_TRUE(test::finishes_within(writer2, 5s));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(AlertCache, ShutdownDuringTheDelayFlushesAtOnce) {
  auto notify = std::make_shared<Notify>(rt_.executor());
  WatchSender<bool> shutdown(false);
  LogCapture log;
  auto writer = rt_.spawn(start_cache_writer(list_of(3), path_, notify, shutdown.subscribe(), 1h));
  // If the writer has not reached its wait yet, the wake-up is stored, so the order of the two
  // does not matter.
  notify->notify();
  std::this_thread::sleep_for(100ms);  // the writer is now in its one-hour delay
  // The write comes after the delay and not before it, so nothing is on disk yet.
  EXPECT_FALSE(fs::exists(path_));
  shutdown.send(true);
  // The five-second limit is far below the hour, so finishing in time means the flag cut the delay
  // short.
  ASSERT_TRUE(test::finishes_within(writer, 5s));
  // The rows announced by the interrupted wake-up are not lost: the final flush writes all three.
  EXPECT_EQ(symbols(*alert_rows_from_json(read(path_))), range(3, 1));
  EXPECT_TRUE(log.contains("INFO", "final flush on shutdown"));
}

}  // namespace
}  // namespace kestrune
