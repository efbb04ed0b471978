#include "kestrune/app/desktop_notifier.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>

#include <algorithm>
#include <vector>

#include "kestrune/app/desktop_app.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {

// Shows desktop notifications for alerts while the window is in the background. offer() asks the
// throttle about each alert: it is shown at once, held back for a summary, or dropped silently.
// Held-back alerts arm a single timer, which later sends one notification naming their symbols.
// The timer runs on the GLib main loop and holds a plain pointer to this object, so the
// application and this notifier must outlive their use there.
DesktopNotifier::DesktopNotifier(GApplication* app, std::function<bool()> window_active)
    : app_(app), window_active_(std::move(window_active)) {}

DesktopNotifier::~DesktopNotifier() {
  // A pending timer would otherwise call back into a destroyed object.
  if (summary_timer_ != 0) g_source_remove(summary_timer_);
}

void DesktopNotifier::offer(const TierAAlert& alert) {
  // Checked before the throttle is asked, so alerts that arrive while the window is active do not
  // use up any of its allowance.
  if (window_active_()) {
    return;
  }
  const auto verdict = throttle_.offer(alert.symbol, NotificationThrottle::Clock::now());
  if (verdict != NotificationThrottle::Verdict::show) {
    if (verdict == NotificationThrottle::Verdict::collapsed) arm_summary_timer();
    return;
  }
  const NotificationText text = notification_text(alert);
  GNotification* n = g_notification_new(text.title.c_str());
  g_notification_set_body(n, text.body.c_str());
  g_notification_set_priority(n, G_NOTIFICATION_PRIORITY_HIGH);
  GIcon* icon = g_themed_icon_new(std::string(kAppId).c_str());
  g_notification_set_icon(n, icon);
  g_object_unref(icon);
  // The "app." prefix selects the application's own actions, where DesktopApp registers this one.
  // The symbol travels as the action's string value.
  const std::string action = "app." + std::string(kOpenSymbolAction);
  g_notification_set_default_action_and_target_value(n, action.c_str(),
                                                     g_variant_new_string(alert.symbol.c_str()));
  // A fresh id for each alert keeps notifications side by side. The summary uses a fixed id
  // instead, so a new summary replaces the previous one.
  const std::string id = "tier-a-" + std::to_string(++next_id_);
  g_application_send_notification(app_, id.c_str(), n);
  g_object_unref(n);
  logger("app")->debug("Desktop notification: {}", text.title);
}

void DesktopNotifier::arm_summary_timer() {
  // One timer serves the whole burst; alerts held back later join the same summary.
  if (summary_timer_ != 0) return;
  const auto due = throttle_.summary_due();
  if (!due) return;
  // Rounded up, so 1.2 ms becomes 2 ms; rounding down would wake the timer before the summary is
  // due. A due time already past gives a negative wait, which is raised to 0.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*due - NotificationThrottle::Clock::now());
  summary_timer_ = g_timeout_add(
      static_cast<guint>(std::max<long long>(wait.count(), 0)),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<DesktopNotifier*>(data);
        // Cleared before sending, because send_due_summary() may arm a new timer. Clearing it
        // afterwards would lose the new id, and the destructor could then not remove that timer.
        self->summary_timer_ = 0;
        self->send_due_summary();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopNotifier::send_due_summary() {
  auto summary = throttle_.take_summary(NotificationThrottle::Clock::now());
  if (!summary) {
    arm_summary_timer();  // woke a little early
    return;
  }
  // The user came back to the window meanwhile: the table already shows these alerts.
  if (window_active_()) return;
  const std::string title = summary_title(summary->count);
  GNotification* n = g_notification_new(title.c_str());
  // The symbols that were held back; a long burst names its first few.
  constexpr std::size_t kNamed = 8;
  // With 10 symbols the first 8 are named and "…" follows; with exactly 8 there is no "…". The
  // title still gives the full count.
  std::vector<std::string> named(
      summary->symbols.begin(),
      summary->symbols.begin() + static_cast<long>(std::min(kNamed, summary->symbols.size())));
  if (summary->symbols.size() > kNamed) named.push_back("…");
  g_notification_set_body(n, fmt::format("{}", fmt::join(named, ", ")).c_str());
  GIcon* icon = g_themed_icon_new(std::string(kAppId).c_str());
  g_notification_set_icon(n, icon);
  g_object_unref(icon);
  // No default action: a click activates the application, which brings the window forward.
  g_application_send_notification(app_, "tier-a-summary", n);
  g_object_unref(n);
  logger("app")->debug("Desktop notification: {}", title);
}

}  // namespace kestrune
