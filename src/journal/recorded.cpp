/*
 * Reads stored alerts from a journal file over a read-only SQLite connection, one page at a time.
 * Opening it prepares a single statement, which both proves that the alerts table can be queried
 * and serves the later page reads. The caller passes the last id it has seen to get the page after
 * it.
 */
#include "kestrune/journal/recorded.hpp"

#include "sqlite.hpp"

namespace kestrune {

struct RecordedJournal::State {
  sql::DbHandle db;
  // Declared after db so that it is destroyed first: the statement is finalized before its
  // connection closes.
  sql::Stmt page;
};

RecordedJournal::RecordedJournal(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecordedJournal::RecordedJournal(RecordedJournal&&) noexcept = default;
RecordedJournal& RecordedJournal::operator=(RecordedJournal&&) noexcept = default;
// Defaulted here, where State is complete, as unique_ptr needs in order to delete it.
RecordedJournal::~RecordedJournal() = default;

std::expected<RecordedJournal, std::string> RecordedJournal::open(
    const std::filesystem::path& path) {
  auto db = sql::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected("cannot open \"" + path.string() + "\": " + db.error().text);
  auto page = sql::Stmt::prepare(
      db->get(), "SELECT id, received_at, row FROM alerts WHERE id > ?1 ORDER BY id LIMIT ?2");
  if (!page) return std::unexpected("\"" + path.string() + "\" is not a journal: " + page.error().text);
  auto state = std::make_unique<State>();
  state->db = std::move(*db);
  state->page = std::move(*page);
  return RecordedJournal(std::move(state));
}

// With ids 1 to 5 and a limit of 2, passing 0, 2 and then 4 reads them all. An empty vector means
// that no id lies above after_id.
std::expected<std::vector<RecordedAlert>, std::string> RecordedJournal::next(std::int64_t after_id,
                                                                             std::size_t limit) {
  sql::Stmt& s = state_->page;
  s.bind(1, after_id);
  s.bind(2, static_cast<std::int64_t>(limit));
  std::vector<RecordedAlert> out;
  for (;;) {
    auto more = s.step();
    if (!more) {
      s.reset();
      return std::unexpected(more.error().text);
    }
    if (!*more) break;
    out.push_back({s.int64(0), UtcTime{std::chrono::milliseconds(s.int64(1))}, std::string(s.text(2))});
  }
  s.reset();
  return out;
}

}  // namespace kestrune
