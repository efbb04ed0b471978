#pragma once
// Tier-A alerts as desktop notifications (GNotification, so the desktop's own notification
// service shows them), only while the window is in the background, collapsed during bursts.
// Clicking one activates "app.open-symbol" with the alert's symbol.

#include <chrono>
#include <functional>
#include <string_view>

#include "kestrune/app/alert_notification.hpp"
#include "kestrune/app/notification_throttle.hpp"

typedef struct _GApplication GApplication;

namespace kestrune {

// The application action a notification's click activates; its parameter is the symbol.
inline constexpr std::string_view kOpenSymbolAction = "open-symbol";

// GTK thread only. `app` must be registered and outlive the notifier.
class DesktopNotifier {
 public:
  DesktopNotifier(GApplication* app, std::function<bool()> window_active);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void offer(const TierAAlert& alert);

 private:
  void arm_summary_timer();
  void send_due_summary();

  GApplication* app_;
  std::function<bool()> window_active_;
  NotificationThrottle throttle_;
  unsigned summary_timer_ = 0;
  unsigned long next_id_ = 0;
};

}  // namespace kestrune
