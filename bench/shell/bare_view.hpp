#pragma once
// Where the bare engine's pages (bench/ui/bare_bench.js) run: a plain WebKitGTK view in a window
// of the app's size, painted without compositing as the app's view is.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "kestrune/shell/shell.hpp"

namespace kestrune::bench {

struct BareView {
  GtkWidget* window;  // destroy it when done
  WebKitWebView* view;
};

// `content` may be null (no script message handlers).
inline BareView open_bare_view(WebKitUserContentManager* content) {
  WebKitWebView* view = content
                            ? WEBKIT_WEB_VIEW(g_object_new(
                                  WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr))
                            : WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const ShellConfig sizes;
  gtk_window_set_default_size(GTK_WINDOW(window), sizes.width, sizes.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  return {window, view};
}

// Loads `script` (bare_bench.js) in a page of its own, followed by `start`, which runs it.
inline void load_bare_page(WebKitWebView* view, const std::string& script,
                           const std::string& start) {
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + script + "\n" +
      start + "</script></body></html>";
  webkit_web_view_load_html(view, page.c_str(), "bench://bare/");
}

}  // namespace kestrune::bench
