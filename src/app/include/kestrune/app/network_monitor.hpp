#pragma once
// Follows the desktop's view of the network (GIO's network monitor) and says when it changed in
// a way a feed connection cares about: Wi-Fi to cable, a VPN coming up. Lives on the thread of
// the GLib main context it was made on (the GTK main thread); `on_change` runs there.
//
// One change of network arrives as a burst of signals (an address, a route, another route), so
// the signals are let settle before anything is decided; a settled burst that left the set of
// local addresses as it was (a route shuffled, a container's bridge) and a network that is gone
// announce nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrune {

// The local addresses that can reach beyond the machine, one "interface address" per line,
// sorted (loopback and IPv6 link-local left out).
std::string local_address_fingerprint();

class NetworkMonitor {
 public:
  struct Options {
    std::chrono::milliseconds settle{500};
    std::function<std::string()> fingerprint = local_address_fingerprint;
  };

  explicit NetworkMonitor(std::function<void()> on_change, Options options);
  explicit NetworkMonitor(std::function<void()> on_change)
      : NetworkMonitor(std::move(on_change), Options{}) {}
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestrune
