// The public Shell: the main window at start, more windows on request, and what the core asks
// of them (titles, always-on-top, the inspector, events) from any thread.
#include "shell_core.hpp"

namespace kestrune {

using namespace detail;

namespace detail {

// Travels through GLib as an untyped pointer. The weak reference means a queued call does not keep
// the core alive.
struct Posted {
  std::weak_ptr<ShellCore> core;
  std::function<void()> fn;
};

// Can be called from any thread, since GLib locks the main context when a source is added.
// G_PRIORITY_DEFAULT puts the call ahead of ordinary idle work, so steady redrawing does not hold
// it back.
void post_to_main(std::weak_ptr<ShellCore> core, std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        if (posted->core.lock()) posted->fn();
        // One run per post. Removing the source triggers the destroy callback below, which frees
        // the record whether or not fn was called.
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(core), std::move(fn)},
      +[](gpointer data) { delete static_cast<Posted*>(data); });
}

// The benchmark's WebKit knobs go in when the context is made: the memory-pressure settings are
// fixed at construction and apply to the page processes it starts.
WebKitWebContext* new_web_context(const BenchKnobs& bench) {
  WebKitWebContext* context = nullptr;
  // Zero means no limit was asked for, and the context is then built with WebKit's own settings.
  if (bench.pressure_limit_mb > 0) {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, bench.pressure_limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    // The context holds its own copy of the settings, so this one is still ours to free.
    webkit_memory_pressure_settings_free(pressure);
  } else {
    context = webkit_web_context_new();
  }
  if (bench.document_viewer_cache) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  if (bench.any()) {
    source_log("shell")->warn(
        "Benchmark switches on: page off [{}], page probes [{}], delivery {}, document viewer "
        "{}, page cache {}, pressure limit {} MB",
        bench.page_off, bench.page_probe, bench.no_delivery ? "off" : "on",
        bench.document_viewer_cache, bench.no_page_cache ? "off" : "on",
        bench.pressure_limit_mb);
  }
  return context;
}

}  // namespace detail

