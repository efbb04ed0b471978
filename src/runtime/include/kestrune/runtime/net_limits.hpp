#pragma once

// Limits and socket settings shared by the three feeds' WebSocket connections.

#include <chrono>
#include <cstddef>

namespace kestrune {

// Connecting, the TLS handshake and the WebSocket upgrade together. A server that accepts TCP
// and never answers must not hold a feed in "connecting" for good.
inline constexpr std::chrono::milliseconds kWsOpenLimit{10000};

// The largest WebSocket message a feed takes; a larger one ends the connection.
inline constexpr std::size_t kWsMessageLimit = 1024 * 1024;

// TCP_NODELAY, and keep-alive probes after 30 s idle, then every 10 s (the count is the
// system's), so a half-open connection after suspend or a network change is noticed. True when
// keep-alive is on.
bool tune_feed_socket(int fd);

}  // namespace kestrune
