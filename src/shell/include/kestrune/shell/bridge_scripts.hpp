#pragma once
// The two halves of the page bridge, injected at document start into the top frame only.

#include <string_view>

namespace kestrune {

// Name of the script world that alone can reach the core's message handlers. The page's own
// world (and every other frame) never sees them; the page talks to this world through DOM events
// on its top document, which a frame of another origin cannot reach.
inline constexpr std::string_view kBridgeWorld = "kestrune-bridge";
inline constexpr std::string_view kInvokeHandler = "kestrune";
inline constexpr std::string_view kConsoleHandler = "kestrune_console";
// The page asks here for its next batch of events; the answer waits until there is one.
inline constexpr std::string_view kEventsHandler = "kestrune_events";

// Runs in the page's world: installs window.__KESTRUNE__ {invoke, listen} and forwards the
// console to the core log.
std::string_view page_bridge_script();

// Runs in the bridge world: relays calls to the core and defines __kestruneDeliver(batchJson),
// which the shell calls with a JSON array of [event, payload] pairs.
std::string_view world_bridge_script();

}  // namespace kestrune
