#pragma once

// The desktop's network changes (Wi-Fi to cable, a VPN coming up), announced by whatever watches
// the network and followed by the feeds: a connection made on the old network may be dead
// without either end knowing until its keep-alives time out. Announcing is safe from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>

#include "kestrune/runtime/watch.hpp"

namespace kestrune {

struct NetworkChange {
  // Changes announced since start; a feed compares it with the count it last acted on.
  std::uint64_t count = 0;
  // The local address to use from now on; none: whichever the system's routes choose.
  std::optional<boost::asio::ip::address> local;
};

class NetworkChanges {
 public:
  NetworkChanges() : tx_(NetworkChange{}) {}
  void announce(std::optional<boost::asio::ip::address> local = std::nullopt);
  WatchReceiver<NetworkChange> subscribe() const { return tx_.subscribe(); }

 private:
  WatchSender<NetworkChange> tx_;
};

// The process's one announcer.
NetworkChanges& network_changes();

// Completes once a change later than `seen` has been announced. Meant to be raced with `||`.
boost::asio::awaitable<void> until_network_change(WatchReceiver<NetworkChange>& changes,
                                                  std::uint64_t seen);

}  // namespace kestrune
