/*
 * Hands a web address to the user's desktop browser: it must first parse as http or https with a
 * host, then GIO's default handler is tried, and xdg-open is started if that fails.
 */
#include "kestrune/shell/url_opener.hpp"

#include <gio/gio.h>
#include <glib.h>

namespace kestrune {

bool is_web_address(std::string_view url) {
  // g_uri_parse needs a terminating null, which a string_view does not promise.
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok =
      scheme != nullptr && host != nullptr && host[0] != '\0' &&
      (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_uri_unref(uri);
  return ok;
}

std::expected<void, std::string> open_in_desktop_browser(const std::string& url) {
  if (!is_web_address(url)) return std::unexpected("refused to open a non-web address");
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string gio_error = error != nullptr ? error->message : "no default URL handler";
  g_clear_error(&error);

  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  // Success means xdg-open started, not that a page opened.
  if (g_spawn_async(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error)) {
    return {};
  }
  g_clear_error(&error);
  // Reports GIO's reason, not the spawn error.
  return std::unexpected(gio_error);
}

}  // namespace kestrune
