#pragma once
// The short line said for one alert: "AAPL, high of day break, 12.34".

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The kind in words ("hod_break" → "high of day break"); nothing for an unknown kind.
std::optional<std::string_view> spoken_kind(std::string_view alert_type);

// Nothing when the symbol is not symbol-shaped (1 to 12 letters, digits, "." or "-"), the kind
// unknown or the price not a finite number ≥ 0: the page's text never reaches the voice as it is.
std::optional<std::string> spoken_line(std::string_view symbol, std::string_view alert_type,
                                       double price);

}  // namespace kestrune