// Builds everything the main window needs but loads nothing; start() does that. The order matters:
// the policy is ready before the scheme can be asked for a page, and the context is fully set up
// before the first view is made on it.
Shell::Shell(ShellConfig config) : core_(std::make_shared<ShellCore>()) {
  ShellCore* core = core_.get();
  core->config = std::move(config);
  core->owner = this;
  // The entry page names the one inline script; every page file is served under that policy.
  core->csp = content_security_policy_for(core->config.assets.text("index.html"));

  // Own context: the app scheme is registered before the first load and only here.
  core->context = new_web_context(core->config.bench);
  // Web processes run confined (bubblewrap): page content cannot reach the user's files.
  webkit_web_context_set_sandbox_enabled(core->context, TRUE);
  const std::string scheme(kAppScheme);
  // The handler gets the bare core pointer and no destroy callback, so the core has to outlive the
  // context's requests. The destructor releases the context while core_ still holds the core.
  webkit_web_context_register_uri_scheme(core->context, scheme.c_str(), on_scheme_request, core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  // Pages of the scheme count as a secure origin, as https pages do. The next call lets the scheme
  // take part in CORS requests, the mode in which browsers fetch module scripts.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(core->context, "download-started", G_CALLBACK(on_download_started), nullptr);

  // The null is the related view: the main window has none, while later windows pass this one's
  // view.
  auto main = make_window(core, core->config.label, "", nullptr, core->config.min_width,
                          core->config.min_height);
  GtkWindow* window = GTK_WINDOW(main->window);
  gtk_window_set_title(window, core->config.title.c_str());
  gtk_window_set_default_size(window, core->config.width, core->config.height);
  // Has to be the first entry, because main() returns windows.front().
  core->windows.push_back(std::move(main));
}

// Takes the list out under the lock but destroys the windows after releasing it, so nothing their
// teardown runs can deadlock on this non-recursive mutex. From the swap on, main() gives null and
// is_closed() is true.
Shell::~Shell() {
  ShellCore* core = core_.get();
  std::vector<std::shared_ptr<PageWindow>> windows;
  {
    std::lock_guard lock(core->windows_mutex);
    windows.swap(core->windows);
  }
  // The others first: they share the main view's web process.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) it->reset();
  if (core->context != nullptr) g_object_unref(core->context);
  // Code that locked a weak reference may hold the core a little longer than the Shell lives; it
  // must find null here, not a dangling pointer.
  core->owner = nullptr;
}

// Returns without running the main loop. run() enters the loop next; a caller that uses start()
// alone has to iterate the loop itself, as the tests do.
void Shell::start() {
  ShellCore* core = core_.get();
  PageWindow* main = core->main();
  gtk_widget_show_all(main->window);
  // The web process starts and loads the page while the start-up step runs; the page's
  // requests and messages are answered from the main loop, which runs only after it.
  webkit_web_view_load_uri(main->view, main->start_uri().c_str());
  if (core->config.on_startup) core->config.on_startup(*this);
}

void Shell::run() {
  start();
  // The start-up step may already have closed the main window. Entering gtk_main then would leave
  // nothing to end it.
  if (is_closed()) return;
  // True only while gtk_main runs, so it stays false for a caller that iterates the loop itself.
  core_->in_main_loop = true;
  gtk_main();
  core_->in_main_loop = false;
}

// Main thread only, as it changes the window list and calls GTK. Nothing is created until both
// checks have passed.
std::expected<void, std::string> Shell::open_window(WindowOptions options) {
  ShellCore* core = core_.get();
  if (is_closed()) return std::unexpected("the main window is closed");
  // find() skips closed windows, so a label can be used again after its window closes. An empty
  // label gets the same error as a duplicate.
  if (options.label.empty() || core->find(options.label)) {
    return std::unexpected("window label in use: " + options.label);
  }
  // Moves the label and query out of options, which is why the log line below reads page->label.
  auto page = make_window(core, std::move(options.label), std::move(options.query),
                          core->main()->view, options.min_width, options.min_height);
  GtkWindow* window = GTK_WINDOW(page->window);
  gtk_window_set_title(window, options.title.c_str());
  // The opening size is never below the minimum: a width of 700 with a minimum of 800 opens at
  // 800.
  gtk_window_set_default_size(window, std::max(options.width, options.min_width),
                              std::max(options.height, options.min_height));
  if (options.position) gtk_window_move(window, options.position->first, options.position->second);
  gtk_widget_show_all(page->window);
  webkit_web_view_load_uri(page->view, page->start_uri().c_str());
  source_log("shell")->info("Window {} opened", page->label);
  // Locked only for the insertion, not while the window is built. An event another thread emits
  // before this point does not reach the new window.
  std::lock_guard lock(core->windows_mutex);
  core->windows.push_back(std::move(page));
  return {};
}

namespace {
// The bare pointer stays valid because the list owns the window and changes on the main thread
// only. Use it within the current call and do not store it.
std::expected<PageWindow*, std::string> open_window_named(const ShellCore& core,
                                                          std::string_view label) {
  auto page = core.find(label);
  if (!page) return std::unexpected("window not found: " + std::string(label));
  return page.get();
}
}  // namespace

std::expected<void, std::string> Shell::set_title(std::string_view label,
                                                  const std::string& title) {
  auto page = open_window_named(*core_, label);
  if (!page) return std::unexpected(page.error());
  gtk_window_set_title(GTK_WINDOW((*page)->window), title.c_str());
  return {};
}

// Checks the main window first so that the error says it is closed, where the labelled overload
// would say it was not found.
std::expected<void, std::string> Shell::set_always_on_top(bool enabled) {
  if (is_closed()) return std::unexpected("the window is closed");
  return set_always_on_top(kMainWindow, enabled);
}

std::expected<void, std::string> Shell::set_always_on_top(std::string_view label, bool enabled) {
  auto page = open_window_named(*core_, label);
  if (!page) return std::unexpected(page.error());
  // A hint to the window manager, which may ignore it, so success means only that the request was
  // made.
  gtk_window_set_keep_above(GTK_WINDOW((*page)->window), enabled ? TRUE : FALSE);
  return {};
}

std::expected<void, std::string> Shell::close_window() {
  if (is_closed()) return std::unexpected("the window is closed");
  return close_window(kMainWindow);
}

std::expected<void, std::string> Shell::close_window(std::string_view label) {
  auto page = open_window_named(*core_, label);
  if (!page) return std::unexpected(page.error());
  // GTK delivers the close from the main loop, so the window is still open when this returns. Wait
  // for is_closed() or has_window() to change.
  gtk_window_close(GTK_WINDOW((*page)->window));
  return {};
}

std::expected<void, std::string> Shell::open_inspector() {
  if (is_closed()) return std::unexpected("the window is closed");
  return open_inspector(kMainWindow);
}

std::expected<void, std::string> Shell::open_inspector(std::string_view label) {
  auto page = open_window_named(*core_, label);
  if (!page) return std::unexpected(page.error());
  WebKitWebView* view = (*page)->view;
  // The inspector is unavailable until developer extras are on. They stay on for this view
  // afterwards.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(view));
  return {};
}

bool Shell::has_window(std::string_view label) const {
  return core_->find(label) != nullptr;
}

// A closed main window keeps its place in the list, so the flag has to be checked as well as the
// pointer.
bool Shell::is_closed() const {
  PageWindow* main = core_->main();
  return main == nullptr || main->closed;
}

// Main comes first, then the others in the order they were opened. Reads the list without the
// lock, so main thread only.
std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& w : core_->windows) {
    if (!w->closed) labels.push_back(w->label);
  }
  return labels;
}

