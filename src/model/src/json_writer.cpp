/*
 * Builds JSON text, compact or pretty, in one growing character buffer. The buffer's size is
 * working room, while len_ marks where the text ends: a writing method asks grab for its
 * worst-case room, writes through the raw pointer and passes the new end to commit. has_items_
 * holds one character per open object or array, '1' once it has an item, and before_value combines
 * it with after_key_ to place commas and line breaks. Callers must nest their calls properly and
 * give each key exactly one value.
 */
#include "kestrune/model/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace kestrune {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True when any of the 8 bytes of `w` is a control character, '"' or '\\'.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 sets the high bit of bytes below it, and ~w rules out bytes from 0x80 up, so
  // UTF-8 passes. A borrow may also mark a higher byte, but only above one that truly qualifies,
  // so the answer for the whole word is exact. In has_zero, the XOR has turned a matching byte
  // into 0.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

inline bool byte_needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Worst case of a quoted string: every byte as \u00XX, the quotes, and 8 bytes of slack for
// the word-sized stores below.
constexpr std::size_t quoted_max(std::size_t n) {
  return 6 * n + 2 + 8;
}

// Writes `value` quoted and escaped at `p` (room for quoted_max(value.size()) bytes).
char* write_quoted(char* p, std::string_view value) {
  constexpr std::uint64_t kPad = 0x6161616161616161ull;  // "aaaaaaaa": needs no escape
  *p++ = '"';
  const char* s = value.data();
  const char* const end = s + value.size();
  while (s != end) {
    // Take up to eight bytes as one word; when none needs an escape, store them at once.
    const auto n = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - s, 8));
    std::uint64_t w = kPad;
    if (n == 8) {
      std::memcpy(&w, s, 8);
    } else {
      std::memcpy(&w, s, n);
    }
    if (!word_needs_escape(w)) {
      std::memcpy(p, &w, 8);  // the slack covers the bytes past n
      p += n;
      s += n;
      continue;
    }
    // Copy up to and including the first byte that needs an escape.
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!byte_needs_escape(c)) {
        *p++ = static_cast<char>(c);
        continue;
      }
      *p++ = '\\';
      switch (c) {
        case '"':
          *p++ = '"';
          break;
        case '\\':
          *p++ = '\\';
          break;
        case '\b':
          *p++ = 'b';
          break;
        case '\f':
          *p++ = 'f';
          break;
        case '\n':
          *p++ = 'n';
          break;
        case '\r':
          *p++ = 'r';
          break;
        case '\t':
          *p++ = 't';
          break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 0xf];
      }
      // s moves only here on this path, which therefore relies on word_needs_escape flagging a
      // word only when one of its n bytes needs an escape. Otherwise the same bytes would be
      // written again and again.
      s += i + 1;
      break;
    }
  }
  *p++ = '"';
  return p;
}

