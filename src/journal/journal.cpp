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

std::optional<fs::path> journal_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    if (fs::path p(xdg); p.is_absolute()) return p / "alert-monitor-gui" / "journal.db";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    if (fs::path p(home); p.is_absolute()) {
      return p / ".local" / "share" / "alert-monitor-gui" / "journal.db";
    }
  }
  return std::nullopt;
}

std::string to_json(const JournalPage& page) {
  JsonWriter w;
  w.begin_object().key("rows").begin_array();
  for (const std::string& row : page.rows) w.raw(row);
  w.end_array().key("next");
  if (page.next) {
    w.int64(*page.next);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

namespace {

// Row ids are the entry's own time in milliseconds times 1024 plus a sequence number, so that
// id order is time order: every search walks an index or the table backwards by id and stops
// after one page. Times are clamped to [1970, 2248] so that an id stays below 2^53 and reaches
// the page as an exact number.
constexpr std::int64_t kIdsPerMs = 1024;
constexpr std::int64_t kMaxMs = (std::int64_t{1} << 43) - 1;

std::int64_t to_ms(UtcTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  return std::clamp<std::int64_t>(ms, 0, kMaxMs);
}
std::int64_t id_floor(UtcTime t) {
  return to_ms(t) * kIdsPerMs;
}

// The FTS5 token of an alert kind: its wire name without the underscores the tokenizer would
// split it at.
std::string kind_token(AlertType t) {
  std::string out;
  for (char c : wire_name(t)) {
    if (c != '_') out += c;
  }
  return out;
}

UtcTime now_utc() {
  return UtcTime{std::chrono::system_clock::now()};
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The FTS index holds the searchable text and, as columns of their own, the symbol, kind and
// tier, so that a text search with filters is one intersection inside the index. The kind
// column also holds kind and tier as one token ("lodbouncea"): a rare kind of one tier is a
// short list there, where the tier's own token lists a third of the journal. It keeps no copy of
// the text (contentless); removing a row hands it the row's values again.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS alerts(
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  recovered INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  alert_type TEXT NOT NULL,
  tier TEXT NOT NULL,
  details TEXT NOT NULL,
  headline TEXT NOT NULL,
  keywords TEXT NOT NULL,
  row TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS alerts_symbol ON alerts(symbol);
CREATE INDEX IF NOT EXISTS alerts_type_tier ON alerts(alert_type, tier);
CREATE VIRTUAL TABLE IF NOT EXISTS alerts_fts USING fts5(
  symbol, kind, tier, details, headline, keywords, content='', tokenize='unicode61');
CREATE TRIGGER IF NOT EXISTS alerts_fts_add AFTER INSERT ON alerts BEGIN
  INSERT INTO alerts_fts(rowid, symbol, kind, tier, details, headline, keywords)
  VALUES (new.id, new.symbol,
          replace(new.alert_type, '_', '') || ' ' || replace(new.alert_type, '_', '') || new.tier,
          new.tier, new.details, new.headline, new.keywords);
END;
CREATE TRIGGER IF NOT EXISTS alerts_fts_remove AFTER DELETE ON alerts BEGIN
  INSERT INTO alerts_fts(alerts_fts, rowid, symbol, kind, tier, details, headline, keywords)
  VALUES ('delete', old.id, old.symbol,
          replace(old.alert_type, '_', '') || ' ' || replace(old.alert_type, '_', '') || old.tier,
          old.tier, old.details, old.headline, old.keywords);
END;
CREATE TABLE IF NOT EXISTS patterns(
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  record TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS news(
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  article_id TEXT NOT NULL UNIQUE,
  record TEXT NOT NULL
);
)sql";

constexpr std::array<const char*, 3> kTables = {"alerts", "patterns", "news"};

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

bool is_damage(int code) {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::string utc_stamp() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string text = format_rfc3339(UtcTime{now});  // 2026-12-16T07:36:58Z
  std::erase(text, ':');
  std::erase(text, '-');
  return text;
}

}  // namespace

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

// ---------------------------------------------------------------------------------------------
// Hand-off

void Journal::State::hand_over(Entry entry) {
  if (disabled.load(std::memory_order_relaxed)) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard lock(mutex);
    // Again under the lock: the open may have failed since the look above, and nobody would
    // take an entry queued now.
    if (disabled.load(std::memory_order_relaxed)) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (queue.size() < options.queue_capacity && !stopping) {
      queue.push_back(std::move(entry));
      ++queued_seq;
      handed_over.fetch_add(1, std::memory_order_relaxed);
      // The writer gathers a batch on its own schedule; waking it for every entry only to have
      // it wait again would cost more than the entry.
      if (queue.size() == 1 || queue.size() == options.batch_limit) work.notify_one();
      return;
    }
  }
  dropped.fetch_add(1, std::memory_order_relaxed);
  dropped_in_run.fetch_add(1, std::memory_order_relaxed);
  if (!dropping.exchange(true)) {
    log->warn(
        "Journal queue full ({} entries waiting): new entries are not journaled until the "
        "writer catches up",
        options.queue_capacity);
  }
}

void Journal::append_alert(std::string json) {
  state_->hand_over({EntryKind::alert, std::move(json), 0});
}
void Journal::append_pattern(std::string json, UtcTime received_at) {
  state_->hand_over({EntryKind::pattern, std::move(json), to_ms(received_at)});
}
void Journal::append_news(std::string json, UtcTime received_at) {
  state_->hand_over({EntryKind::news, std::move(json), to_ms(received_at)});
}

void Journal::flush() {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->queued_seq;
  state_->flush_target = std::max(state_->flush_target, target);
  state_->work.notify_one();
  state_->done.wait(lock, [&] { return state_->written_seq >= target; });
}

JournalStats Journal::stats() const {
  return {state_->handed_over.load(), state_->dropped.load(), state_->written.load(),
          state_->available.load()};
}

// ---------------------------------------------------------------------------------------------
// Opening

sql::Result<WriteDb> Journal::State::open_at(const fs::path& path) {
  auto db = sql::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  sqlite3* h = db->get();
  sqlite3_busy_timeout(h, 2000);
  // WAL: searches read while the writer writes. NORMAL: a commit is durable against a crash of
  // this process (the WAL is in the page cache); only a power cut can take the last commits.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA temp_store=MEMORY"}) {
    if (auto r = sql::exec(h, pragma); !r) return std::unexpected(r.error());
  }
  // A file that is not a database, or is damaged in its schema, fails here.
  if (auto r = sql::exec(h, kSchema); !r) return std::unexpected(r.error());
  {
    auto check = sql::Stmt::prepare(h, "PRAGMA journal_mode");
    if (!check) return std::unexpected(check.error());
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || check->text(0) != "wal") {
      return std::unexpected(sql::Error{SQLITE_CANTOPEN, "the database refused WAL mode"});
    }
  }

  WriteDb w;
  auto prep = [&](sql::Stmt& s, const std::string& text) -> sql::Result<> {
    auto p = sql::Stmt::prepare(h, text);
    if (!p) return std::unexpected(p.error());
    s = std::move(*p);
    return {};
  };
  for (int t = 0; t < 3; ++t) {
    const std::string table = kTables[static_cast<std::size_t>(t)];
    if (auto r = prep(w.next_id[t], "SELECT max(id) FROM " + table + " WHERE id >= ?1 AND id < ?2");
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = prep(w.count[t], "SELECT count(*) FROM " + table); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = prep(w.remove_before[t], "DELETE FROM " + table + " WHERE id IN (SELECT id FROM " +
                                              table + " WHERE id < ?1 ORDER BY id LIMIT ?2)");
        !r) {
      return std::unexpected(r.error());
    }
  }
  for (auto [stmt, text] : std::initializer_list<std::pair<sql::Stmt*, const char*>>{
           {&w.insert_alert,
            "INSERT INTO alerts(id, received_at, recovered, symbol, alert_type, tier, details, "
            "headline, keywords, row) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
           {&w.insert_pattern,
            "INSERT INTO patterns(id, received_at, symbol, record) VALUES (?1, ?2, ?3, ?4)"},
           // The news feed and the history queries can bring the same article twice.
           {&w.insert_news,
            "INSERT OR IGNORE INTO news(id, received_at, article_id, record) VALUES (?1, ?2, ?3, "
            "?4)"},
           {&w.begin, "BEGIN IMMEDIATE"},
           {&w.commit, "COMMIT"},
           {&w.rollback, "ROLLBACK"},
           {&w.used_bytes,
            "SELECT ((SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM "
            "pragma_freelist_count())) * (SELECT page_size FROM pragma_page_size())"}}) {
    if (auto r = prep(*stmt, text); !r) return std::unexpected(r.error());
  }
  w.db = std::move(*db);
  return w;
}

// Only a file SQLite itself calls damaged is moved: a read-only file, a full disk or a lock
// says nothing about the data, and moving it would lose a good journal.
void Journal::State::move_aside(const sql::Error& why) {
  const fs::path& path = options.path;
  const fs::path aside = path.string() + ".damaged-" + utc_stamp();
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log->error("Journal at \"{}\" is damaged ({}) and could not be moved aside: {}", path.string(),
               why.text, ec.message());
    return;
  }
  // The write-ahead log and its index belong to the damaged file.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::rename(path.string() + suffix, aside.string() + suffix, ec);
  }
  log->warn("Journal at \"{}\" is damaged ({}); moved aside to \"{}\", starting a new one",
            path.string(), why.text, aside.string());
}

