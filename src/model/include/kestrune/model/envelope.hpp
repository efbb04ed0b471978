#pragma once

#include <optional>
#include <string_view>

#include "kestrune/model/time.hpp"

namespace kestrune {

// Content of a "Status" message on any of the three feeds.
struct FeedStatus {
  bool connected = false;
  // When the service sent it: the optional top-level key "sent_at" (RFC 3339); absent or
  // unreadable gives none. The client's clock-skew estimate uses it.
  std::optional<UtcTime> sent_at;
  bool operator==(const FeedStatus&) const = default;
};

// An application-level "Ping" on any of the three feeds; answered with kTextPong.
struct FeedPing {
  std::optional<UtcTime> sent_at;  // as for FeedStatus
  bool operator==(const FeedPing&) const = default;
};

// The only text frame the client sends on a feed.
inline constexpr std::string_view kTextPong = R"({"type":"Pong"})";

}  // namespace kestrune