// Shortest round-trip form, marked as a float; non-finite values as null. Needs 64 bytes.
template <typename F>
char* write_float(char* p, F value) {
  if (!std::isfinite(value)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  char* end = std::to_chars(p, p + 60, value).ptr;  // 60 bytes always suffice
  // to_chars writes 5.0 as 5, which gets its ".0" back so that it still reads as a float; 1e+30
  // has an e and stays as it is.
  if (std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

}  // namespace

// Grows out to the worst case, writes in place and cuts back to the real end. value must not point
// into out, since the resize may move that memory.
void append_json_string(std::string& out, std::string_view value) {
  const std::size_t old = out.size();
  out.resize(old + quoted_max(value.size()));
  char* end = write_quoted(out.data() + old, value);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

JsonWriter::JsonWriter(Style style) : style_(style) {}

void JsonWriter::reserve(std::size_t n) {
  if (n > buf_.size()) buf_.resize(n);
}

// The pointer holds only until the next grab, which may move the buffer. From an empty buffer, a
// request for 1 byte resizes it to 257.
char* JsonWriter::grab(std::size_t n) {
  if (buf_.size() - len_ < n) buf_.resize(std::max(buf_.size() * 2, len_ + n + 256));
  return buf_.data() + len_;
}

char* JsonWriter::newline_indent(char* p, std::size_t depth) {
  *p++ = '\n';
  std::memset(p, ' ', depth * 2);
  return p + depth * 2;
}

std::size_t JsonWriter::separator_room() const {
  // ',' plus, when pretty, a newline and the indent of the current depth.
  return style_ == Style::pretty ? 2 + 2 * has_items_.size() : 1;
}

// Needs separator_room() bytes at p.
char* JsonWriter::before_value(char* p) {
  // A value right after its key gets no separator, because key has already placed it. In
  // {"a":1,"b":2} the first key turns the object's '0' into '1', and the second finds '1' and
  // writes the comma.
  if (after_key_) {
    after_key_ = false;
    return p;
  }
  if (has_items_.empty()) return p;
  if (has_items_.back() == '1') *p++ = ',';
  has_items_.back() = '1';
  if (style_ == Style::pretty) p = newline_indent(p, has_items_.size());
  return p;
}

void JsonWriter::put(std::string_view text) {
  char* p = before_value(grab(separator_room() + text.size()));
  std::memcpy(p, text.data(), text.size());
  commit(p + text.size());
}

JsonWriter& JsonWriter::begin_object() {
  put("{");
  // Pushed after the brace is written, so the brace counts as an item of the parent and the new
  // level starts empty.
  has_items_.push_back('0');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  const bool any = has_items_.back() == '1';
  // Popped before the indent is made, so the closing brace lines up with the line that opened the
  // object; an empty one stays {} even when pretty. An object must be open, since back() and
  // pop_back() need a character.
  has_items_.pop_back();
  char* p = grab(separator_room() + 1);
  if (any && style_ == Style::pretty) p = newline_indent(p, has_items_.size());
  *p++ = '}';
  commit(p);
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  put("[");
  has_items_.push_back('0');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  const bool any = has_items_.back() == '1';
  has_items_.pop_back();
  char* p = grab(separator_room() + 1);
  if (any && style_ == Style::pretty) p = newline_indent(p, has_items_.size());
  *p++ = ']';
  commit(p);
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  char* p = before_value(grab(separator_room() + quoted_max(name.size()) + 2));
  p = write_quoted(p, name);
  *p++ = ':';
  if (style_ == Style::pretty) *p++ = ' ';
  commit(p);
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  char* p = before_value(grab(separator_room() + quoted_max(value.size())));
  commit(write_quoted(p, value));
  return *this;
}

JsonWriter& JsonWriter::int64(std::int64_t value) {
  char* p = before_value(grab(separator_room() + 24));
  commit(std::to_chars(p, p + 24, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::uint64(std::uint64_t value) {
  char* p = before_value(grab(separator_room() + 24));
  commit(std::to_chars(p, p + 24, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::float64(double value) {
  commit(write_float(before_value(grab(separator_room() + 64)), value));
  return *this;
}

// Formats as float, so 0.1f gives 0.1; widened to double first, it would give 0.10000000149011612.
JsonWriter& JsonWriter::float32(float value) {
  commit(write_float(before_value(grab(separator_room() + 64)), value));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  put(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  put("null");
  return *this;
}

// json goes in unescaped but still gets its comma and indent, so it must be one complete JSON
// value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  put(json);
  return *this;
}

void JsonWriter::clear() {
  len_ = 0;
  has_items_.clear();
  after_key_ = false;
}

std::string JsonWriter::take() {
  // Trims the unused room while len_ is still known, as clear sets it to 0. The writer can then
  // start a new text.
  buf_.resize(len_);
  std::string result = std::move(buf_);
  buf_ = std::string();
  clear();
  return result;
}

}  // namespace kestrune