bool Journal::State::open_database() {
  const fs::path& path = options.path;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) {
    log->error("Journal unavailable, running without it: cannot create \"{}\": {}",
               path.parent_path().string(), ec.message());
    return false;
  }
  auto w = open_at(path);
  if (!w && is_damage(w.error().code)) {
    move_aside(w.error());
    if (!fs::exists(path, ec)) w = open_at(path);
  }
  if (!w) {
    log->error("Journal unavailable, running without it: \"{}\": {}", path.string(),
               w.error().text);
    return false;
  }
  db = std::move(*w);
  log->info("Journal open at \"{}\"", path.string());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

sql::Result<std::int64_t> Journal::State::next_id(int table, std::int64_t floor) {
  sql::Stmt& s = db->next_id[table];
  s.bind(1, floor);
  s.bind(2, floor + kIdsPerMs);
  auto row = s.step();
  if (!row) {
    s.reset();
    return std::unexpected(row.error());
  }
  const std::int64_t id = s.is_null(0) ? floor : s.int64(0) + 1;
  s.reset();
  if (id < floor + kIdsPerMs) return id;
  // More than 1024 entries in one millisecond: take the next id above everything from that
  // millisecond on (a later millisecond's first entry then follows it).
  sql::Stmt& any = db->next_id[table];
  any.bind(1, floor);
  any.bind(2, std::numeric_limits<std::int64_t>::max());
  auto r = any.step();
  if (!r) {
    any.reset();
    return std::unexpected(r.error());
  }
  const std::int64_t above = any.int64(0) + 1;
  any.reset();
  return above;
}

