#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// Compact share count: 1.2B, 3.4M, 560K, or the plain integer below 1,000.
std::string format_float(std::int64_t value);
// As format_float without the billions step (2,500,000,000 gives 2500.0M).
std::string format_volume(std::int64_t value);
// Dollar amount: $2.5B, $12M, $340K, $999 (NaN gives $NaN).
std::string format_market_cap(double value);

}  // namespace kestrune