// Gives nothing for an unknown or closed window. Under Wayland a program cannot learn its place on
// the screen, so x and y mean nothing there.
std::optional<WindowGeometry> Shell::geometry(std::string_view label) const {
  auto page = core_->find(label);
  if (!page) return std::nullopt;
  WindowGeometry g;
  gtk_window_get_size(GTK_WINDOW(page->window), &g.width, &g.height);
  gtk_window_get_position(GTK_WINDOW(page->window), &g.x, &g.y);
  return g;
}

bool Shell::any_window_active() const {
  for (const auto& w : core_->windows) {
    // The closed flag is tested first so that GTK is not asked about a closed window's widget.
    if (!w->closed && gtk_window_is_active(GTK_WINDOW(w->window))) return true;
  }
  return false;
}

// The lock is held across all the pushes, so events from different threads enter every queue in
// the same order. A queue's wake callback must therefore not take windows_mutex.
void Shell::emit(std::string name, std::string payload_json) {
  std::lock_guard lock(core_->windows_mutex);
  const std::size_t n = core_->windows.size();
  for (std::size_t i = 0; i < n; ++i) {
    // With three windows, 0 and 1 copy and 2 moves; moving any sooner would hand empty strings to
    // the rest.
    PageWindow& w = *core_->windows[i];
    // The last one takes the strings; the others get copies.
    if (i + 1 == n) {
      w.events->push(std::move(name), std::move(payload_json));
    } else {
      w.events->push(name, payload_json);
    }
  }
}

// An unknown label drops the event silently. The return matters, since the strings have been moved
// from.
void Shell::emit_to(std::string_view label, std::string name, std::string payload_json) {
  std::lock_guard lock(core_->windows_mutex);
  for (const auto& w : core_->windows) {
    if (w->label == label) {
      w->events->push(std::move(name), std::move(payload_json));
      return;
    }
  }
}

// The function runs in a later turn of the main loop, never inside this call, even when posted
// from the main thread.
void Shell::post(std::function<void()> fn) {
  post_to_main(core_, std::move(fn));
}

// An evaluation can carry a whole batch, so this may grow far more slowly than the number of
// events: the webview test sends 602 and expects one.
std::size_t Shell::event_evaluations() const {
  return core_->evaluations.load();
}
std::size_t Shell::events_delivered() const {
  return core_->delivered.load();
}

// Unlike find(), this does not skip closed windows, so a closed main window still matches.
// web_view() searches the same way.
GtkWindow* Shell::window(std::string_view label) const {
  for (const auto& w : core_->windows) {
    if (w->label == label) return GTK_WINDOW(w->window);
  }
  return nullptr;
}
WebKitWebView* Shell::web_view(std::string_view label) const {
  for (const auto& w : core_->windows) {
    if (w->label == label) return w->view;
  }
  return nullptr;
}

}  // namespace kestrune
