#pragma once
// The windows of the one core: opens and closes the windows beside the main one, keeps the
// layout (kinds, sizes, positions, link colours, the page's state per window) and saves it,
// routes a symbol chosen in one window to the windows linked with it, and answers the page's
// window commands. Lives on the GTK thread; its commands hand their work to it.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/windows/layout.hpp"

typedef struct _GtkWindow GtkWindow;

namespace kestrune {

class Dispatcher;
class Shell;

class WindowManager : public std::enable_shared_from_this<WindowManager> {
 public:
  // `path` none: the layout is kept for this run only. Writes run on `io`.
  WindowManager(Shell& shell, std::optional<std::filesystem::path> path,
                boost::asio::any_io_executor io);

  // GTK thread, once the main window is up: gives it its saved size and place, and opens the
  // other saved windows on the next main-loop turn.
  void restore(Layout saved);
  // GTK thread: a window other than "main" has closed.
  void window_closed(const std::string& label);
  // GTK thread, at quit while every window is still open: writes the layout before returning.
  void save_now();

  // "get_window", "open_window", "save_window_page", "set_window_link", "link_symbol",
  // "reset_layout", "close_window_by_label", "quit_app".
  void add_commands(Dispatcher& dispatcher);

 private:
  std::expected<std::string, std::string> open(WindowEntry entry);
  std::string windows_json() const;
  std::string window_json(const WindowEntry& entry) const;
  void announce();
  // The layout with each open window's current size and (on X11) place.
  Layout snapshot() const;
  void save_soon();
  void write(std::uint64_t seq, const std::string& text);
  // A window moved or resized: the layout is saved a moment after the last change, so a crash
  // does not lose where the windows were.
  void watch_geometry(GtkWindow* window);
  void geometry_changed();

  Shell& shell_;
  std::optional<std::filesystem::path> path_;
  boost::asio::any_io_executor io_;
  Layout layout_ = Layout::single();  // GTK thread only
  std::uint64_t next_seq_ = 0;        // GTK thread only
  std::mutex write_mutex_;            // one writer at a time, the newest text wins
  std::uint64_t written_seq_ = 0;
  unsigned geometry_timer_ = 0;  // GTK thread only: the pending save's main-loop source
};

}  // namespace kestrune
