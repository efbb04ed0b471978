// Searching the journal: a query becomes one SQL statement over the FTS index and the tables,
// read a page at a time on the search connection, newest first.
#include "journal_state.hpp"

namespace kestrune {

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

}  // namespace kestrune
