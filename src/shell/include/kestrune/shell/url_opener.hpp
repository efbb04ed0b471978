#pragma once
// Handing outside addresses to the desktop's browser.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune {

// True for a well-formed absolute http:// or https:// address with a host.
bool is_web_address(std::string_view url);

// Opens an http/https address with the desktop's default handler (GIO), falling back to
// `xdg-open` started directly (no shell; the address is one argument that cannot be an option
// because it starts with the scheme). Anything else is refused.
std::expected<void, std::string> open_in_desktop_browser(const std::string& url);

// What the shell calls to open an outside address; tests swap in a recorder.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string&)>;

}  // namespace kestrune
