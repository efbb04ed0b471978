#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

  // The text written so far (valid until the next write).
  std::string_view str() const { return {buf_.data(), len_}; }
  std::string take();
  // Empties the output but keeps its capacity, for writing many documents with one writer.
  void clear();
  void reserve(std::size_t n);

 private:
  // Makes room for `n` more bytes and returns where they go; `commit` sets the new end.
  char* grab(std::size_t n);
  void commit(char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  char* before_value(char* p);
  char* newline_indent(char* p, std::size_t depth);
  std::size_t separator_room() const;
  void put(std::string_view text);

  // Written text is buf_[0, len_); the rest of buf_ is spare room, so the hot path is a bounds
  // check and a memcpy rather than a std::string append per token.
  std::string buf_;
  std::size_t len_ = 0;
  Style style_;
  std::string has_items_;  // one '0'/'1' per open container; short nesting needs no allocation
  bool after_key_ = false;
};

// Appends `value` as a quoted JSON string: quotes, backslash and control characters escaped,
// everything else (UTF-8 included) passed through.
void append_json_string(std::string& out, std::string_view value);

}  // namespace kestrune
