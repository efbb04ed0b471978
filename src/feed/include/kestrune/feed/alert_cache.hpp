#pragma once

// The alert cache file: the newest 100 alerts, newest first, kept across restarts.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <vector>

#include "kestrune/feed/shared_state.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {

inline constexpr std::chrono::milliseconds kCacheWriteDelay{5000};
inline constexpr std::size_t kCachedAlerts = 100;

// "alert_cache.json" in the settings directory, or the bare relative name without one.
std::filesystem::path alert_cache_path();

// Waits for a wake-up, then `delay`, then writes the cache; on shutdown (taken first when both
// are ready) writes once more and ends.
boost::asio::awaitable<void> start_cache_writer(SharedAlerts alerts,
                                                std::filesystem::path cache_path,
                                                SharedNotify cache_notify,
                                                WatchReceiver<bool> shutdown,
                                                std::chrono::milliseconds delay = kCacheWriteDelay);

// Writes the newest 100 rows of the list, newest first, replacing the file atomically.
// Failures are logged (WARN) and otherwise ignored.
boost::asio::awaitable<void> write_alert_cache(SharedAlerts alerts,
                                               std::filesystem::path cache_path);

// The rows of the cache file, oldest first; empty (with a WARN line) when the file cannot be
// read or is not an array of alert rows. A missing file is no error.
std::vector<AlertRow> load_alert_cache(const std::filesystem::path& cache_path);

}  // namespace kestrune
