#include "kestrune/model/format.hpp"

#include <charconv>
#include <cmath>

namespace kestrune {

namespace {

// Fixed notation rounded from the exact binary value, ties to even (as printf does), but
// independent of the process locale.
std::string fixed(double value, int decimals, std::string_view suffix) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  (void)ec;  // |value| < 1e308 needs at most ~310 characters
  std::string out(buf, end);
  out += suffix;
  return out;
}

std::string scaled(std::int64_t value, bool with_billions) {
  const double v = static_cast<double>(value);
  if (with_billions && value >= 1'000'000'000) return fixed(v / 1e9, 1, "B");
  if (value >= 1'000'000) return fixed(v / 1e6, 1, "M");
  if (value >= 1'000) return fixed(v / 1e3, 0, "K");
  return std::to_string(value);
}

}  // namespace

std::string format_float(std::int64_t value) {
  return scaled(value, true);
}

std::string format_volume(std::int64_t value) {
  return scaled(value, false);
}

std::string format_market_cap(double value) {
  if (std::isnan(value)) return "$NaN";
  if (std::isinf(value)) return value > 0 ? "$infB" : "$-inf";
  if (value >= 1e9) return "$" + fixed(value / 1e9, 1, "B");
  if (value >= 1e6) return "$" + fixed(value / 1e6, 0, "M");
  if (value >= 1e3) return "$" + fixed(value / 1e3, 0, "K");
  return "$" + fixed(value, 0, "");
}

}  // namespace kestrune
