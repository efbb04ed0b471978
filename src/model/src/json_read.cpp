/*
 * Turns JSON text into checked C++ values, or into an error text that says what was found, what
 * was expected and at which field. Parsing gives elements that point into the parser's memory, so
 * whatever must outlive the next parse is copied out first. The read overloads each convert one
 * element and write it to the caller's variable. For feed messages, read_envelope first separates
 * the type from the data, and the data element then goes to read_status, check_ping or a record
 * reader.
 */
#include "json_read.hpp"

#include <limits>

#include "kestrune/model/json_dom.hpp"
#include "kestrune/model/json_writer.hpp"

namespace kestrune::json {

namespace {

std::string at(std::string_view key) {
  if (key.empty()) return {};
  std::string s = " at field `";
  s += key;
  s += '`';
  return s;
}

// Input echoed in an error text is cut short (at a UTF-8 boundary) to keep errors one line.
std::string_view clip(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return s;
  // s[cut] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut would
  // split a character, so it moves back to the lead byte. With a three-byte character at bytes 63
  // to 65, cut goes from 64 to 63 and 63 bytes are kept.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string quoted(std::string_view s) {
  std::string out;
  append_json_string(out, clip(s));
  if (s.size() > clip(s).size()) out.insert(out.size() - 1, "...");
  return out;
}

}  // namespace

std::string describe(element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "sequence";
    case simdjson::dom::element_type::OBJECT:
      return "map";
    case simdjson::dom::element_type::INT64:
      return "integer `" + std::to_string(v.get_int64().value_unsafe()) + "`";
    case simdjson::dom::element_type::UINT64:
      return "integer `" + std::to_string(v.get_uint64().value_unsafe()) + "`";
    case simdjson::dom::element_type::DOUBLE: {
      JsonWriter w;
      w.float64(v.get_double().value_unsafe());
      return "floating point `" + w.take() + "`";
    }
    case simdjson::dom::element_type::STRING:
      return "string " + quoted(v.get_string().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return v.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "unknown";
}

std::string invalid_type(element v, std::string_view expected, std::string_view key) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected) + at(key);
}