sql::Result<> Journal::State::write_entry(const Entry& e) {
  switch (e.kind) {
    case EntryKind::alert: {
      auto row = alert_row_from_json(e.json);
      if (!row) {
        log->warn("Journal skipped an alert it could not read: {}", row.error());
        return {};
      }
      auto id = next_id(0, id_floor(row->timestamp));
      if (!id) return std::unexpected(id.error());
      const std::int64_t received = row->received_at ? to_ms(*row->received_at) : to_ms(now_utc());
      sql::Stmt& s = db->insert_alert;
      s.bind(1, *id);
      s.bind(2, received);
      s.bind(3, std::int64_t{row->recovered ? 1 : 0});
      s.bind(4, upper(row->symbol));
      s.bind(5, wire_name(row->alert_type));
      s.bind(6, wire_name(row->tier));
      s.bind(7, row->details);
      s.bind(8, row->news_headline.value_or(""));
      s.bind(9, join_words(row->breaking_news_keywords));
      s.bind(10, e.json);
      return s.run();
    }
    case EntryKind::pattern: {
      auto p = pattern_alert_from_json(e.json);
      if (!p) {
        log->warn("Journal skipped a pattern it could not read: {}", p.error());
        return {};
      }
      auto at = parse_rfc3339(p->timestamp);
      auto id = next_id(1, at ? id_floor(*at) : e.received_ms * kIdsPerMs);
      if (!id) return std::unexpected(id.error());
      sql::Stmt& s = db->insert_pattern;
      s.bind(1, *id);
      s.bind(2, e.received_ms);
      s.bind(3, upper(p->symbol));
      s.bind(4, e.json);
      return s.run();
    }
    case EntryKind::news: {
      auto a = news_article_from_json(e.json);
      if (!a) {
        log->warn("Journal skipped a news article it could not read: {}", a.error());
        return {};
      }
      auto at = parse_rfc3339(a->timestamp);
      auto id = next_id(2, at ? id_floor(*at) : e.received_ms * kIdsPerMs);
      if (!id) return std::unexpected(id.error());
      sql::Stmt& s = db->insert_news;
      s.bind(1, *id);
      s.bind(2, e.received_ms);
      s.bind(3, a->article_id);
      s.bind(4, e.json);
      return s.run();
    }
  }
  return {};
}

