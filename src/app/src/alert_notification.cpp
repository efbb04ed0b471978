#include "kestrune/app/alert_notification.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>

namespace kestrune {

std::optional<TierAAlert> tier_a_alert(std::string_view new_alert_json) {
  // Most alerts are not tier A: skip those without parsing. The row is written compactly, and a
  // quote inside a text is escaped, so this key and value appear only as the tier itself.
  if (new_alert_json.find(R"("tier":"A")") == std::string_view::npos) return std::nullopt;
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element row;
  if (parser.parse(new_alert_json.data(), new_alert_json.size()).get(row)) return std::nullopt;
  std::string_view tier;
  if (row["tier"].get_string().get(tier) || tier != "A") return std::nullopt;
  // Alerts recovered after a dropped connection are past their moment: no call for attention.
  bool recovered = false;
  if (!row["recovered"].get_bool().get(recovered) && recovered) return std::nullopt;
  // A repeat within the user's cooldown: its first alert was the call for attention.
  bool repeat = false;
  if (!row["cooldown_repeat"].get_bool().get(repeat) && repeat) return std::nullopt;
  std::string_view symbol, type, details;
  double price = 0;
  if (row["symbol"].get_string().get(symbol) || symbol.empty() ||
      row["alert_type_display"].get_string().get(type) || row["price"].get_double().get(price) ||
      row["details"].get_string().get(details)) {
    return std::nullopt;
  }
  return TierAAlert{std::string(symbol), std::string(type), price, std::string(details)};
}

std::string notification_body(std::string_view details) {
  // Cut at a character's first byte, so a multi-byte character is never split.
  bool cut = false;
  if (details.size() > kNotificationBodyMax) {
    std::size_t end = kNotificationBodyMax;
    while (end > 0 && (static_cast<unsigned char>(details[end]) & 0xC0) == 0x80) --end;
    details = details.substr(0, end);
    cut = true;
  }
  // Notification servers that support body markup would read the service's text as markup.
  std::string out;
  out.reserve(details.size() + 8);
  for (const char c : details) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  if (cut) out += "…";
  return out;
}

NotificationText notification_text(const TierAAlert& alert) {
  // Penny stocks need their sub-cent digits; everything else reads as a plain price.
  const int decimals = std::abs(alert.price) < 1.0 ? 4 : 2;
  return {fmt::format("{} {} ${:.{}f}", alert.symbol, alert.type, alert.price, decimals),
          notification_body(alert.details)};
}

bool is_symbol_shaped(std::string_view text) {
  if (text.empty() || text.size() > kSymbolMaxLength) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-';
  });
}

}  // namespace kestrune
