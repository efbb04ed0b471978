#pragma once

// The alert cache file: the newest 100 alerts, newest first, kept across restarts.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "kestrune/feed/shared_state.hpp"
#include "kestrune/runtime/net_limits.hpp"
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

// A cache file larger than this is not read at all: well above the largest the writer can make
// (its rows, each from one feed message of at most that size, with room to spare).
inline constexpr std::uint64_t kMaxCacheFileBytes =
    kCachedAlerts * (kWsMessageLimit + kWsMessageLimit / 4);

// The newest `max_alerts` rows of the cache file, oldest first; empty (with a WARN line) when the
// file cannot be read, is not a regular file (links are not followed, FIFOs never waited on), is larger than `max_bytes` or is not an array of alert rows (the file is
// then left as it is). A missing file is no error.
std::vector<AlertRow> load_alert_cache(const std::filesystem::path& cache_path,
                                       std::uint64_t max_alerts,
                                       std::uint64_t max_bytes = kMaxCacheFileBytes);

}  // namespace kestrune