void Journal::State::handle_write_error(const sql::Error& e, std::size_t lost) {
  if (is_damage(e.code)) {
    // Damaged under our feet: start over in a new file rather than stop journaling.
    db.reset();
    available = false;
    move_aside(e);
    if (open_database()) {
      available = true;
      generation.fetch_add(1);
    } else {
      disabled = true;
    }
    return;
  }
  if (!write_failing) {
    write_failing = true;
    log->warn("Journal write failed ({}): {} entries lost; later entries are tried again", e.text,
              lost);
  }
}

void Journal::State::write_batch(std::vector<Entry>& batch) {
  if (!db) return;
  auto fail = [&](const sql::Error& e) {
    (void)db->rollback.run();
    handle_write_error(e, batch.size());
  };
  if (auto r = db->begin.run(); !r) return fail(r.error());
  for (const Entry& e : batch) {
    if (auto r = write_entry(e); !r) return fail(r.error());
  }
  if (auto r = db->commit.run(); !r) return fail(r.error());
  written.fetch_add(batch.size(), std::memory_order_relaxed);
  if (write_failing) {
    write_failing = false;
    log->info("Journal writes resumed");
  }
}

std::uint64_t Journal::State::used_bytes() {
  auto row = db->used_bytes.step();
  const std::int64_t bytes = row && *row ? db->used_bytes.int64(0) : 0;
  db->used_bytes.reset();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
}

sql::Result<std::size_t> Journal::State::remove_step(int table, std::int64_t below,
                                                     std::size_t limit) {
  sql::Stmt& s = db->remove_before[table];
  if (auto r = db->begin.run(); !r) return std::unexpected(r.error());
  s.bind(1, below);
  s.bind(2, static_cast<std::int64_t>(limit));
  if (auto r = s.run(); !r) {
    (void)db->rollback.run();
    return std::unexpected(r.error());
  }
  const auto removed = static_cast<std::size_t>(sqlite3_changes(db->db.get()));
  if (auto r = db->commit.run(); !r) {
    (void)db->rollback.run();
    return std::unexpected(r.error());
  }
  return removed;
}

std::int64_t Journal::State::count(int table) {
  sql::Stmt& s = db->count[table];
  auto row = s.step();
  const std::int64_t n = row && *row ? s.int64(0) : 0;
  s.reset();
  return n;
}

// Retention, a small step per call between batches, so that a large removal (the first start
// after a long time away) never holds the database for more than a few milliseconds at a time.
void Journal::State::retain() {
  const auto now = SteadyClock::now();
  if (options.retention_days == 0) return;
  if (!retention_active && now >= next_retention) {
    retention_active = true;
    retention_removed = 0;
    next_retention = now + options.retention_interval;
  }
  if (!retention_active) return;
  const std::int64_t below = id_floor(now_utc() - std::chrono::days(options.retention_days));
  bool more = false;
  for (int t = 0; t < 3; ++t) {
    auto removed = remove_step(t, below, options.removal_step);
    if (!removed) {
      retention_active = false;
      return handle_write_error(removed.error(), 0);
    }
    retention_removed += *removed;
    more = more || *removed == options.removal_step;
  }
  if (!more) {
    retention_active = false;
    if (retention_removed > 0) {
      log->info("Journal retention: removed {} entries older than {} days", retention_removed,
                options.retention_days);
    }
  }
}

