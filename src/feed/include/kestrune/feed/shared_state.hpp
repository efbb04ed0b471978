#pragma once

// Handles to the shared members the alert feed works on (held together in AppState).

#include <deque>
#include <memory>

#include "kestrune/model/alert_row.hpp"
#include "kestrune/runtime/async_lock.hpp"
#include "kestrune/runtime/notify.hpp"
#include "kestrune/settings/runtime_settings.hpp"

namespace kestrune {

// Accepted alerts, oldest first.
using AlertList = std::deque<AlertRow>;
using SharedAlerts = std::shared_ptr<AsyncMutex<AlertList>>;
using SharedSettings = std::shared_ptr<AsyncRwLock<RuntimeSettings>>;
// A feed's connection flag.
using SharedFlag = std::shared_ptr<AsyncMutex<bool>>;
// The cache writer's wake-up (at most one stored).
using SharedNotify = std::shared_ptr<Notify>;

}  // namespace kestrune
