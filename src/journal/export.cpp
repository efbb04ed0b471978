/*
 * Turns alert rows into CSV or JSON text built up in memory. Both exporters pass each row through
 * the same intermediate record, so times and names read alike in either format, and they differ
 * only in how they write cells and absent values. Rows come out in the order given, and an empty
 * span still yields the CSV header or an empty JSON array.
 */
#include "kestrune/journal/export.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include "kestrune/model/json_writer.hpp"

namespace kestrune {

std::string local_iso8601(UtcTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  // Before 1970 this remainder is negative while the seconds were rounded down, so 1000 is added
  // when printing: -250 ms becomes second -1 with .750.
  const auto millis = (ms.time_since_epoch() % std::chrono::seconds(1)).count();
  std::tm local{};
  localtime_r(&secs, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The sign is printed separately from the magnitude, since an offset of -30 minutes has an hour
  // part of 0 that would lose it. For -18000 seconds this is -300, printed as -05:00.
  const int offset = static_cast<int>(local.tm_gmtoff / 60);  // minutes east of UTC
  const int away = offset < 0 ? -offset : offset;
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03d%c%02d:%02d", date,
                static_cast<int>(millis < 0 ? millis + 1000 : millis), offset < 0 ? '-' : '+',
                (away / 60) % 100, away % 60);
  return out;
}

namespace {

// One exported alert, in column order.
struct Line {
  std::string time_utc;
  std::string time_local;
  std::string symbol;
  std::string type;
  std::string tier;
  double price;
  double move_percent;
  std::int64_t volume;
  std::optional<std::int64_t> float_shares;
  std::string details;
  std::string source;
};

// The order must match the cells that export_csv appends by hand; export_json spells the same
// names out again as keys.
constexpr std::array<const char*, 11> kColumns = {
    "time_utc",     "time_local", "symbol",       "type",    "tier",  "price",
    "move_percent", "volume",     "float_shares", "details", "source"};

Line line_of(const AlertRow& r) {
  const UtcTime ms = std::chrono::floor<std::chrono::milliseconds>(r.timestamp);
  std::string utc = format_rfc3339(ms);
  // Filled by position, so these values must follow the field order of Line.
  return {std::move(utc),
          local_iso8601(r.timestamp),
          r.symbol,
          std::string(display_name(r.alert_type)),
          std::string(wire_name(r.tier)),
          r.price,
          r.move_percent,
          r.volume,
          r.float_shares,
          r.details,
          r.data_source.value_or("")};
}

// Gives the shortest text that reads back as the same double, with a point as decimal separator
// whatever the locale.
std::string number(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, end) : std::string();
}

void csv_cell(std::string& out, std::string_view text, bool guard) {
  // A guarded cell is quoted even without a comma: =A1 becomes "'=A1".
  const bool formula = guard && !text.empty() &&
                       (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                        text[0] == '\t' || text[0] == '\r');
  const bool quote = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string export_csv(std::span<const AlertRow> rows) {
  std::string out;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i) out += ',';
    out += kColumns[i];
  }
  out += "\r\n";
  for (const AlertRow& r : rows) {
    const Line l = line_of(r);
    out += l.time_utc;
    out += ',';
    out += l.time_local;
    out += ',';
    csv_cell(out, l.symbol, true);
    out += ',';
    csv_cell(out, l.type, true);
    out += ',';
    out += l.tier;
    out += ',';
    out += number(l.price);
    out += ',';
    // Numbers bypass csv_cell, so a negative move such as -2.5 stays a number and gets no
    // apostrophe.
    out += number(l.move_percent);
    out += ',';
    out += std::to_string(l.volume);
    out += ',';
    // An absent float leaves an empty cell, keeping later columns in place.
    if (l.float_shares) out += std::to_string(*l.float_shares);
    out += ',';
    csv_cell(out, l.details, true);
    out += ',';
    csv_cell(out, l.source, true);
    out += "\r\n";
  }
  return out;
}

std::string export_json(std::span<const AlertRow> rows) {
  JsonWriter w(JsonWriter::Style::pretty);
  w.begin_array();
  for (const AlertRow& r : rows) {
    const Line l = line_of(r);
    w.begin_object();
    w.key("time_utc").string(l.time_utc);
    w.key("time_local").string(l.time_local);
    w.key("symbol").string(l.symbol);
    w.key("type").string(l.type);
    w.key("tier").string(l.tier);
    w.key("price").float64(l.price);
    w.key("move_percent").float64(l.move_percent);
    w.key("volume").int64(l.volume);
    w.key("float_shares");
    if (l.float_shares) {
      w.int64(*l.float_shares);
    } else {
      w.null();
    }
    w.key("details").string(l.details);
    w.key("source");
    // Asks the row itself, because Line has already turned an absent source into an empty string.
    if (r.data_source) {
      w.string(l.source);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace kestrune
