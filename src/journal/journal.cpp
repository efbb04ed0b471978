// The journal's writer: the hand-off from the event sink, opening (and moving a damaged file
// aside), batched writes, retention and the size cap, and the journal's start and end.
#include "journal_state.hpp"

namespace kestrune {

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

}  // namespace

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
