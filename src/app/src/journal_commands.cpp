// "search_journal", "read_journal" and "export_journal": the History view's search of the session
// journal, a replay's reads and the export of a search's results; "export_alerts": the live
// table's rows as the page shows them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>

#include "kestrune/app/commands.hpp"
#include "kestrune/journal/export.hpp"
#include "kestrune/journal/journal.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/runtime/file_replace.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t kMaxLimit = 1000;
constexpr std::size_t kMaxExport = 100'000;

std::string arg_error(std::string_view command, std::string_view key, std::string_view what) {
  return "command `" + std::string(command) + "`: argument `" + std::string(key) + "` " +
         std::string(what);
}

std::vector<ArgSpec> query_args() {
  using enum ArgType;
  return {{"symbol", text, false},  {"types", text_array, false}, {"tiers", text_array, false},
          {"text", text, false},    {"from", text, false},        {"to", text, false},
          {"before", int64, false}, {"limit", int64, false}};
}

std::expected<JournalQuery, std::string> query_from(std::string_view command,
                                                    const CommandArgs& a) {
  auto arg_error = [command](std::string_view key, std::string_view what) {
    return kestrune::arg_error(command, key, what);
  };
  JournalQuery q;
  if (a.has("symbol")) {
    std::string symbol = a.text("symbol");
    if (!symbol.empty()) q.symbol = std::move(symbol);
  }
  if (a.has("types")) {
    for (const std::string& t : a.text_array("types")) {
      auto type = parse_alert_type(t);
      if (!type) return std::unexpected(arg_error("types", type.error()));
      q.types.push_back(*type);
    }
  }
  if (a.has("tiers")) {
    for (const std::string& t : a.text_array("tiers")) {
      auto tier = parse_tier(t);
      if (!tier) return std::unexpected(arg_error("tiers", tier.error()));
      q.tiers.push_back(*tier);
    }
  }
  if (a.has("text")) q.text = a.text("text");
  for (auto [key, slot] : {std::pair{"from", &q.from}, std::pair{"to", &q.to}}) {
    if (!a.has(key)) continue;
    auto t = parse_rfc3339(a.text(key));
    if (!t) return std::unexpected(arg_error(key, "is not a date-time: " + t.error()));
    *slot = *t;
  }
  if (auto before = a.int64("before")) {
    if (*before <= 0) return std::unexpected(arg_error("before", "must be above 0"));
    q.before = *before;
  }
  if (auto limit = a.int64("limit")) {
    if (*limit < 1 || *limit > kMaxLimit) {
      return std::unexpected(arg_error("limit", "must be from 1 to 1000"));
    }
    q.limit = static_cast<std::size_t>(*limit);
  }
  return q;
}

// `rows` written whole to `path` in `format`; the answer names the file and the count.
CommandResult write_rows(std::span<const AlertRow> rows, ExportFormat format,
                         const std::string& path, bool truncated) {
  const std::string bytes = format == ExportFormat::csv ? export_csv(rows) : export_json(rows);
  if (auto w = replace_file_atomically(path, bytes); !w) {
    return std::unexpected("Could not write \"" + path + "\": " + w.error());
  }
  logger("journal")->info("Exported {} alerts to \"{}\"", rows.size(), path);
  JsonWriter out;
  out.begin_object();
  out.key("path").string(path);
  out.key("rows").uint64(rows.size());
  out.key("truncated").boolean(truncated);
  out.end_object();
  return out.take();
}

// Every page of the search, oldest page last, up to kMaxExport alerts; written whole to `path`.
CommandResult write_export(const Journal& journal, JournalQuery query, ExportFormat format,
                           const std::string& path) {
  std::vector<AlertRow> rows;
  query.limit = static_cast<std::size_t>(kMaxLimit);
  bool more = true;
  while (more && rows.size() < kMaxExport) {
    auto page = journal.search(query);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const std::string& json : page->rows) {
      auto row = alert_row_from_json(json);
      if (row && rows.size() < kMaxExport) rows.push_back(std::move(*row));
    }
    more = page->next.has_value();
    query.before = page->next;
  }
  return write_rows(rows, format, path, more);
}

