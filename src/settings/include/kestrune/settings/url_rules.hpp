#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// WebSocket URL of a feed: http(s):// becomes ws(s)://, trailing slashes go, then the path.
std::string derive_ws_url(std::string_view base_url, std::string_view path);

// The URL a feed connects to: the key appended as the `api_key` query parameter when present
// and not empty. The key is percent-encoded, so whatever it holds it stays one query value.
// The result carries the secret: never log it.
std::string build_ws_url_with_auth(std::string_view url, const std::optional<std::string>& api_key);

}  // namespace kestrune
