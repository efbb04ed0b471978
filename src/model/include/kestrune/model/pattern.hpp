#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrune/model/envelope.hpp"
#include "kestrune/model/json_writer.hpp"

namespace kestrune {

struct PatternAlertMessage {
  std::string symbol;
  std::string pattern_type;
  std::string direction;
  double entry_price = 0;
  std::optional<double> stop_loss;
  std::optional<double> target;
  std::string tier;
  double confidence = 0;
  std::string timestamp;  // held as sent
  std::optional<std::string> timeframe;
  std::optional<std::string> notes;

  bool operator==(const PatternAlertMessage&) const = default;
};

// One text frame of the pattern feed: "Pattern" | "Status" | "Ping".
using PatternServerMessage = std::variant<PatternAlertMessage, FeedStatus, FeedPing>;

// New connection settings for a side-feed consumer. Never serialised: it carries the key.
struct WsReconnectConfig {
  std::string ws_url;
  std::optional<std::string> api_key;

  bool operator==(const WsReconnectConfig&) const = default;
};

// All eleven keys always written, absent optionals as null.
void write_json(JsonWriter& w, const PatternAlertMessage& msg);
std::string to_json(const PatternAlertMessage& msg);
std::expected<PatternAlertMessage, std::string> pattern_alert_from_json(std::string_view json);

void write_json(JsonWriter& w, const PatternServerMessage& msg);
std::string to_json(const PatternServerMessage& msg);
std::expected<PatternServerMessage, std::string> pattern_server_message_from_json(
    std::string_view json);

}  // namespace kestrune
