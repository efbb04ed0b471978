#include "kestrune/app/network_monitor.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Runs the default main context for a while, as the GTK main loop would.
void run_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

void signal_change(bool available) {
  g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed",
                        available ? TRUE : FALSE);
}

// Each burst: the signals, then the addresses the machine has once it settled.
struct Burst {
  std::vector<bool> signals;  // `available` of each signal
  std::string addresses;
};

struct Case {
  const char* what;
  std::vector<Burst> bursts;
  int announced;
};

TEST(NetworkMonitor, AnnouncesOneChangePerSettledBurstThatMovedTheAddresses) {
  const std::vector<Case> cases = {
      {"Wi-Fi to cable: one burst of signals", {{{true, true, true, true}, "eth0 10.0.0.5\n"}}, 1},
      {"routes shuffled, same addresses", {{{true, true}, "wlan0 192.168.1.20\n"}}, 0},
      {"network gone", {{{false}, ""}}, 0},
      {"gone, then a VPN up", {{{false}, ""}, {{true}, "tun0 10.8.0.2\nwlan0 192.168.1.20\n"}}, 1},
      {"two moves", {{{true}, "eth0 10.0.0.5\n"}, {{true}, "wlan0 192.168.1.20\n"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string addresses = "wlan0 192.168.1.20\n";
    int announced = 0;
    NetworkMonitor monitor([&] { ++announced; },
                           {.settle = 20ms, .fingerprint = [&] { return addresses; }});
    for (const Burst& burst : c.bursts) {
      for (bool available : burst.signals) {
        signal_change(available);
        run_for(2ms);
      }
      addresses = burst.addresses;
      run_for(200ms);
    }
    EXPECT_EQ(announced, c.announced);
  }
}

// The default fingerprint leaves out what every machine has and what never reaches beyond it.
TEST(NetworkMonitor, FingerprintLeavesOutLoopbackAndLinkLocal) {
  const std::string fp = local_address_fingerprint();
  EXPECT_EQ(fp.find("127.0.0.1"), std::string::npos) << fp;
  EXPECT_EQ(fp.find(" ::1\n"), std::string::npos) << fp;
  EXPECT_EQ(fp.find(" fe80:"), std::string::npos) << fp;
}

}  // namespace
}  // namespace kestrune
