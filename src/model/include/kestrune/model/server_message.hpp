#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kestrune/model/alert_row.hpp"
#include "kestrune/model/envelope.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/model/news_context.hpp"

namespace kestrune {

// One message of the alert feed: {"type": "Alert"|"NewsContext"|"Status"|"Ping", "data": ...}.
// Keys in either order, other keys ignored, a repeated "type" or "data" refused.
using ServerMessage = std::variant<AlertRow, NewsContext, FeedStatus, FeedPing>;

std::expected<ServerMessage, std::string> server_message_from_json(std::string_view json);
// Ping is written without "data".
void write_json(JsonWriter& w, const ServerMessage& msg);
std::string to_json(const ServerMessage& msg);

// Item an alert consumer hands to the supervisor.
struct AlertConnected {
  bool operator==(const AlertConnected&) const = default;
};
struct AlertDisconnected {
  bool operator==(const AlertDisconnected&) const = default;
};
using AlertEvent = std::variant<AlertRow, NewsContext, AlertConnected, AlertDisconnected>;

}  // namespace kestrune