std::string invalid_value(std::string_view what, std::string_view expected, std::string_view key) {
  return "invalid value: " + std::string(what) + ", expected " + std::string(expected) + at(key);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::expected<element, std::string> parse(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  return parse_json_dom(parser, text);
}

Err read(element v, std::string& out, std::string_view key) {
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return invalid_type(v, "a string", key);
  out.assign(s);
  return std::nullopt;
}

// Integers are accepted too, so 5 reads as 5.0; beyond 2^53 in magnitude the conversion may round.
Err read(element v, double& out, std::string_view key) {
  switch (v.type()) {
    case simdjson::dom::element_type::DOUBLE:
      out = v.get_double().value_unsafe();
      break;
    case simdjson::dom::element_type::INT64:
      out = static_cast<double>(v.get_int64().value_unsafe());
      break;
    case simdjson::dom::element_type::UINT64:
      out = static_cast<double>(v.get_uint64().value_unsafe());
      break;
    default:
      return invalid_type(v, "f64", key);
  }
  return std::nullopt;
}

Err read(element v, float& out, std::string_view key) {
  double d = 0;
  // Checked here first so that the error names f32, where the double overload would say f64. After
  // this check that overload can't fail, so its result is dropped.
  if (v.type() != simdjson::dom::element_type::DOUBLE &&
      v.type() != simdjson::dom::element_type::INT64 &&
      v.type() != simdjson::dom::element_type::UINT64) {
    return invalid_type(v, "f32", key);
  }
  (void)read(v, d, key);
  out = static_cast<float>(d);
  return std::nullopt;
}

namespace {

// Integer fields take only JSON integers, within the field's range.
template <typename I>
Err read_integer(element v, I& out, std::string_view key, std::string_view name) {
  std::int64_t value = 0;
  switch (v.type()) {
    case simdjson::dom::element_type::INT64:
      value = v.get_int64().value_unsafe();
      break;
    case simdjson::dom::element_type::UINT64:
      return invalid_value(describe(v), name, key);  // above the signed 64-bit range
    default:
      // A number written with a fraction or exponent is a DOUBLE, so 5.0 is refused although it is
      // whole.
      return invalid_type(v, name, key);
  }
  // The upper bound is compared unsigned, and value > 0 keeps negatives out of that cast, where -1
  // would become a huge number. For u32, -1 fails the lower bound and 4294967296 exceeds
  // 4294967295; for i64 neither test can fire.
  if (value < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
      (value > 0 && static_cast<std::uint64_t>(value) > std::numeric_limits<I>::max())) {
    return invalid_value(describe(v), name, key);
  }
  out = static_cast<I>(value);
  return std::nullopt;
}

}  // namespace

Err read(element v, std::int64_t& out, std::string_view key) {
  return read_integer(v, out, key, "i64");
}

Err read(element v, std::int32_t& out, std::string_view key) {
  return read_integer(v, out, key, "i32");
}

Err read(element v, std::uint32_t& out, std::string_view key) {
  return read_integer(v, out, key, "u32");
}

Err read(element v, bool& out, std::string_view key) {
  if (v.get(out) != simdjson::SUCCESS) return invalid_type(v, "a boolean", key);
  return std::nullopt;
}

Err read(element v, UtcTime& out, std::string_view key) {
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return invalid_type(v, "an RFC 3339 date-time", key);
  auto t = parse_rfc3339(s);
  if (!t) return invalid_value("string " + quoted(s), "an RFC 3339 date-time", key);
  out = *t;
  return std::nullopt;
}

Err read(element v, std::vector<std::string>& out, std::string_view key) {
  array arr;
  if (v.get(arr) != simdjson::SUCCESS) return invalid_type(v, "a sequence", key);
  // The old content goes before the items are read, so a bad item leaves out holding the ones
  // before it. The error describes the item but names the array's key.
  out.clear();
  out.reserve(arr.size());
  for (element item : arr) {
    std::string_view s;
    if (item.get(s) != simdjson::SUCCESS) return invalid_type(item, "a string", key);
    out.emplace_back(s);
  }
  return std::nullopt;
}

Err read_char(element v, char32_t& out, std::string_view key) {
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return invalid_type(v, "a character", key);
  // simdjson has validated the UTF-8; decode exactly one code point.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t len = 0;
  char32_t cp = 0;
  // The lead byte gives the length and the top bits, and each continuation byte adds six more. For
  // é (C3 A9) len is 2 and cp starts as 3; then (3 << 6) | 0x29 gives 0xE9.
  if (!s.empty()) {
    if (p[0] < 0x80) {
      len = 1, cp = p[0];
    } else if ((p[0] & 0xE0) == 0xC0) {
      len = 2, cp = p[0] & 0x1F;
    } else if ((p[0] & 0xF0) == 0xE0) {
      len = 3, cp = p[0] & 0x0F;
    } else {
      len = 4, cp = p[0] & 0x07;
    }
    for (std::size_t i = 1; i < len && i < s.size(); ++i) cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses an empty string and anything after the first code point: "ab" has len 1 but size 2,
  // and a letter followed by a combining accent fails the same way.
  if (s.empty() || len != s.size()) {
    return invalid_value("string " + quoted(s), "a character", key);
  }
  out = cp;
  return std::nullopt;
}

std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> all) {
  std::string s = "unknown variant `" + std::string(clip(value)) + "`, expected one of ";
  bool first = true;
  for (auto name : all) {
    if (!first) s += ", ";
    first = false;
    s += '`';
    s += name;
    s += '`';
  }
  return s;
}

// The type view and both elements in the result still point into the parser's document, so the
// envelope must be used up before that parser runs again.
std::expected<Envelope, std::string> read_envelope(element v, std::string_view what) {
  object obj;
  if (v.get(obj) != simdjson::SUCCESS) return std::unexpected(invalid_type(v, what, ""));
  Envelope env;
  // A flag rather than a test of env.type, since an empty string is a possible type and must still
  // count as seen.
  bool have_type = false;
  for (auto field : obj) {
    if (field.key == "type") {
      if (have_type) return std::unexpected(duplicate_field("type"));
      have_type = true;
      if (field.value.get(env.type) != simdjson::SUCCESS) {
        return std::unexpected(invalid_type(field.value, "a variant name", "type"));
      }
    } else if (field.key == "data") {
      // A null data still fills the optional, so it differs from a missing key and a second data
      // after it is a duplicate.
      if (env.data) return std::unexpected(duplicate_field("data"));
      env.data = field.value;
    } else if (field.key == "sent_at") {
      // A repeated sent_at isn't refused; the last one wins.
      env.sent_at = field.value;
    }
  }
  if (!have_type) return std::unexpected(missing_field("type"));
  return env;
}

}  // namespace kestrune::json

namespace kestrune {

std::expected<simdjson::dom::element, std::string> parse_json_dom(simdjson::dom::parser& parser,
                                                                  std::string_view json) {
  simdjson::dom::element root;
  // The argument true lets simdjson copy the text into a padded buffer when needed, so json needs
  // no spare bytes after its end.
  const auto err = parser.parse(json.data(), json.size(), true).get(root);
  if (err != simdjson::SUCCESS) {
    return std::unexpected(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  return root;
}

}  // namespace kestrune

#include "kestrune/model/envelope.hpp"

namespace kestrune::json {

// Leaves sent_at alone, as that key sits in the envelope beside data; read_common_variant fills it
// in.
std::expected<FeedStatus, std::string> read_status(std::optional<element> data) {
  if (!data) return std::unexpected(missing_field("data"));
  object obj;
  if (data->get(obj) != simdjson::SUCCESS) {
    return std::unexpected(invalid_type(*data, "struct Status", "data"));
  }
  FeedStatus status;
  bool seen = false;
  for (auto field : obj) {
    if (field.key != "connected") continue;
    if (seen) return std::unexpected(duplicate_field("connected"));
    seen = true;
    if (auto err = read(field.value, status.connected, field.key)) {
      return std::unexpected(std::move(*err));
    }
  }
  if (!seen) return std::unexpected(missing_field("connected"));
  return status;
}

Err check_ping(std::optional<element> data) {
  if (data && !data->is_null()) return invalid_type(*data, "null", "data");
  return std::nullopt;
}

// Only tests that the key was there. A null passes here and is then refused by read_record, which
// needs an object.
std::expected<element, std::string> require_data(std::optional<element> data) {
  if (!data) return std::unexpected(missing_field("data"));
  return *data;
}

}  // namespace kestrune::json
