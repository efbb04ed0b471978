#pragma once
// Inside the shell: the window and core records its files share, and the callbacks each file
// gives the others. Private to src/shell.

#include "kestrune/shell/shell.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/runtime/log.hpp"
#include "kestrune/shell/bridge_scripts.hpp"
#include "kestrune/shell/event_queue.hpp"

namespace kestrune::detail {

inline std::shared_ptr<spdlog::logger> source_log(const char* source) {
  return logger(source);
}

inline std::string to_std(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// kestrune://app/ and nothing else is the page's own address.
bool is_app_address(const char* uri);

struct ShellCore;

// One window with its view, its bridge handlers and its own queue of events.
struct PageWindow : std::enable_shared_from_this<PageWindow> {
  ShellCore* core = nullptr;  // owns this window
  std::string label;
  std::string query;  // appended to the start page's address
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<EventQueue> events;
  // One delivery to the page at a time (main thread only): while the page has not finished the
  // last batch, events wait in the bounded queue instead of piling up inside WebKit.
  bool delivering = false;
  bool drain_wanted = false;
  std::size_t dropped_logged = 0;
  bool closed = false;
  // When the page's process ended lately: the page is reloaded a few times, then no more.
  std::vector<std::chrono::steady_clock::time_point> page_process_ends;

  ~PageWindow();
  std::string start_uri() const;
};

struct ShellCore : std::enable_shared_from_this<ShellCore> {
  ShellConfig config;
  Shell* owner = nullptr;
  WebKitWebContext* context = nullptr;
  std::string csp;
  // "main" first; a closed extra window is removed, "main" stays until the shell goes.
  std::vector<std::shared_ptr<PageWindow>> windows;
  std::atomic<std::size_t> evaluations{0};
  std::atomic<std::size_t> delivered{0};
  bool in_main_loop = false;
  // Guards `windows` for `emit` from other threads (the list changes on the main thread only).
  mutable std::mutex windows_mutex;

  PageWindow* main() const { return windows.empty() ? nullptr : windows.front().get(); }
  std::shared_ptr<PageWindow> find(std::string_view label) const {
    for (const auto& w : windows) {
      if (w->label == label && !w->closed) return w;
    }
    return nullptr;
  }
};

struct ReplySlot {
  WebKitScriptMessageReply* reply = nullptr;  // main thread only
  // The context the call's value lives in builds the reply's value. (A context of our own made
  // in this process stalls WebKit's first page load.)
  JSCContext* jsc = nullptr;
  std::weak_ptr<ShellCore> core;
  std::atomic<bool> answered{false};
};

// Runs `fn` on the main thread, unless the shell is gone by then.
void post_to_main(std::weak_ptr<ShellCore> core, std::function<void()> fn);

// asset scheme (scheme.cpp)
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

// bridge (bridge.cpp)
gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);
gboolean on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                            gpointer data);

// event delivery (events.cpp)
void post_drain(const std::weak_ptr<ShellCore>& core, std::weak_ptr<PageWindow> page);
void drain_events(const std::shared_ptr<PageWindow>& page);

// navigation (navigation.cpp)
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data);
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

// windows (page_window.cpp)
std::shared_ptr<PageWindow> make_window(ShellCore* core, std::string label, std::string query,
                                        WebKitWebView* related, int min_width, int min_height);

}  // namespace kestrune::detail
