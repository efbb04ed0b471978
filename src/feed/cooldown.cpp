#include "kestrune/feed/cooldown.hpp"

namespace kestrune {

bool is_cooldown_repeat(const AlertList& recent, const AlertRow& row, std::chrono::seconds window) {
  if (window.count() <= 0 || !row.received_at) return false;
  const UtcTime now = *row.received_at;
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    // Recovered rows sit where their time puts them and never rang: they neither open a
    // cooldown nor end the walk.
    if (it->recovered || !it->received_at) continue;
    // Live rows are in arrival order: the first one older than the window ends the walk.
    if (now - *it->received_at >= window) return false;
    if (!it->cooldown_repeat && it->alert_type == row.alert_type && it->symbol == row.symbol) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrune
