#include "kestrune/app/desktop_app.hpp"

#include <gtk/gtk.h>

#include "kestrune/app/alert_notification.hpp"
#include "kestrune/app/desktop_notifier.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {

// Wraps the GTK application object: it keeps the program to a single instance, brings the window
// forward and receives clicks on notifications. register_instance() must run before attach(),
// because the role it finds decides whether the window joins the application. Activations and
// symbol requests arrive as GLib signals with this object as their data and end in present(), the
// latter also in the callback given to attach(). Until a window is attached, and again after it is
// destroyed, present() does nothing.
DesktopApp::DesktopApp()
    : app_(gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS)) {
  g_signal_connect(app_, "activate", G_CALLBACK(&DesktopApp::on_activate), this);
  // The action takes a string, the symbol. The target value attached to a notification must have
  // the same type for the click to reach on_open_symbol.
  GSimpleAction* open =
      g_simple_action_new(std::string(kOpenSymbolAction).c_str(), G_VARIANT_TYPE_STRING);
  g_signal_connect(open, "activate", G_CALLBACK(&DesktopApp::on_open_symbol), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(open));
  // The action map holds its own reference, so ours is dropped.
  g_object_unref(open);
}

DesktopApp::~DesktopApp() {
  // Other holders may keep the GTK object alive after our reference is gone, so its handlers that
  // carry this pointer are removed first.
  g_signal_handlers_disconnect_by_data(app_, this);
  g_object_unref(app_);
}

// Finds which of three roles this process has. A failed registration or a missing session bus
// gives standalone, an already running instance gives handed_over, and otherwise this process is
// primary.
DesktopApp::Role DesktopApp::register_instance() {
  auto log = logger("app");
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    log->warn("Could not register the application ({}): running without single instance",
              error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return role_ = Role::standalone;
  }
  // A remote application means another process owns the name; activating it runs on_activate over
  // there, not here.
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    g_application_activate(G_APPLICATION(app_));
    // The request is queued on the bus connection; send it before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    log->info("kestrune Monitor is already running: its window was asked to come forward");
    return role_ = Role::handed_over;
  }
  // Registration also succeeds without a session bus, so success alone does not prove that this is
  // the single instance.
  if (g_application_get_dbus_connection(G_APPLICATION(app_)) == nullptr) {
    log->warn("No session bus: running without single instance and desktop notifications");
    return role_ = Role::standalone;
  }
  return role_ = Role::primary;
}

void DesktopApp::attach(GtkWindow* window, std::function<void(std::string)> open_symbol) {
  window_ = window;
  open_symbol_ = std::move(open_symbol);
  // GTK accepts windows only for a registered application, and in the standalone role registration
  // may have failed.
  if (role_ == Role::primary) gtk_application_add_window(app_, window);
  // Notifications go out only while the window is in the background; the log tells which it is.
  g_signal_connect(window, "notify::is-active",
                   G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                     logger("app")->debug(gtk_window_is_active(w) ? "Window is active"
                                                                  : "Window is in the background");
                   }),
                   nullptr);
  // The window is borrowed, not owned. Clearing the pointer when it is destroyed keeps present()
  // from using a freed widget.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<DesktopApp*>(data)->window_ = nullptr;
                   }),
                   this);
}

GApplication* DesktopApp::application() const {
  return G_APPLICATION(app_);
}

void DesktopApp::present(const char* why) {
  if (window_ == nullptr) return;
  logger("app")->info("Bringing the window forward: {}", why);
  gtk_window_present(window_);
}

void DesktopApp::on_activate(GApplication*, void* self) {
  // Another start of the program, or a click on a notification without an action of its own.
  static_cast<DesktopApp*>(self)->present("the application was activated");
}

// The untyped parameters stand for the action, its value and the user data that GLib passes to an
// "activate" handler.
void DesktopApp::on_open_symbol(void*, void* parameter, void* self) {
  auto* me = static_cast<DesktopApp*>(self);
  auto* value = static_cast<GVariant*>(parameter);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return;
  std::string symbol = g_variant_get_string(value, nullptr);
  // Actions of a GApplication can be triggered over the session bus, so the text need not come
  // from one of our own notifications. The log gets only its length, not its content.
  if (!is_symbol_shaped(symbol)) {
    logger("app")->warn("Ignored a request to open a symbol that is not one ({} bytes)",
                        symbol.size());
    return;
  }
  me->present("a notification was clicked");
  // The callback is empty until attach() has run, and calling an empty std::function would throw.
  if (me->open_symbol_) me->open_symbol_(std::move(symbol));
}

}  // namespace kestrune