// The size cap, checked after each batch. Over the cap, the oldest share of each table that
// brings the used size to nine tenths of the cap is removed at once (in small transactions): the
// freed pages take the next entries, so the file stays near the cap instead of growing.
void Journal::State::cap() {
  if (options.max_bytes == 0) return;
  const std::uint64_t used = used_bytes();
  if (used <= options.max_bytes) return;
  if (!cap_warned) {
    cap_warned = true;
    log->warn(
        "Journal reached its size cap of {:g} MB at \"{}\": the oldest entries are removed "
        "to make room (raise journal_max_mb to keep more)",
        static_cast<double>(options.max_bytes) / (1 << 20), options.path.string());
  }
  const double share = (static_cast<double>(used) - 0.9 * static_cast<double>(options.max_bytes)) /
                       static_cast<double>(used);
  for (int t = 0; t < 3; ++t) {
    auto left = static_cast<std::size_t>(static_cast<double>(count(t)) * share + 1);
    while (left > 0) {
      auto removed = remove_step(t, std::numeric_limits<std::int64_t>::max(),
                                 std::min(left, options.removal_step));
      if (!removed) return handle_write_error(removed.error(), 0);
      if (*removed == 0) break;
      left -= std::min(left, *removed);
    }
  }
}

void Journal::State::run() {
  // Below the feeds in the scheduler's eyes: on a busy two-core machine the intake and the window
  // go first and the writer catches up from its queue afterwards (Linux takes a nice value per
  // thread). A refusal only costs that.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  const bool ok = open_database();
  {
    std::lock_guard lock(mutex);
    open_finished = true;
    available = ok;
    if (!ok) {
      // Entries that came in while the open was tried are let go with the rest.
      disabled = true;
      dropped.fetch_add(queue.size());
      queue.clear();
      written_seq = queued_seq;
    }
  }
  done.notify_all();
  if (!ok) {
    std::unique_lock lock(mutex);
    work.wait(lock, [&] { return stopping; });
    return;
  }

  // Without retention nothing is due: the writer sleeps until an entry comes (a far time, not
  // the clock's end, which some waits overflow on).
  next_retention = options.retention_days > 0 ? SteadyClock::now()
                                              : SteadyClock::now() + std::chrono::hours(24 * 365);
  for (;;) {
    std::vector<Entry> batch;
    std::uint64_t taken = 0;
    bool last = false;
    {
      std::unique_lock lock(mutex);
      // Between removal steps the writer comes back soon; otherwise it sleeps until an entry
      // arrives or the next retention pass is due.
      const auto idle_until =
          retention_active ? SteadyClock::now() + std::chrono::milliseconds(20) : next_retention;
      work.wait_until(lock, idle_until, [&] { return stopping || !queue.empty(); });
      if (!queue.empty() && !stopping && flush_target <= written_seq) {
        work.wait_for(lock, options.batch_window, [&] {
          return stopping || flush_target > written_seq || queue.size() >= options.batch_limit;
        });
      }
      batch.swap(queue);
      taken = queued_seq;
      last = stopping;
    }
    if (dropping.exchange(false)) {
      log->warn("Journal dropped {} entries while its queue was full", dropped_in_run.exchange(0));
    }
    if (!batch.empty()) {
      write_batch(batch);
      if (db) cap();
    }
    {
      std::lock_guard lock(mutex);
      written_seq = taken;
    }
    done.notify_all();
    if (last) break;
    if (db) retain();
  }
  db.reset();
  available = false;
}

// ---------------------------------------------------------------------------------------------
// Searching

namespace {

constexpr std::size_t kMaxPage = 1000;

// Blanks and control characters (a NUL too, which would end the query text early).
bool is_separator(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// Words as FTS5 strings: quoted, an inner quote doubled; words with no letter or digit left out.
std::vector<std::string> quoted_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    // A word of punctuation alone has no token to match: leave it out rather than ask FTS5
    // for an empty phrase.
    const bool has_token = std::any_of(word.begin(), word.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return std::isalnum(u) || u >= 0x80;
    });
    if (!has_token) continue;
    std::string q = "\"";
    for (char c : word) {
      if (c == '"') q += '"';
      q += c;
    }
    q += '"';
    out.push_back(std::move(q));
  }
  return out;
}

