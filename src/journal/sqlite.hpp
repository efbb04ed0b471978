/*
 * Wraps SQLite so that handles free themselves and failures come back as std::expected values
 * instead of exceptions. A connection is opened first, statements are prepared on it, and a
 * statement then goes through bind, step, column reads and reset, after which it can be bound
 * again. A statement keeps a plain pointer to its connection for error texts, so the connection
 * must outlive its use.
 */
#pragma once

// Owners of SQLite's connection and statement handles, with failures as values.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::sql {

struct Error {
  int code = SQLITE_ERROR;  // the primary result code (extended codes masked off)
  std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

// The v2 close tolerates statements that are still unfinalized: SQLite then puts off freeing the
// connection until the last of them is gone.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

// Masking keeps the low byte, so the extended code 517 (SQLITE_BUSY_SNAPSHOT) becomes 5
// (SQLITE_BUSY). Without a connection only the generic text for rc is available.
inline Error error_of(sqlite3* db, int rc) {
  return Error{rc & 0xff, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

using Value = std::variant<std::int64_t, std::string, std::nullptr_t>;

class Stmt {
 public:
  Stmt() = default;
  static Result<Stmt> prepare(sqlite3* db, std::string_view text) {
    sqlite3_stmt* s = nullptr;
    // The length is passed explicitly, so the text need not end in a NUL.
    const int rc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
    Stmt out;
    out.db_ = db;
    out.stmt_.reset(s);
    return out;
  }

  // Parameters are numbered from 1, as SQLite numbers them.
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_.get(), i, v); }
  void bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need only live for this call.
    sqlite3_bind_text(stmt_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::nullptr_t) { sqlite3_bind_null(stmt_.get(), i); }
  void bind_value(int i, const Value& v) {
    std::visit([&](const auto& x) { bind(i, x); }, v);
  }
  void bind_all(const std::vector<Value>& values) {
    // Shifts from the vector's 0-based index to SQLite's 1-based one: values[0] goes to ?1.
    for (std::size_t i = 0; i < values.size(); ++i) bind_value(static_cast<int>(i) + 1, values[i]);
  }

  // True while a row is there to read; false when done.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_, rc));
  }
  // Runs to the end, ignoring rows; resets for the next use.
  Result<> run() {
    for (;;) {
      auto r = step();
      if (!r) {
        reset();
        return std::unexpected(r.error());
      }
      if (!*r) break;
    }
    reset();
    return {};
  }
  // sqlite3_reset alone would keep the old parameters; clearing them makes one left unbound next
  // time NULL.
  void reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
  // The view points into SQLite's memory and ends with the next step or reset, so copy it to keep
  // it. The text is fetched before its size because the fetch may convert the value and change its
  // length.
  std::string_view text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
    return p == nullptr ? std::string_view{}
                        : std::string_view(
                              p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)));
  }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt_;
};

inline Result<> exec(sqlite3* db, const char* text) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The text is copied into e before SQLite's buffer is freed.
  Error e{rc & 0xff, message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

inline Result<DbHandle> open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before rc is checked, since SQLite usually hands back a connection even when opening
  // fails, and it must still be closed.
  DbHandle db(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db.get(), rc));
  sqlite3_extended_result_codes(db.get(), 0);
  return db;
}

}  // namespace kestrune::sql
