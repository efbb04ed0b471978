// "get_feed_health": the header strip's snapshot of the three feeds. Read from atomics and the
// delay estimate's own short lock, so it is answered at once, like "get_version".
#include "kestrune/app/commands.hpp"
#include "kestrune/feed/feed_health.hpp"

namespace kestrune {

void add_feed_health_command(Dispatcher& dispatcher) {
  dispatcher.add_immediate("get_feed_health",
                           [] { return CommandResult(feed_health().to_json(utc_now())); });
}

}  // namespace kestrune
