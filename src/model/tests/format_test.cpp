/*
 * Pins the rounding and the suffixes of the number formatters through tables of values and
 * expected texts. The suffix is picked from the unrounded value, so a number just below a limit
 * can show 1000 of the smaller unit.
 */
#include "kestrune/model/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune {
namespace {

// Shared by the two integer formatters; market cap takes a double and has its own table.
struct IntCase {
  std::int64_t value;
  const char* text;
};

TEST(FormatTest, FormatFloat) {
  const IntCase cases[] = {
      {0, "0"},
      {999, "999"},
      {-5000, "-5000"},
      {1000, "1K"},
      {1500, "2K"},  // 1.5 ties to even
      {2500, "2K"},
      {3500, "4K"},
      {999'999, "1000K"},  // carries without changing the suffix
      {1'000'000, "1.0M"},
      {1'050'000, "1.1M"},  // 1.05 is stored just above the tie
      {1'234'567, "1.2M"},
      {1'250'000, "1.2M"},
      {999'999'999, "1000.0M"},
      {1'000'000'000, "1.0B"},
      {15'000'000'000, "15.0B"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

TEST(FormatTest, FormatVolumeHasNoBillions) {
  const IntCase cases[] = {
      {999, "999"},
      {3500, "4K"},
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {1'000'000'000, "1000.0M"},
      {2'500'000'000, "2500.0M"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_volume(c.value), c.text) << c.value;
}

// Only billions get a decimal here. Ties go to even, so 0.5 gives $0 and 999.5 gives $1000, still
// without a K. The sign follows the dollar sign.
TEST(FormatTest, FormatMarketCap) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.4, "$0"},       {0.5, "$0"},        {999.5, "$1000"},       {-5, "$-5"},
      {1000, "$1K"},     {340'000, "$340K"}, {12'345'678, "$12M"},   {999'999'999, "$1000M"},
      {2.45e9, "$2.5B"}, {2.5e9, "$2.5B"},   {std::nan(""), "$NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_market_cap(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace kestrune
