#pragma once

// Shared pieces of the strict record readers (private to the model library).

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/model/time.hpp"

namespace kestrune::json {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Error texts. `key` may be empty (a top-level value).
std::string describe(element v);  // e.g. `string "abc"`, `integer `5``, `map`
std::string invalid_type(element v, std::string_view expected, std::string_view key);
std::string invalid_value(std::string_view what, std::string_view expected, std::string_view key);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// Parses text with a per-thread parser; the element lives until that thread's next parse.
std::expected<element, std::string> parse(std::string_view text);

// Value readers. Each returns an empty optional on success, the error text otherwise.
using Err = std::optional<std::string>;
Err read(element v, std::string& out, std::string_view key);
Err read(element v, double& out, std::string_view key);
Err read(element v, float& out, std::string_view key);
Err read(element v, std::int64_t& out, std::string_view key);
Err read(element v, std::int32_t& out, std::string_view key);
Err read(element v, std::uint32_t& out, std::string_view key);
Err read(element v, bool& out, std::string_view key);
Err read(element v, UtcTime& out, std::string_view key);
Err read(element v, std::vector<std::string>& out, std::string_view key);
Err read_char(element v, char32_t& out, std::string_view key);

// Optional fields: JSON null leaves the value absent.
template <typename T>
Err read(element v, std::optional<T>& out, std::string_view key) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto e = read(v, value, key)) return e;
  out = std::move(value);
  return std::nullopt;
}

// Field name lookup for a record; tries the slot after the previous hit first, since our own
// writers emit keys in declared order.
template <std::size_t N>
struct Fields {
  std::array<std::string_view, N> names;

  int find(std::string_view key, int& hint) const {
    if (static_cast<std::size_t>(hint) < N && names[static_cast<std::size_t>(hint)] == key) {
      return hint++;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) {
        hint = static_cast<int>(i) + 1;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

// Reads an object into `record`: `read_field(index, value, record, key)` for each known key, a
// repeated known key refused, then the first missing required key reported.
template <typename T, std::size_t N, typename ReadField>
Err read_record_into(element v, std::string_view what, const Fields<N>& fields,
                     const std::bitset<N>& required, ReadField read_field, T& record) {
  object obj;
  if (v.get(obj) != simdjson::SUCCESS) return invalid_type(v, what, "");
  std::bitset<N> seen;
  int hint = 0;
  for (auto field : obj) {
    const int i = fields.find(field.key, hint);
    if (i < 0) continue;
    if (seen[static_cast<std::size_t>(i)]) return duplicate_field(field.key);
    seen.set(static_cast<std::size_t>(i));
    if (Err err = read_field(i, field.value, record, field.key)) return err;
  }
  const auto absent = required & ~seen;
  if (absent.any()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (absent[i]) return missing_field(fields.names[i]);
    }
  }
  return std::nullopt;
}

template <typename T, std::size_t N, typename ReadField>
std::expected<T, std::string> read_record(element v, std::string_view what, const Fields<N>& fields,
                                          const std::bitset<N>& required, ReadField read_field) {
  std::expected<T, std::string> result{std::in_place};
  if (Err err = read_record_into(v, what, fields, required, read_field, *result)) {
    return std::unexpected(std::move(*err));
  }
  return result;
}

// Bitset of required fields from their indexes.
template <std::size_t N>
inline std::bitset<N> required_fields(std::initializer_list<int> indexes) {
  std::bitset<N> b;
  for (int i : indexes) b.set(static_cast<std::size_t>(i));
  return b;
}

// Adjacently tagged envelope {"type": ..., "data": ...}: keys in either order, other keys
// ignored, a repeated "type" or "data" refused. `data` is absent when the key is missing.
struct Envelope {
  std::string_view type;
  std::optional<element> data;
  std::optional<element> sent_at;  // top-level "sent_at", read only for "Status" and "Ping"
};
std::expected<Envelope, std::string> read_envelope(element v, std::string_view what);
// "unknown variant `X`, expected one of `A`, `B`"
std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> all);

// Reads an array by calling `read_one(element)` for every element.
template <typename T, typename F>
std::expected<std::vector<T>, std::string> read_list(
    element v, std::string_view what, F read_one,
    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  array arr;
  if (v.get(arr) != simdjson::SUCCESS) return std::unexpected(invalid_type(v, what, ""));
  std::vector<T> out;
  out.reserve(std::min(arr.size(), limit));
  for (element item : arr) {
    if (out.size() == limit) break;
    auto one = read_one(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace kestrune::json

namespace kestrune {
struct FeedStatus;
struct AlertRow;
}  // namespace kestrune

namespace kestrune::json {

// Content of a "Status" message: an object with the required boolean `connected`.
std::expected<FeedStatus, std::string> read_status(std::optional<element> data);
// Content of a "Ping" message: absent or null.
Err check_ping(std::optional<element> data);
// Reads a row into `row` (in place, for the envelope readers).
Err read_alert_row_into(element value, AlertRow& row);
// `data` of a variant that carries a record.
std::expected<element, std::string> require_data(std::optional<element> data);

}  // namespace kestrune::json
