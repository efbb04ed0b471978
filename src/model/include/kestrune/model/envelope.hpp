#pragma once

#include <string_view>

namespace kestrune {

// Content of a "Status" message on any of the three feeds.
struct FeedStatus {
  bool connected = false;
  bool operator==(const FeedStatus&) const = default;
};

// An application-level "Ping" on any of the three feeds; answered with kTextPong.
struct FeedPing {
  bool operator==(const FeedPing&) const = default;
};

// The only text frame the client sends on a feed.
inline constexpr std::string_view kTextPong = R"({"type":"Pong"})";

}  // namespace kestrune
