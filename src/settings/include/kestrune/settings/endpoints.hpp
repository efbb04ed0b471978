#pragma once

#include <string_view>

namespace kestrune {

// The service's own addresses, used whenever the user has not configured others.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.kestrune.com";
inline constexpr std::string_view kDefaultQuicUrl = "quic://quic.kestrune.com:4433";

// Feed paths under the service's base URL.
inline constexpr std::string_view kAlertsFeedPath = "/api/ws/alerts";
inline constexpr std::string_view kPatternsFeedPath = "/api/ws/patterns";
inline constexpr std::string_view kNewsFeedPath = "/api/ws/news";

}  // namespace kestrune
