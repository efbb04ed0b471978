/*
 * Turns an alert's symbol, kind and price into one line for the voice, or into nothing when one of
 * the three fails its check. The words for the kind come from a fixed table, so the input selects
 * them but never supplies them.
 */
#include "kestrune/speech/spoken_line.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <utility>

namespace kestrune {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kKinds = {{
    {"hod_break", "high of day break"},
    {"lod_break", "low of day break"},
    {"volume_acceleration", "volume acceleration"},
    {"top_reversal", "top reversal"},
    {"bottom_reversal", "bottom reversal"},
    {"squeeze", "squeeze"},
    {"micro_squeeze", "micro squeeze"},
    {"open_momentum", "opening momentum"},
    {"fade_entry", "fade entry"},
    {"hod_reversal", "high of day reversal"},
    {"lod_bounce", "low of day bounce"},
}};

bool symbol_shaped(std::string_view s) {
  if (s.empty() || s.size() > 12) return false;
  // Read as unsigned char because isalnum is undefined for the negative values that bytes above
  // 127 give where char is signed.
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> spoken_kind(std::string_view alert_type) {
  for (const auto& [name, words] : kKinds) {
    if (name == alert_type) return words;
  }
  return std::nullopt;
}

std::optional<std::string> spoken_line(std::string_view symbol, std::string_view alert_type,
                                       double price) {
  const auto kind = spoken_kind(alert_type);
  // NaN needs the isfinite test, since NaN < 0 is false and would pass the range check.
  if (!symbol_shaped(symbol) || !kind || !std::isfinite(price) || price < 0) return std::nullopt;
  std::string upper(symbol);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Prices under a dollar keep four places, as the table shows them.
  return fmt::format("{}, {}, {:.{}f}", upper, *kind, price, price < 1 ? 4 : 2);
}

}  // namespace kestrune
