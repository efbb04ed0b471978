#pragma once
// Price arithmetic the market model and its messages share. Private to sim/src.

#include <cmath>

namespace kestrune::sim {

inline double round_to(double v, double step) {
  return std::round(v / step) * step;
}

// Prices tick in cents above a dollar and in hundredths of a cent below.
inline double tick_round(double p) {
  return p >= 1.0 ? round_to(p, 0.01) : round_to(p, 0.0001);
}

}  // namespace kestrune::sim
