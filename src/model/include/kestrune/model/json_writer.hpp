#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Small streaming JSON writer. The caller is responsible for a well-formed sequence of calls
// (a key before every value inside an object); the writer takes care of separators, escaping
// and number forms. Compact by default; the pretty style indents by two spaces.
class JsonWriter {
 public:
  enum class Style { compact, pretty };

  explicit JsonWriter(Style style = Style::compact);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& int64(std::int64_t value);
  JsonWriter& uint64(std::uint64_t value);
  // Shortest round-trip form, always with a '.' or an exponent; NaN and infinities as null.
  JsonWriter& float64(double value);
  // As float64, but the shortest form that reads back to the same 32-bit value.
  JsonWriter& float32(float value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Embeds text that is already one serialised JSON value.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take();
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  std::string out_;
  Style style_;
  std::vector<bool> has_items_;  // one entry per open container
  bool after_key_ = false;
};

// Appends `value` as a quoted JSON string: quotes, backslash and control characters escaped,
// everything else (UTF-8 included) passed through.
void append_json_string(std::string& out, std::string_view value);

}  // namespace kestrune
