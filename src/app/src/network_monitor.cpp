/*
 * Calls back when the machine's usable addresses have really changed. Each "network-changed"
 * signal from GIO restarts a one-shot timer; when it runs out, a fresh fingerprint of the
 * addresses is compared with the one last kept, and only a difference reaches the callback. The
 * signal handler and the timer both hold a bare pointer to the same state, so the destructor
 * detaches both before the state goes.
 */
#include "kestrune/app/network_monitor.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

namespace kestrune {

std::string local_address_fingerprint() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::string> lines;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(a6)) continue;  // every interface has one; no route beyond
      inet_ntop(AF_INET6, a6, text, sizeof text);
    } else {
      continue;
    }
    lines.push_back(std::string(i->ifa_name) + " " + text);
  }
  freeifaddrs(list);
  // Sorted so that a different listing order from getifaddrs does not make an unchanged network
  // look new.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct NetworkMonitor::State {
  std::function<void()> on_change;
  Options options;
  GNetworkMonitor* monitor = nullptr;  // the process's default one, not ours to free
  gulong handler = 0;
  guint settle_source = 0;
  std::string last;  // the fingerprint of the network last seen

  static void changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* self = static_cast<State*>(data);
    // A network that is gone is nothing to move to; its return is the change that counts.
    if (!available) return;
    // With a settle time of 500 ms, signals at 0 and 300 ms give one check, at 800 ms.
    if (self->settle_source != 0) g_source_remove(self->settle_source);
    self->settle_source =
        g_timeout_add(static_cast<guint>(self->options.settle.count()), &State::settled, self);
  }

  static gboolean settled(gpointer data) {
    auto* self = static_cast<State*>(data);
    // Cleared first, because returning G_SOURCE_REMOVE destroys this source and its id must not be
    // removed again later.
    self->settle_source = 0;
    std::string now = self->options.fingerprint();
    if (now != self->last) {
      self->last = std::move(now);
      self->on_change();
    }
    return G_SOURCE_REMOVE;
  }
};

NetworkMonitor::NetworkMonitor(std::function<void()> on_change, Options options)
    : state_(std::make_unique<State>()) {
  state_->on_change = std::move(on_change);
  state_->options = std::move(options);
  // The baseline is taken before the signal is connected, so the first signal has something to be
  // compared with.
  state_->last = state_->options.fingerprint();
  state_->monitor = g_network_monitor_get_default();
  state_->handler = g_signal_connect(state_->monitor, "network-changed",
                                     G_CALLBACK(&State::changed), state_.get());
}

NetworkMonitor::~NetworkMonitor() {
  if (state_->handler != 0) g_signal_handler_disconnect(state_->monitor, state_->handler);
  if (state_->settle_source != 0) g_source_remove(state_->settle_source);
}

}  // namespace kestrune
