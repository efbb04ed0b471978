#pragma once
// Inside the journal: the state its writer thread and its searches share, and the helpers both
// use. Private to src/journal.

#include "kestrune/journal/journal.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "kestrune/model/json_writer.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/runtime/log.hpp"
#include "sqlite.hpp"

namespace kestrune {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace journal_detail {

// Row ids are the entry's own time in milliseconds times 1024 plus a sequence number, so that
// id order is time order: every search walks an index or the table backwards by id and stops
// after one page. Times are clamped to [1970, 2248] so that an id stays below 2^53 and reaches
// the page as an exact number.
constexpr std::int64_t kIdsPerMs = 1024;
constexpr std::int64_t kMaxMs = (std::int64_t{1} << 43) - 1;

inline std::int64_t to_ms(UtcTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  return std::clamp<std::int64_t>(ms, 0, kMaxMs);
}
inline std::int64_t id_floor(UtcTime t) {
  return to_ms(t) * kIdsPerMs;
}

// The FTS5 token of an alert kind: its wire name without the underscores the tokenizer would
// split it at.
inline std::string kind_token(AlertType t) {
  std::string out;
  for (char c : wire_name(t)) {
    if (c != '_') out += c;
  }
  return out;
}

inline UtcTime now_utc() {
  return UtcTime{std::chrono::system_clock::now()};
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

inline std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

struct SqlText {
  std::string text;
  std::vector<sql::Value> binds;
  void add(std::string_view fragment) { text += fragment; }
  void add(std::string_view fragment, sql::Value v) {
    text += fragment;
    binds.push_back(std::move(v));
  }
};

enum class EntryKind { alert, pattern, news };

struct Entry {
  EntryKind kind;
  std::string json;
  std::int64_t received_ms = 0;
};

// The writer's connection with its statements.
struct WriteDb {
  sql::DbHandle db;
  sql::Stmt next_id[3];  // per table: the next free id at or above a time's floor
  sql::Stmt insert_alert, insert_pattern, insert_news;
  sql::Stmt remove_before[3];  // per table: up to N rows below an id
  sql::Stmt count[3];
  sql::Stmt begin, commit, rollback;
  sql::Stmt used_bytes;
};

inline bool is_damage(int code) {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

inline std::string utc_stamp() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string text = format_rfc3339(UtcTime{now});  // 2026-12-16T07:36:58Z
  std::erase(text, ':');
  std::erase(text, '-');
  return text;
}

}  // namespace journal_detail

using namespace journal_detail;

struct Journal::State {
  JournalOptions options;
  std::shared_ptr<spdlog::logger> log = logger("journal");

  // The hand-off, guarded by `mutex`: held only to push or to swap the whole queue out.
  std::mutex mutex;
  std::condition_variable work;  // the writer waits here
  std::condition_variable done;  // flush() waits here
  std::vector<Entry> queue;
  std::uint64_t queued_seq = 0;   // entries taken so far
  std::uint64_t written_seq = 0;  // of which written (or given up)
  std::uint64_t flush_target = 0;
  bool stopping = false;
  bool open_finished = false;

  std::atomic<bool> available{false};
  std::atomic<bool> disabled{false};  // the open failed for good: hand-offs are refused at once
  std::atomic<bool> dropping{false};
  std::atomic<std::uint64_t> dropped_in_run{0};
  std::atomic<std::uint64_t> handed_over{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> written{0};
  // Bumped whenever the writer replaces the database file, so readers reopen.
  std::atomic<std::uint64_t> generation{0};

  // The writer's own (touched only on its thread).
  std::optional<WriteDb> db;
  bool retention_active = false;
  SteadyClock::time_point next_retention{};
  std::uint64_t retention_removed = 0;
  bool cap_warned = false;  // once per run: at the cap every batch would say it again
  bool write_failing = false;
  std::thread writer;

  // The search connection, one search at a time.
  std::mutex read_mutex;
  sql::DbHandle read_db;
  std::uint64_t read_generation = 0;

  void hand_over(Entry entry);
  void run();
  bool open_database();
  sql::Result<WriteDb> open_at(const fs::path& path);
  void move_aside(const sql::Error& why);
  void write_batch(std::vector<Entry>& batch);
  sql::Result<> write_entry(const Entry& e);
  sql::Result<std::int64_t> next_id(int table, std::int64_t floor);
  void retain();
  void cap();
  std::int64_t count(int table);
  sql::Result<std::size_t> remove_step(int table, std::int64_t below, std::size_t limit);
  std::uint64_t used_bytes();
  void handle_write_error(const sql::Error& e, std::size_t lost);
  // One page of a read on the search connection (opened, or opened again after the writer
  // replaced the file, here); `empty` answers an empty page without asking the database.
  std::expected<JournalPage, std::string> read(const SqlText& q, std::size_t limit, bool empty);
};

}  // namespace kestrune