// " AND a.column IN (?, ?, ...)" over the given names.
void add_in(SqlText& q, std::string_view column, const std::vector<std::string>& values) {
  if (values.empty()) return;
  q.add(" AND ");
  q.add(column);
  q.add(" IN (");
  for (std::size_t i = 0; i < values.size(); ++i) q.add(i == 0 ? "?" : ", ?", values[i]);
  q.add(")");
}

template <class E>
std::vector<std::string> names_of(const std::vector<E>& values) {
  std::vector<std::string> out;
  for (E v : values) out.emplace_back(wire_name(v));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Chooses how the search walks the journal, cheapest first: the full-text index when there is
// text (symbol, kind and tier are columns of that index too), the symbol's index, the
// kind-and-tier index (one walk per pair, merged), or the table itself. Every walk goes
// backwards by id inside the time bounds and stops after one page.
SqlText build_search(const JournalQuery& query, std::int64_t lo, std::int64_t hi,
                     std::size_t fetch) {
  std::vector<std::string> types = names_of(query.types);
  if (types.size() >= kAllAlertTypes.size()) types.clear();
  std::vector<std::string> tiers = names_of(query.tiers);
  if (tiers.size() >= 3) tiers.clear();
  const std::string symbol = query.symbol ? upper(*query.symbol) : std::string();
  const auto words = quoted_words(query.text);
  const auto n = static_cast<std::int64_t>(fetch);

  SqlText q;
  if (!words.empty()) {
    std::string match;
    auto also = [&match](const std::string& part) {
      if (!match.empty()) match += " AND ";
      match += part;
    };
    for (const std::string& w : words) also("{details headline keywords} : " + w);
    if (query.symbol) {
      auto s = quoted_words(symbol);
      // The symbol as one phrase ("BRK.B" is the two tokens brk, b); exact below.
      std::string phrase;
      for (const std::string& w : s) phrase += (phrase.empty() ? "" : " + ") + w;
      if (!phrase.empty()) also("symbol : " + phrase);
    }
    if (!types.empty()) {
      // With tiers too, one token per kind and tier.
      const std::vector<std::string> suffixes =
          tiers.empty() ? std::vector<std::string>{""} : tiers;
      std::string any;
      for (AlertType t : kAllAlertTypes) {
        if (std::find(types.begin(), types.end(), wire_name(t)) == types.end()) continue;
        for (const std::string& tier : suffixes) {
          any += std::string(any.empty() ? "" : " OR ") + "kind : \"" + kind_token(t) + tier + "\"";
        }
      }
      also("(" + any + ")");
    } else if (!tiers.empty()) {
      std::string any;
      for (const std::string& t : tiers) {
        any += std::string(any.empty() ? "" : " OR ") + "tier : \"" + t + "\"";
      }
      also("(" + any + ")");
    }
    q.add(
        "SELECT a.id, a.row FROM alerts_fts CROSS JOIN alerts AS a ON a.id = alerts_fts.rowid "
        "WHERE alerts_fts MATCH ?",
        match);
    q.add(" AND alerts_fts.rowid >= ?", lo);
    q.add(" AND alerts_fts.rowid < ?", hi);
    if (query.symbol) q.add(" AND a.symbol = ?", symbol);
    add_in(q, "a.alert_type", types);
    add_in(q, "a.tier", tiers);
    q.add(" ORDER BY alerts_fts.rowid DESC LIMIT ?", n);
    return q;
  }
  if (query.symbol) {
    q.add("SELECT a.id, a.row FROM alerts AS a INDEXED BY alerts_symbol WHERE a.symbol = ?",
          symbol);
    q.add(" AND a.id >= ?", lo);
    q.add(" AND a.id < ?", hi);
    add_in(q, "a.alert_type", types);
    add_in(q, "a.tier", tiers);
    q.add(" ORDER BY a.id DESC LIMIT ?", n);
    return q;
  }
  if (!types.empty() || !tiers.empty()) {
    const std::vector<std::string> all_types = [&] {
      if (!types.empty()) return types;
      std::vector<std::string> v;
      for (AlertType t : kAllAlertTypes) v.emplace_back(wire_name(t));
      return v;
    }();
    const std::vector<std::string> all_tiers =
        tiers.empty() ? std::vector<std::string>{"A", "B", "C"} : tiers;
    q.add("SELECT a.id, a.row FROM (");
    bool first = true;
    for (const std::string& type : all_types) {
      for (const std::string& tier : all_tiers) {
        q.add(first ? "" : " UNION ALL ");
        first = false;
        q.add(
            "SELECT id FROM (SELECT id FROM alerts INDEXED BY alerts_type_tier WHERE "
            "alert_type = ?",
            type);
        q.add(" AND tier = ?", tier);
        q.add(" AND id >= ?", lo);
        q.add(" AND id < ?", hi);
        q.add(" ORDER BY id DESC LIMIT ?)", n);
      }
    }
    q.add(" ORDER BY id DESC LIMIT ?", n);
    q.add(") AS t CROSS JOIN alerts AS a ON a.id = t.id ORDER BY a.id DESC");
    return q;
  }
  q.add("SELECT a.id, a.row FROM alerts AS a WHERE a.id >= ?", lo);
  q.add(" AND a.id < ?", hi);
  q.add(" ORDER BY a.id DESC LIMIT ?", n);
  return q;
}

}  // namespace

