#pragma once
// The program as a desktop application (GtkApplication): one instance per session, so another
// start brings the running window forward, and the actions its notifications activate.

#include <functional>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;
typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace kestrune {

// The one application id: GTK application, .desktop file, icon, metainfo and notifications.
inline constexpr std::string_view kAppId = "com.kestrune.Monitor";

class DesktopApp {
 public:
  enum class Role {
    primary,      // this process owns the id; later starts are handed to it
    handed_over,  // another instance runs and was asked to come forward: exit now
    standalone,   // no session bus: runs on its own, without single instance or notifications
  };

  DesktopApp();
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Registers with the session bus (GTK thread, after gtk_init). Logs what happened.
  Role register_instance();

  // From now on another start presents `window`, and "app.open-symbol" presents it and hands the
  // symbol to `open_symbol`. The window must outlive this object or be destroyed first.
  void attach(GtkWindow* window, std::function<void(std::string)> open_symbol);

  GApplication* application() const;
  bool can_notify() const { return role_ == Role::primary; }

 private:
  static void on_activate(GApplication* app, void* self);
  static void on_open_symbol(void* action, void* parameter, void* self);
  void present(const char* why);

  GtkApplication* app_;
  Role role_ = Role::standalone;
  GtkWindow* window_ = nullptr;
  std::function<void(std::string)> open_symbol_;
};

}  // namespace kestrune
