#pragma once
// The window shell: GTK windows each holding a WebKitGTK view that shows the page from the
// compiled-in assets, the bridge between page and core, and the window operations. The first
// window ("main") lives as long as the shell; more windows open beside it as views related to
// the first (they share its web process) and close on their own.
//
// Threading: construct, run and call the window operations on the GTK main thread. `emit`,
// `post` and `Responder` may be used from any thread; they hand their work to the main loop.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune/shell/assets.hpp"
#include "kestrune/shell/bench_knobs.hpp"
#include "kestrune/shell/url_opener.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrune {

// When the page's process ends (a crash, out of memory), the page is loaded again, up to this
// many times within the window; past that the window says so instead.
inline constexpr std::size_t kPageRestartLimit = 3;
inline constexpr std::chrono::minutes kPageRestartWindow{10};

namespace detail {
struct ShellCore;
struct ReplySlot;
}  // namespace detail

// One call from the page: the command name, its argument object as JSON text and the label of
// the window it came from.
struct CommandCall {
  std::string command;
  std::string args_json;
  std::string window = "main";
};

inline constexpr std::string_view kMainWindow = "main";

// A window beside the main one.
struct WindowOptions {
  std::string label;  // unique among the open windows
  std::string title;
  // Appended to the start page's address, e.g. "?window=w2&kind=alerts"; it must be encoded.
  std::string query;
  int width = 900;
  int height = 600;
  int min_width = 400;
  int min_height = 300;
  // Where the desktop allows it (X11): the top-left corner. Wayland places windows itself.
  std::optional<std::pair<int, int>> position;
};

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

// Answers one page call, once, from any thread. Dropping it unanswered rejects the call.
class Responder {
 public:
  explicit Responder(std::shared_ptr<detail::ReplySlot> slot);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // `result_json` is one JSON value ("null" for nothing).
  void resolve(std::string result_json);
  void reject(std::string error_text);

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

class Shell;

struct ShellConfig {
  std::string label = "main";
  std::string title = "kestrune Monitor";
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 400;
  // Where the page comes from and which page opens first.
  AssetBundle assets;
  std::string start_page = "index.html";
  // Runs on the main thread for every page call; hand the work off, answer via the Responder.
  std::function<void(Shell&, CommandCall, Responder)> on_command;
  // Runs once on the main thread after the window exists and its page has begun to load. The
  // page's asset requests and commands are served from the main loop, which runs only after
  // this returns, so no command arrives before it.
  std::function<void(Shell&)> on_startup;
  // Outside http/https addresses (new windows, clicked links) go here.
  UrlOpener open_url = open_in_desktop_browser;
  // Runs on the main thread after a window other than "main" has closed.
  std::function<void(Shell&, const std::string& label)> on_window_closed;
  // Most events handed to the page in one script evaluation. 1 gives each event its own
  // evaluation and main-loop turn; only the benchmark's comparison wants that.
  std::size_t event_batch_limit = 1000;
  // Benchmark-only switches (bench_knobs.hpp); all off in the app's ordinary use.
  BenchKnobs bench;
};

class Shell {
 public:
  // Needs gtk_init first. Builds the window and view; nothing is shown until `start`.
  explicit Shell(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the window, runs the start-up hook and loads the start page.
  void start();
  // `start`, then the GTK main loop until the main window is closed.
  void run();

  // Opens another window showing the start page with `options.query` (main thread, after
  // `start`). Fails when the label is taken or the main window is gone.
  std::expected<void, std::string> open_window(WindowOptions options);

  // Window operations (main thread). They fail with a text when the window is gone. Without a
  // label they act on "main"; closing "main" ends `run`.
  std::expected<void, std::string> set_title(std::string_view label, const std::string& title);
  std::expected<void, std::string> set_always_on_top(bool enabled);
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool enabled);
  std::expected<void, std::string> close_window();
  std::expected<void, std::string> close_window(std::string_view label);
  std::expected<void, std::string> open_inspector();
  std::expected<void, std::string> open_inspector(std::string_view label);
  bool has_window(std::string_view label) const;
  // The main window is closed.
  bool is_closed() const;
  // Labels of the open windows, "main" first, the others in opening order.
  std::vector<std::string> window_labels() const;
  std::optional<WindowGeometry> geometry(std::string_view label) const;
  // One of the open windows has the keyboard focus.
  bool any_window_active() const;

  // Any thread: queue an event for every open window's page; events arrive in order, batched
  // per main-loop turn.
  void emit(std::string name, std::string payload_json);
  // Any thread: the same for one window only (dropped when it is not open).
  void emit_to(std::string_view label, std::string name, std::string payload_json);
  // Any thread: run `fn` on the main thread (dropped if the shell is gone by then).
  void post(std::function<void()> fn);

  // Counters for tests and benchmarks: script evaluations made for events, events delivered.
  std::size_t event_evaluations() const;
  std::size_t events_delivered() const;

  GtkWindow* window(std::string_view label = kMainWindow) const;
  WebKitWebView* web_view(std::string_view label = kMainWindow) const;

 private:
  std::shared_ptr<detail::ShellCore> core_;
};

}  // namespace kestrune