// One live row as the page names it: "<timestamp> <symbol> <alert type>", as the core sent them.
struct LiveKey {
  UtcTime timestamp;
  std::string symbol;
  AlertType type;
  bool operator==(const LiveKey&) const = default;
};

std::expected<LiveKey, std::string> live_key(std::string_view text) {
  const auto first = text.find(' ');
  const auto last = text.rfind(' ');
  if (first == std::string_view::npos || first == last) {
    return std::unexpected("`" + std::string(text) + "` is not \"<timestamp> <symbol> <type>\"");
  }
  auto t = parse_rfc3339(text.substr(0, first));
  if (!t) return std::unexpected("has a bad timestamp: " + t.error());
  auto type = parse_alert_type(text.substr(last + 1));
  if (!type) return std::unexpected(type.error());
  return LiveKey{*t, std::string(text.substr(first + 1, last - first - 1)), *type};
}

std::expected<ExportFormat, std::string> export_format(std::string_view command,
                                                       const CommandArgs& a) {
  const std::string name = a.text("format");
  if (name == "csv") return ExportFormat::csv;
  if (name == "json") return ExportFormat::json;
  return std::unexpected(arg_error(command, "format", "must be \"csv\" or \"json\""));
}

std::string suggested_name(std::string_view what, ExportFormat format) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string stamp = format_rfc3339(UtcTime{now});  // 2026-12-16T07:36:58Z
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  stamp.pop_back();
  return "kestrune-" + std::string(what) + "-" + stamp +
         (format == ExportFormat::csv ? ".csv" : ".json");
}

// Runs `work` (a blocking read or write of the journal) on the journal's own thread and resumes
// the caller on its executor with the answer. Not a coroutine itself, and its callers keep
// `work` in a named variable: g++ 12 destroys a temporary that a `co_return co_await` holds
// twice.
asio::awaitable<CommandResult> on_pool(const std::shared_ptr<asio::thread_pool>& pool,
                                       std::function<CommandResult()> work) {
  return asio::co_spawn(
      pool->get_executor(),
      [work = std::move(work)]() -> asio::awaitable<CommandResult> { co_return work(); },
      asio::use_awaitable);
}

}  // namespace