std::expected<JournalPage, std::string> Journal::search(const JournalQuery& query) const {
  const std::size_t limit = std::clamp<std::size_t>(query.limit, 1, kMaxPage);
  const std::int64_t lo = query.from ? id_floor(*query.from) : 0;
  std::int64_t hi = query.to ? id_floor(*query.to) : std::numeric_limits<std::int64_t>::max();
  if (query.before) hi = std::min(hi, *query.before);
  return state_->read(build_search(query, lo, hi, limit + 1), limit, lo >= hi);
}

std::expected<JournalPage, std::string> Journal::replay(std::optional<UtcTime> from,
                                                        std::optional<std::int64_t> after,
                                                        std::size_t limit) const {
  limit = std::clamp<std::size_t>(limit, 1, kMaxPage);
  std::int64_t lo = from ? id_floor(*from) : 0;
  if (after) lo = std::max(lo, *after + 1);
  SqlText q;
  q.add("SELECT a.id, a.row FROM alerts AS a WHERE a.id >= ?", lo);
  q.add(" ORDER BY a.id LIMIT ?", static_cast<std::int64_t>(limit + 1));
  return state_->read(q, limit, false);
}

std::expected<JournalPage, std::string> Journal::State::read(const SqlText& q, std::size_t limit,
                                                             bool empty) {
  {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return open_finished; })) {
      return std::unexpected("The journal is still opening");
    }
  }
  if (!available) return std::unexpected("The journal is not available");
  JournalPage page;
  if (empty) return page;

  std::lock_guard lock(read_mutex);
  const std::uint64_t current = generation.load();
  if (!read_db || read_generation != current) {
    read_db.reset();
    auto db = sql::open(options.path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected("Journal search failed: " + db.error().text);
    sqlite3_busy_timeout(db->get(), 2000);
    read_db = std::move(*db);
    read_generation = current;
  }
  auto stmt = sql::Stmt::prepare(read_db.get(), q.text);
  if (!stmt) return std::unexpected("Journal search failed: " + stmt.error().text);
  stmt->bind_all(q.binds);
  std::int64_t last_id = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Journal search failed: " + row.error().text);
    if (!*row) break;
    if (page.rows.size() == limit) {
      page.next = last_id;
      break;
    }
    last_id = stmt->int64(0);
    page.rows.emplace_back(stmt->text(1));
  }
  return page;
}

std::string fts_words(std::string_view text) {
  std::string out;
  for (const std::string& w : quoted_words(text)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Life

Journal::Journal(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Journal> Journal::start(JournalOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->writer = std::thread([s = state.get()] { s->run(); });
  return std::shared_ptr<Journal>(new Journal(std::move(state)));
}

Journal::~Journal() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_one();
  if (state_->writer.joinable()) state_->writer.join();
}

}  // namespace kestrune
