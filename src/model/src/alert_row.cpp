/*
 * Converts an alert row to and from JSON. Reading is driven by a table: the text is parsed into a
 * DOM, kFields gives a key its index, kRequired marks the indexes that must be present, and
 * read_field stores the value in the matching member. Writing goes through the members directly,
 * in the order of the table. A new key therefore has to be added to the table, the switch and the
 * writer together, and to the required set if it is mandatory. The text readers parse first and
 * then hand over to the DOM reader.
 */
#include "kestrune/model/alert_row.hpp"

#include "json_read.hpp"
#include "kestrune/model/json_dom.hpp"

namespace kestrune {

namespace {

// Encodes one code point as one to four bytes: the lead byte holds the top bits and each following
// byte six more. For example U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form; U+FFFD takes their place so that the
  // output stays valid, and the original value is not kept.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;  // not a scalar value
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Formats into a stack buffer of the size write_rfc3339 asks for, so no temporary string is
// needed. Keeps full nanosecond precision.
void time_value(JsonWriter& w, UtcTime t) {
  char buf[kRfc3339MaxSize];
  w.string(std::string_view(buf, write_rfc3339(buf, t)));
}

// Always with exactly three fraction digits ("...T14:30:05.000Z"), cut to the millisecond.
void millisecond_time_value(JsonWriter& w, UtcTime t) {
  char buf[kRfc3339MaxSize];
  // floor goes towards the past for times before 1970 too, where a plain cast would go towards
  // zero. Nothing finer than a millisecond is left, so the text has either three fraction digits
  // or none.
  const std::size_t n = write_rfc3339(buf, std::chrono::floor<std::chrono::milliseconds>(t));
  std::string_view text(buf, n);
  if (text.find('.') != std::string_view::npos) {
    w.string(text);
    return;
  }
  // No fraction was written, so the closing Z is cut off and put back after the zeros: "14:30:05Z"
  // becomes "14:30:05.000Z".
  std::string padded(text.substr(0, n - 1));
  padded += ".000Z";
  w.string(padded);
}

void strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Optional written as null when absent.
void or_null(JsonWriter& w, const std::optional<std::string>& v) {
  v ? void(w.string(*v)) : void(w.null());
}
void or_null(JsonWriter& w, const std::optional<double>& v) {
  v ? void(w.float64(*v)) : void(w.null());
}
void or_null(JsonWriter& w, const std::optional<std::int64_t>& v) {
  v ? void(w.int64(*v)) : void(w.null());
}
void or_null(JsonWriter& w, const std::optional<std::int32_t>& v) {
  v ? void(w.int64(*v)) : void(w.null());
}
void or_null(JsonWriter& w, const std::optional<UtcTime>& v) {
  // time_value returns void, so null() has to be cast to void for the two arms to have the same
  // type.
  v ? time_value(w, *v) : void(w.null());
}

// The position of a key is the index used by kRequired and by the cases of read_field. A key
// inserted in the middle shifts all those after it, so both have to be renumbered with it.
constexpr json::Fields<46> kFields{{
    "timestamp",
    "bar_timestamp",
    "symbol",
    "alert_type",
    "alert_type_code",
    "alert_type_display",
    "price",
    "move_amount",
    "move_percent",
    "volume",
    "volume_display",
    "volume_ratio",
    "tier",
    "tier_display",
    "details",
    "country",
    "float_display",
    "float_shares",
    "short_percent",
    "reverse_split_date",
    "market_cap_display",
    "company_name",
    "sector",
    "industry",
    "data_source",
    "recommendation",
    "confidence_score",
    "historical_win_rate",
    "sample_size",
    "reasoning",
    "reversal_signals",
    "breaking_news_keywords",
    "has_breaking_news",
    "news_sentiment",
    "latest_news_ts",
    "news_headline",
    "subscription_type",
    "break_count",
    "acceleration_ratio",
    "break_velocity",
    "move_from_close",
    "session_volume",
    "session_volume_display",
    "received_at",
    "recovered",
    "cooldown_repeat",
}};

// Keys that must be present: 1, 3-15, 26, 27, 30 (1-based).
const std::bitset<46> kRequired =
    json::required_fields<46>({0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 25, 26, 29});

// Reads a string and maps it with `parse`, which gives either the enum value or an error. `out` is
// set only on success, and a name that `parse` rejects fails the read instead of falling back to a
// default. A JSON null is no string and is refused as a wrong type.
template <typename E, typename Parse>
json::Err read_enum(json::element v, E& out, std::string_view key, Parse parse) {
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return json::invalid_type(v, "a variant name", key);
  auto e = parse(s);
  if (!e) return std::move(e.error());
  out = *e;
  return std::nullopt;
}

// Stores the value for one table index; the type of the member picks the overload of read. An
// empty result means success. For example index 9 is "volume" in kFields and lands in r.volume.
json::Err read_field(int index, json::element v, AlertRow& r, std::string_view key) {
  using json::read;
  switch (index) {
    case 0:
      return read(v, r.timestamp, key);
    case 1:
      return read(v, r.bar_timestamp, key);
    case 2:
      return read(v, r.symbol, key);
    case 3:
      return read_enum(v, r.alert_type, key, parse_alert_type);
    case 4:
      // The member holds a single character, not a string, so it has a reader of its own.
      return json::read_char(v, r.alert_type_code, key);
    case 5:
      return read(v, r.alert_type_display, key);
    case 6:
      return read(v, r.price, key);
    case 7:
      return read(v, r.move_amount, key);
    case 8:
      return read(v, r.move_percent, key);
    case 9:
      return read(v, r.volume, key);
    case 10:
      return read(v, r.volume_display, key);
    case 11:
      return read(v, r.volume_ratio, key);
    case 12:
      return read_enum(v, r.tier, key, parse_tier);
    case 13:
      return read(v, r.tier_display, key);
    case 14:
      return read(v, r.details, key);
    case 15:
      return read(v, r.country, key);
    case 16:
      return read(v, r.float_display, key);
    case 17:
      return read(v, r.float_shares, key);
    case 18:
      return read(v, r.short_percent, key);
    case 19:
      return read(v, r.reverse_split_date, key);
    case 20:
      return read(v, r.market_cap_display, key);
    case 21:
      return read(v, r.company_name, key);
    case 22:
      return read(v, r.sector, key);
    case 23:
      return read(v, r.industry, key);
    case 24:
      return read(v, r.data_source, key);
    case 25:
      return read_enum(v, r.recommendation, key, parse_recommendation);
    case 26:
      return read(v, r.confidence_score, key);
    case 27:
      return read(v, r.historical_win_rate, key);
    case 28:
      return read(v, r.sample_size, key);
    case 29:
      return read(v, r.reasoning, key);
    case 30:
      return read(v, r.reversal_signals, key);
    case 31:
      return read(v, r.breaking_news_keywords, key);
    case 32:
      return read(v, r.has_breaking_news, key);
    case 33:
      return read(v, r.news_sentiment, key);
    case 34:
      return read(v, r.latest_news_ts, key);
    case 35:
      return read(v, r.news_headline, key);
    case 36:
      return read(v, r.subscription_type, key);
    case 37:
      return read(v, r.break_count, key);
    case 38:
      return read(v, r.acceleration_ratio, key);
    case 39:
      return read(v, r.break_velocity, key);
    case 40:
      return read(v, r.move_from_close, key);
    case 41:
      return read(v, r.session_volume, key);
    case 42:
      return read(v, r.session_volume_display, key);
    case 43:
      return read(v, r.received_at, key);
    case 44:
      return read(v, r.recovered, key);
    case 45:
      return read(v, r.cooldown_repeat, key);
  }
  // Reached only with an index outside 0 to 45; the row stays as it is and no error is reported.
  return std::nullopt;
}

}  // namespace

// Keys up to "reasoning" are always written, with null for an absent optional, so a consumer can
// count on finding them. After that, most keys depend on there being a value.
void write_json(JsonWriter& w, const AlertRow& r) {
  w.begin_object();
  w.key("timestamp");
  time_value(w, r.timestamp);
  w.key("bar_timestamp");
  or_null(w, r.bar_timestamp);
  w.key("symbol").string(r.symbol);
  w.key("alert_type").string(wire_name(r.alert_type));
  // The code is one code point, but JSON has no character type, so it goes out as a short UTF-8
  // string: U+0041 becomes "A".
  std::string code;
  append_utf8(code, r.alert_type_code);
  w.key("alert_type_code").string(code);
  w.key("alert_type_display").string(r.alert_type_display);
  w.key("price").float64(r.price);
  w.key("move_amount").float64(r.move_amount);
  w.key("move_percent").float64(r.move_percent);
  w.key("volume").int64(r.volume);
  w.key("volume_display").string(r.volume_display);
  w.key("volume_ratio").float64(r.volume_ratio);
  w.key("tier").string(wire_name(r.tier));
  w.key("tier_display").string(r.tier_display);
  w.key("details").string(r.details);
  w.key("country");
  or_null(w, r.country);
  w.key("float_display");
  or_null(w, r.float_display);
  w.key("float_shares");
  or_null(w, r.float_shares);
  w.key("short_percent");
  or_null(w, r.short_percent);
  w.key("reverse_split_date");
  or_null(w, r.reverse_split_date);
  w.key("market_cap_display");
  or_null(w, r.market_cap_display);
  w.key("company_name");
  or_null(w, r.company_name);
  w.key("sector");
  or_null(w, r.sector);
  w.key("industry");
  or_null(w, r.industry);
  w.key("data_source");
  or_null(w, r.data_source);
  w.key("recommendation").string(wire_name(r.recommendation));
  w.key("confidence_score").float64(r.confidence_score);
  w.key("historical_win_rate");
  or_null(w, r.historical_win_rate);
  w.key("sample_size");
  or_null(w, r.sample_size);
  w.key("reasoning");
  strings(w, r.reasoning);
  // An empty list leaves its key out here and for the keywords below, while an empty reasoning is
  // written as []. The reader matches this: kRequired holds "reasoning" but neither of the other
  // two.
  if (!r.reversal_signals.empty()) {
    w.key("reversal_signals");
    strings(w, r.reversal_signals);
  }
  if (!r.breaking_news_keywords.empty()) {
    w.key("breaking_news_keywords");
    strings(w, r.breaking_news_keywords);
  }
  // Written for false as well, although the reader does not require the key.
  w.key("has_breaking_news").boolean(r.has_breaking_news);
  // The remaining fields are left out entirely when absent.
  if (r.news_sentiment) w.key("news_sentiment").float32(*r.news_sentiment);
  if (r.latest_news_ts) w.key("latest_news_ts").string(*r.latest_news_ts);
  if (r.news_headline) w.key("news_headline").string(*r.news_headline);
  if (r.subscription_type) w.key("subscription_type").string(*r.subscription_type);
  if (r.break_count) w.key("break_count").uint64(*r.break_count);
  if (r.acceleration_ratio) w.key("acceleration_ratio").float64(*r.acceleration_ratio);
  if (r.break_velocity) w.key("break_velocity").float64(*r.break_velocity);
  if (r.move_from_close) w.key("move_from_close").float64(*r.move_from_close);
  if (r.session_volume) w.key("session_volume").int64(*r.session_volume);
  if (r.session_volume_display) {
    w.key("session_volume_display").string(*r.session_volume_display);
  }
  if (r.received_at) {
    w.key("received_at");
    // Anything below a millisecond is lost here, so a finer received_at does not survive a round
    // trip, while timestamp and bar_timestamp do.
    millisecond_time_value(w, *r.received_at);
  }
  // This flag and the next appear only when set, and then as true; neither is required on reading.
  if (r.recovered) w.key("recovered").boolean(true);
  if (r.cooldown_repeat) w.key("cooldown_repeat").boolean(true);
  w.end_object();
}

std::string to_json(const AlertRow& row) {
  JsonWriter w;
  // A starting capacity that saves regrowing the buffer, not a limit on the size of a row.
  w.reserve(2048);
  write_json(w, row);
  return w.take();
}

std::string to_json(std::span<const AlertRow> rows) {
  JsonWriter w;
  // Room for 2048 bytes a row plus the two brackets, so ten rows reserve 20,482 bytes. An empty
  // span reserves two and gives [].
  w.reserve(rows.size() * 2048 + 2);
  w.begin_array();
  for (const auto& row : rows) write_json(w, row);
  w.end_array();
  return w.take();
}

namespace json {
// Fills a row that the caller owns, with the same table, required set and switch as
// alert_row_from_dom, so a change to the keys reaches both. It stands outside the unnamed
// namespace so that other sources can call it.
Err read_alert_row_into(element value, AlertRow& row) {
  return read_record_into(value, "struct AlertRow", kFields, kRequired, read_field, row);
}
}  // namespace json

std::expected<AlertRow, std::string> alert_row_from_dom(simdjson::dom::element value) {
  return json::read_record<AlertRow>(value, "struct AlertRow", kFields, kRequired, read_field);
}

std::expected<AlertRow, std::string> alert_row_from_json(std::string_view text) {
  auto root = json::parse(text);
  // A syntax error is passed on as it is, before any field is looked at.
  if (!root) return std::unexpected(std::move(root.error()));
  return alert_row_from_dom(*root);
}

std::expected<std::vector<AlertRow>, std::string> alert_rows_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  // Elements go through the single-row reader, so the rows of a list follow the same rules as a
  // row on its own.
  return json::read_list<AlertRow>(*root, "a sequence", alert_row_from_dom);
}

std::expected<std::vector<AlertRow>, std::string> alert_rows_from_json(std::string_view text,
                                                                       std::size_t limit) {
  // The limit applies only to building rows. The whole text is parsed first, so a small limit does
  // not shorten the parse, and broken JSON far behind the limit can still fail the call.
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return json::read_list<AlertRow>(*root, "a sequence", alert_row_from_dom, limit);
}

}  // namespace kestrune
