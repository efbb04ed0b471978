#pragma once
// What a desktop notification says about one tier-A alert.

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

struct TierAAlert {
  std::string symbol;
  std::string type;  // display name of the kind
  double price = 0;
  std::string details;
};

// The alert in a "new-alert" payload when it is tier A; nothing otherwise or when unreadable.
std::optional<TierAAlert> tier_a_alert(std::string_view new_alert_json);

struct NotificationText {
  std::string title;
  std::string body;
};
NotificationText notification_text(const TierAAlert& alert);

// The body: the alert's details cut to `kNotificationBodyMax` bytes (at a character boundary,
// "…" added) with the characters that body markup gives meaning to escaped as entities.
inline constexpr std::size_t kNotificationBodyMax = 200;
std::string notification_body(std::string_view details);

// Whether a notification action's target looks like a symbol (letters, digits, "." and "-", 1 to
// 12 characters). The action is reachable by any local process on the session bus, so anything
// else is refused before it reaches the page.
inline constexpr std::size_t kSymbolMaxLength = 12;
bool is_symbol_shaped(std::string_view text);

}  // namespace kestrune
