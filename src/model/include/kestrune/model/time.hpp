#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with the suffix Z; a fraction only when non-zero, with 3, 6 or 9 digits.
std::string format_rfc3339(UtcTime t);
void append_rfc3339(std::string& out, UtcTime t);
// Writes the same text to `buf` (at least kRfc3339MaxSize bytes) and returns its length.
inline constexpr std::size_t kRfc3339MaxSize = 32;
std::size_t write_rfc3339(char* buf, UtcTime t);

// Any RFC 3339 date-time ("T"/"t"/" " separator, "Z"/"z" or a numeric offset, any number of
// fraction digits, truncated to nanoseconds), converted to UTC.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace kestrune
