#pragma once
// The per-symbol cooldown: one ticker must not ring ten times a minute. An alert that is heard
// (no repeat) opens a cooldown of its symbol and kind for `window`; further live alerts of that
// symbol and kind before it ends are repeats: listed, but without tone, speech, desktop
// notification or flash. The window runs from the first alert, not the last, so a name that
// keeps firing is heard again once per window. Everything downstream reads the row's mark, so
// this is the only place the rule lives.

#include <chrono>

#include "kestrune/feed/shared_state.hpp"

namespace kestrune {

// Whether `row` (live, stamped with `received_at`) repeats a heard alert held in `recent`
// (arrival order, oldest first). A zero window turns the cooldown off.
bool is_cooldown_repeat(const AlertList& recent, const AlertRow& row, std::chrono::seconds window);

}  // namespace kestrune
