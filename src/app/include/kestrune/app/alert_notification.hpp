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

}  // namespace kestrune
