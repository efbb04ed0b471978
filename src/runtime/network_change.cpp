#include "kestrune/runtime/network_change.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "kestrune/runtime/notify.hpp"

namespace kestrune {

void NetworkChanges::announce(std::optional<boost::asio::ip::address> local) {
  // Two threads announcing at once still count two changes.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  tx_.send(NetworkChange{tx_.get().count + 1, local});
}

NetworkChanges& network_changes() {
  static NetworkChanges changes;
  return changes;
}

boost::asio::awaitable<void> until_network_change(WatchReceiver<NetworkChange>& changes,
                                                  std::uint64_t seen) {
  // The loop ends by its condition (no co_return inside it): g++ 12 miscompiles that form.
  bool alive = true;
  while (alive && changes.get().count == seen) alive = co_await changes.changed();
  if (!alive) {
    // The announcer is gone, so no change can come: wait until cancelled.
    auto ex = co_await boost::asio::this_coro::executor;
    Notify never(ex);
    co_await never.notified();
  }
}

}  // namespace kestrune
