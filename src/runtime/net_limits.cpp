/*
 * Sets a socket's TCP options for low delay and for noticing a dead peer.
 */
#include "kestrune/runtime/net_limits.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kestrune {

bool tune_feed_socket(int fd) {
  const int on = 1, idle = 30, interval = 10;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The chain stops at the first refusal; a TCP_NODELAY failure does not count.
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

}  // namespace kestrune
