#pragma once

// The session journal: every accepted alert, pattern and news article kept in an SQLite
// database, so that what scrolled out of the window can still be searched.
//
// The feeds hand entries over and return at once; a thread of the journal's own writes them in
// batched transactions. Nothing here ever makes a feed or the window wait for the disk, and a
// database that cannot be used leaves the application running without a journal.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/model/alert_row.hpp"

namespace kestrune {

// $XDG_DATA_HOME/alert-monitor-gui/journal.db when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/alert-monitor-gui/journal.db; nothing when neither is usable.
std::optional<std::filesystem::path> journal_path();

struct JournalOptions {
  std::filesystem::path path;
  // Entries whose own time is older than this many days are removed, a small step at a time,
  // at start and then every `retention_interval`. 0 keeps everything.
  std::uint32_t retention_days = 30;
  std::chrono::milliseconds retention_interval = std::chrono::hours(24);
  // Above this the oldest entries are removed to make room (and a WARN says so). 0: no cap.
  std::uint64_t max_bytes = std::uint64_t{2048} << 20;
  // Entries handed over within this window go into one transaction: a kill loses at most that.
  std::chrono::milliseconds batch_window{250};
  // ... or as soon as this many are waiting.
  std::size_t batch_limit = 5000;
  // Entries waiting for the writer; beyond this the newest are dropped (counted and logged).
  std::size_t queue_capacity = 50000;
  // Rows removed per transaction by retention and the size cap.
  std::size_t removal_step = 500;
};

// One search of the journal's alerts. Every filter is optional; the results are newest first
// (by the alert's own time).
struct JournalQuery {
  std::optional<std::string> symbol;   // exact, case-insensitive
  std::vector<AlertType> types;        // empty: any
  std::vector<QualityTier> tiers;      // empty: any
  std::string text;                    // whole words in details, headline and keywords
  std::optional<UtcTime> from;         // alert time >= from
  std::optional<UtcTime> to;           // alert time < to
  std::optional<std::int64_t> before;  // the `next` of the previous page
  std::size_t limit = 100;
};

struct JournalPage {
  std::vector<std::string> rows;     // each an AlertRow as JSON, as the page gets it live
  std::optional<std::int64_t> next;  // pass as `before` for the following page; none at the end
};

// {"rows":[...],"next":N|null}
std::string to_json(const JournalPage& page);

struct JournalStats {
  std::uint64_t handed_over = 0;  // taken into the queue
  std::uint64_t dropped = 0;      // refused because the queue was full or the journal is off
  std::uint64_t written = 0;      // committed to the database
  bool available = false;         // the database is open for writing
};

class Journal {
 public:
  // Opens (or creates) the database on the writer's thread and returns at once; entries
  // handed over meanwhile wait in the queue.
  static std::shared_ptr<Journal> start(JournalOptions options);
  // Writes what is queued, then closes the database.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Hand-offs: never wait for the disk. An entry that finds the queue full is dropped: the
  // feeds come first, and a journal that cannot keep up must not slow them down. The first drop
  // of a run of drops is logged at WARN with the count once the run ends.
  // `json` is the record exactly as the page receives it.
  void append_alert(std::string json);
  void append_pattern(std::string json, UtcTime received_at);
  void append_news(std::string json, UtcTime received_at);

  // Newest first, paged. Runs on the caller's thread (a blocking read: not on the runtime).
  std::expected<JournalPage, std::string> search(const JournalQuery& query) const;
  // Every alert in time order, oldest first, for a replay: from the time `from`, or after the
  // `next` of the previous page (`after`), at most `limit`. Also a blocking read.
  std::expected<JournalPage, std::string> replay(std::optional<UtcTime> from,
                                                 std::optional<std::int64_t> after,
                                                 std::size_t limit) const;

  // Waits until everything handed over before the call is written (or dropped).
  void flush();
  JournalStats stats() const;

  struct State;

 private:
  explicit Journal(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Text for FTS5 that matches the words of `text` literally: each word a quoted string, so that
// nothing the user types is read as query syntax. Empty when there are no words.
std::string fts_words(std::string_view text);

}  // namespace kestrune
