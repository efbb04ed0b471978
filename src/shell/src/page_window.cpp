// One window and its view: content manager, settings, signals, and what closing it does.
#include "shell_core.hpp"

namespace kestrune::detail {

detail::PageWindow::~PageWindow() {
  // WebKit may keep the view and its content manager a while: no signal reaches this one again.
  if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
  if (content != nullptr) g_signal_handlers_disconnect_by_data(content, this);
  if (window != nullptr) {
    if (!closed) gtk_widget_destroy(window);
    g_object_unref(window);
  }
  if (view != nullptr) g_object_unref(view);
  if (content != nullptr) g_object_unref(content);
}

std::string detail::PageWindow::start_uri() const {
  const std::string& page = core->config.start_page;
  std::string uri = std::string(kAppOrigin) + "/" + page + query;
  // A start page that already has a query (the benchmark's switches) takes the window's as more.
  if (!query.empty() && query.front() == '?' && page.find('?') != std::string::npos) {
    uri[kAppOrigin.size() + 1 + page.size()] = '&';
  }
  return uri;
}

// Each window has its own content manager, so a page's call names the window it came from.
// Handlers live in the bridge world only; connect before registering.
WebKitUserContentManager* make_content_manager(PageWindow* page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(kBridgeWorld);
  const std::string invoke_signal =
      "script-message-with-reply-received::" + std::string(kInvokeHandler);
  const std::string console_signal =
      "script-message-with-reply-received::" + std::string(kConsoleHandler);
  g_signal_connect(content, invoke_signal.c_str(), G_CALLBACK(on_invoke_message), page);
  g_signal_connect(content, console_signal.c_str(), G_CALLBACK(on_console_message), page);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kInvokeHandler).c_str(), world.c_str());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kConsoleHandler).c_str(), world.c_str());

  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string page_script(page_bridge_script());
  const std::string world_script(world_bridge_script());
  WebKitUserScript* in_world = webkit_user_script_new_for_world(
      world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list, nullptr);
  WebKitUserScript* in_page =
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, in_world);
  webkit_user_content_manager_add_script(content, in_page);
  webkit_user_script_unref(in_world);
  webkit_user_script_unref(in_page);
  return content;
}

void configure_view(PageWindow* page) {
  WebKitSettings* settings = webkit_web_view_get_settings(page->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);  // only "open_devtools" turns it on
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  if (page->core->config.bench.no_page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
  // The page is one window of text and small flashes: painted without compositing layers, its
  // web process needs about 135 MB less, and its frames in a burst are no slower.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(on_decide_policy), page);
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), page);
  g_signal_connect(page->view, "load-failed", G_CALLBACK(on_load_failed), page);
  g_signal_connect(page->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   page);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  ShellCore* core = page->core;
  page->closed = true;
  if (page == core->main()) {
    // The application ends with its main window: the others go out of sight at once.
    for (const auto& w : core->windows) {
      if (w.get() != page && !w->closed) gtk_widget_hide(w->window);
    }
    if (core->in_main_loop) gtk_main_quit();
    return;
  }
  // Released on a later turn: GTK is still inside this window's destruction.
  post_to_main(core->weak_from_this(), [core, label = page->label, weak = page->weak_from_this()] {
    auto gone = weak.lock();
    if (!gone) return;
    {
      std::lock_guard lock(core->windows_mutex);
      std::erase(core->windows, gone);
    }
    source_log("shell")->info("Window {} closed", label);
    if (core->config.on_window_closed && core->owner != nullptr) {
      core->config.on_window_closed(*core->owner, label);
    }
  });
}

// A window and its view; `related` (the main window's view) shares its web process.
std::shared_ptr<PageWindow> make_window(ShellCore* core, std::string label, std::string query,
                                        WebKitWebView* related, int min_width, int min_height) {
  auto page = std::make_shared<PageWindow>();
  page->core = core;
  page->label = std::move(label);
  page->query = std::move(query);
  auto wake = [weak_core = core->weak_from_this(), weak = std::weak_ptr<PageWindow>(page)] {
    post_drain(weak_core, weak);
  };
  page->events = std::make_unique<EventQueue>(std::move(wake), core->config.event_batch_limit);
  page->content = make_content_manager(page.get());
  if (related != nullptr) {
    page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                              "user-content-manager", page->content, nullptr));
  } else {
    page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context,
                                              "user-content-manager", page->content, nullptr));
  }
  configure_view(page.get());

  page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(page->window);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(page->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(page->window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(page->window), TRUE);
  // The window takes the view's floating reference; sinking it earlier stalls WebKit's first load.
  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  g_object_ref(page->view);
  g_signal_connect(page->window, "destroy", G_CALLBACK(on_window_destroyed), page.get());
  return page;
}

}  // namespace kestrune::detail