void add_journal_commands(Dispatcher& d, std::shared_ptr<Journal> journal,
                          std::shared_ptr<WindowControl> window) {
  // A search is a blocking read of the database: it runs on a thread of its own, never on the
  // runtime's two threads that the feeds and the other commands share.
  auto pool = std::make_shared<asio::thread_pool>(1);
  d.add(
      "search_journal", query_args(),
      [journal, pool](CommandArgs a) -> asio::awaitable<CommandResult> {
        auto query = query_from("search_journal", a);
        if (!query) co_return std::unexpected(std::move(query.error()));
        if (!journal) co_return std::unexpected(std::string("The journal is not available"));
        std::function<CommandResult()> work = [journal, q = std::move(*query)]() -> CommandResult {
          const auto started = std::chrono::steady_clock::now();
          auto page = journal->search(q);
          if (!page) return std::unexpected(std::move(page.error()));
          logger("journal")->info(
              "Journal search answered {} alerts in {:.1f} ms", page->rows.size(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count());
          return to_json(*page);
        };
        CommandResult result = co_await on_pool(pool, std::move(work));
        co_return result;
      });

  // A replay's alerts, oldest first from a time; never the live list, the cache or the desktop.
  d.add("read_journal",
        {{"from", ArgType::text, false},
         {"after", ArgType::int64, false},
         {"limit", ArgType::int64, false}},
        [journal, pool](CommandArgs a) -> asio::awaitable<CommandResult> {
          std::optional<UtcTime> from;
          if (a.has("from")) {
            auto t = parse_rfc3339(a.text("from"));
            if (!t) {
              co_return std::unexpected(
                  arg_error("read_journal", "from", "is not a date-time: " + t.error()));
            }
            from = *t;
          }
          const auto limit = a.int64("limit").value_or(500);
          if (limit < 1 || limit > kMaxLimit) {
            co_return std::unexpected(arg_error("read_journal", "limit", "must be from 1 to 1000"));
          }
          if (!journal) co_return std::unexpected(std::string("The journal is not available"));
          std::function<CommandResult()> work = [journal, from, after = a.int64("after"),
                                                 limit]() -> CommandResult {
            auto page = journal->replay(from, after, static_cast<std::size_t>(limit));
            if (!page) return std::unexpected(std::move(page.error()));
            logger("journal")->info("Journal replay read {} alerts", page->rows.size());
            return to_json(*page);
          };
          CommandResult result = co_await on_pool(pool, std::move(work));
          co_return result;
        });

  auto export_spec = query_args();
  export_spec.push_back({"format", ArgType::text, true});
  d.add("export_journal", export_spec,
        [journal, pool, window](CommandArgs a) -> asio::awaitable<CommandResult> {
          auto query = query_from("export_journal", a);
          if (!query) co_return std::unexpected(std::move(query.error()));
          auto format_or = export_format("export_journal", a);
          if (!format_or) co_return std::unexpected(std::move(format_or.error()));
          const ExportFormat format = *format_or;
          if (!journal) co_return std::unexpected(std::string("The journal is not available"));
          auto chosen = co_await window->choose_save_path(suggested_name("history", format));
          if (!chosen) co_return std::unexpected(std::move(chosen.error()));
          if (!*chosen) co_return std::string("null");  // cancelled
          std::function<CommandResult()> work = [journal, q = std::move(*query), format,
                                                 path = std::move(**chosen)]() -> CommandResult {
            return write_export(*journal, q, format, path);
          };
          CommandResult result = co_await on_pool(pool, std::move(work));
          co_return result;
        });
}

void add_live_export_command(Dispatcher& d, SharedAlerts alerts,
                             std::shared_ptr<WindowControl> window) {
  // The page names the rows it shows, in its order; the core writes them from its own list, so
  // what is exported is what the service sent. A row the list has dropped since is left out.
  d.add("export_alerts",
        {{"alerts", ArgType::text_array, true}, {"format", ArgType::text, true}},
        [alerts, window](CommandArgs a) -> asio::awaitable<CommandResult> {
          auto format = export_format("export_alerts", a);
          if (!format) co_return std::unexpected(std::move(format.error()));
          std::vector<LiveKey> keys;
          for (const std::string& text : a.text_array("alerts")) {
            auto key = live_key(text);
            if (!key) co_return std::unexpected(arg_error("export_alerts", "alerts", key.error()));
            keys.push_back(std::move(*key));
          }
          auto chosen = co_await window->choose_save_path(suggested_name("alerts", *format));
          if (!chosen) co_return std::unexpected(std::move(chosen.error()));
          if (!*chosen) co_return std::string("null");  // cancelled
          std::vector<AlertRow> held;
          {
            auto list = co_await alerts->lock();
            held.assign(list->begin(), list->end());
          }
          // by time, so each named row is found without walking the whole list
          std::multimap<UtcTime, std::size_t> by_time;
          for (std::size_t i = 0; i < held.size(); ++i) by_time.emplace(held[i].timestamp, i);
          std::vector<AlertRow> rows;
          rows.reserve(keys.size());
          for (const LiveKey& key : keys) {
            auto [it, end] = by_time.equal_range(key.timestamp);
            for (; it != end; ++it) {
              const AlertRow& r = held[it->second];
              if (r.alert_type != key.type || r.symbol != key.symbol) continue;
              rows.push_back(r);
              by_time.erase(it);  // a row named twice is written once per time it is held
              break;
            }
          }
          co_return write_rows(rows, *format, **chosen, false);
        });
}

}  // namespace kestrune
