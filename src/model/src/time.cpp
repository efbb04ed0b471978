/*
 * Formats UTC instants as RFC 3339 text and parses such text back to nanosecond precision. Writing
 * splits the instant into a calendar day and the time within it. Parsing moves left to right
 * through date, time, fraction and offset, stopping at the first fault, and range-checks the
 * seconds before scaling them to nanoseconds.
 */
#include "kestrune/model/time.hpp"

#include <cstdint>
#include <limits>

namespace kestrune {

namespace {

using namespace std::chrono;

// Fills from the right, so short values get leading zeros: 7 with width 2 gives "07". The value
// must not be negative, and digits beyond the width are lost.
char* put_digits(char* p, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// Reads exactly `n` digits at `pos`; -1 when any is not a digit or the text is too short.
int read_digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::unexpected<std::string> bad(std::string_view why) {
  return std::unexpected(std::string("invalid RFC 3339 date-time: ") + std::string(why));
}

}  // namespace

std::size_t write_rfc3339(char* buf, UtcTime t) {
  // floor goes to the earlier day even before 1970, which keeps in_day non-negative. One second
  // before the epoch becomes 1969-12-31 with 23:59:59 in the day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;  // [0, 24h)
  const auto secs = duration_cast<seconds>(in_day);
  const std::int64_t nanos = (in_day - secs).count();
  const std::int64_t s = secs.count();

  char* p = put_digits(buf, static_cast<int>(ymd.year()), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, s / 3600, 2);
  *p++ = ':';
  p = put_digits(p, s / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, s % 60, 2);
  // Uses the shortest of 0, 3, 6 or 9 fraction digits that loses nothing: 120'000'000 gives ".120"
  // and 123'456'000 gives ".123456".
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      p = put_digits(p, nanos / 1'000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  *p++ = 'Z';
  return static_cast<std::size_t>(p - buf);
}

void append_rfc3339(std::string& out, UtcTime t) {
  char buf[kRfc3339MaxSize];
  out.append(buf, write_rfc3339(buf, t));
}

std::string format_rfc3339(UtcTime t) {
  char buf[kRfc3339MaxSize];
  return std::string(buf, write_rfc3339(buf, t));
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD
  const int y = read_digits(s, 0, 4);
  const int mo = read_digits(s, 5, 2);
  const int d = read_digits(s, 8, 2);
  // The digit checks come first: a good read at position 8 proves there are ten characters, so
  // s[4] and s[7] are in bounds.
  if (y < 0 || mo < 0 || d < 0 || s.size() < 10 || s[4] != '-' || s[7] != '-') {
    return bad("expected a date YYYY-MM-DD");
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Catches what digit checks cannot, such as month 13 or 30 February.
  if (!ymd.ok()) return bad("date out of range");
  // T HH:MM:SS
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return bad("expected 'T' after the date");
  }
  const int hh = read_digits(s, 11, 2);
  const int mm = read_digits(s, 14, 2);
  const int ss = read_digits(s, 17, 2);
  if (hh < 0 || mm < 0 || ss < 0 || s[13] != ':' || s[16] != ':') {
    return bad("expected a time HH:MM:SS");
  }
  // Second 60 is let through for leap seconds. The sum below rolls it over, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (hh > 23 || mm > 59 || ss > 60) return bad("time out of range");
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Weight of the first fraction digit in nanoseconds: ".12" adds 100'000'000 and then 2 *
    // 10'000'000, giving 120'000'000.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds are dropped (scale 0)
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("expected digits after '.'");
  }
  if (pos >= s.size()) return bad("missing UTC offset");
  std::int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int oh = read_digits(s, pos + 1, 2);
    const int om = read_digits(s, pos + 4, 2);
    // om is tested before s[pos + 3] is read, since a good read at pos + 4 proves that index
    // exists.
    if (oh < 0 || om < 0 || s[pos + 3] != ':') return bad("expected an offset +HH:MM");
    if (oh > 23 || om > 59) return bad("offset out of range");
    // Later subtracted from the local time: 10:00+02:00 gives 7200 and so 08:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("expected 'Z' or an offset");
  }
  if (pos != s.size()) return bad("trailing characters");

  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t total_s = day_count * 86400 + hh * 3600 + mm * 60 + ss - offset_s;
  // Nanosecond instants in 64 bits span about 1677-09-21 to 2262-04-11.
  constexpr std::int64_t kMaxS = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is one second inside the 64-bit range, so multiplying by 1'000'000'000 and adding up
  // to 999'999'999 nanoseconds cannot overflow.
  if (total_s < -kMaxS || total_s > kMaxS) return bad("out of the supported range");
  return UtcTime{nanoseconds{total_s * 1'000'000'000 + nanos}};
}

}  // namespace kestrune
