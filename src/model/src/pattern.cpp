/*
 * Converts pattern alerts to and from JSON, both as bare records and wrapped in the tagged feed
 * envelope. The record functions work from a key table and an index switch, and the envelope
 * helpers call back into them for the payload. Each text-returning writer creates a JsonWriter,
 * fills it through the matching write_json and takes the result.
 */
#include "kestrune/model/pattern.hpp"

#include "feed_envelope.hpp"
#include "json_read.hpp"

namespace kestrune {

namespace {

// Order matters: these positions are the case numbers in read_field and the indices in
// pattern_from_dom's required list.
constexpr json::Fields<11> kFields{{"symbol", "pattern_type", "direction", "entry_price",
                                    "stop_loss", "target", "tier", "confidence", "timestamp",
                                    "timeframe", "notes"}};

json::Err read_field(int i, json::element v, PatternAlertMessage& m, std::string_view key) {
  using json::read;
  switch (i) {
    case 0:
      return read(v, m.symbol, key);
    case 1:
      return read(v, m.pattern_type, key);
    case 2:
      return read(v, m.direction, key);
    case 3:
      return read(v, m.entry_price, key);
    case 4:
      return read(v, m.stop_loss, key);
    case 5:
      return read(v, m.target, key);
    case 6:
      return read(v, m.tier, key);
    case 7:
      return read(v, m.confidence, key);
    case 8:
      return read(v, m.timestamp, key);
    case 9:
      return read(v, m.timeframe, key);
    case 10:
      return read(v, m.notes, key);
  }
  // Reached only for an index outside 0 to 10, and reports no error, so a key added to the table
  // without a case would be silently ignored.
  return std::nullopt;
}

std::expected<PatternAlertMessage, std::string> pattern_from_dom(json::element v) {
  // Indices 4, 5, 9 and 10 (stop_loss, target, timeframe, notes) are not required. They are the
  // same four that the writer sends through or_null.
  static const auto required = json::required_fields<11>({0, 1, 2, 3, 6, 7, 8});
  return json::read_record<PatternAlertMessage>(v, "struct PatternAlertMessage", kFields, required,
                                                read_field);
}

void or_null(JsonWriter& w, const std::optional<double>& v) {
  // Both branches are cast to void so that the conditional has one type whatever the writer calls
  // return.
  v ? void(w.float64(*v)) : void(w.null());
}
void or_null(JsonWriter& w, const std::optional<std::string>& v) {
  v ? void(w.string(*v)) : void(w.null());
}

}  // namespace

void write_json(JsonWriter& w, const PatternAlertMessage& m) {
  w.begin_object();
  w.key("symbol").string(m.symbol);
  w.key("pattern_type").string(m.pattern_type);
  w.key("direction").string(m.direction);
  w.key("entry_price").float64(m.entry_price);
  w.key("stop_loss");
  or_null(w, m.stop_loss);
  w.key("target");
  or_null(w, m.target);
  w.key("tier").string(m.tier);
  w.key("confidence").float64(m.confidence);
  // Kept as text, so unlike the times of a news context it is written as it stands, without
  // reformatting.
  w.key("timestamp").string(m.timestamp);
  w.key("timeframe");
  or_null(w, m.timeframe);
  w.key("notes");
  or_null(w, m.notes);
  w.end_object();
}

std::string to_json(const PatternAlertMessage& m) {
  JsonWriter w;
  write_json(w, m);
  return w.take();
}

std::expected<PatternAlertMessage, std::string> pattern_alert_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return pattern_from_dom(*root);
}

void write_json(JsonWriter& w, const PatternServerMessage& msg) {
  // The tag given here must equal the "Pattern" passed to read_feed_message below, or written
  // messages could not be read back.
  json::write_feed_message(w, msg, [](const PatternAlertMessage&) { return "Pattern"; });
}

std::string to_json(const PatternServerMessage& msg) {
  JsonWriter w;
  write_json(w, msg);
  return w.take();
}

std::expected<PatternServerMessage, std::string> pattern_server_message_from_json(
    std::string_view text) {
  return json::read_feed_message<PatternServerMessage>(
      text, "adjacently tagged enum PatternServerMessage", "Pattern", pattern_from_dom);
}

}  // namespace kestrune
