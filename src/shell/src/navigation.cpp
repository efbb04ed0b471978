// Where the page may go: its own address only; links to the browser; loads, failures and a web process that ended.
#include "shell_core.hpp"

namespace kestrune::detail {

bool is_app_address(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ok = scheme != nullptr && host != nullptr && std::string_view(scheme) == kAppScheme &&
                  std::string_view(host) == kAppHost && g_uri_get_port(parsed) == -1 &&
                  g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

void hand_to_browser(ShellCore* core, const char* uri) {
  if (uri == nullptr || !is_web_address(uri) || !core->config.open_url) return;
  if (auto opened = core->config.open_url(uri); !opened) {
    source_log("shell")->warn("Could not open {} in the browser: {}", uri, opened.error());
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  ShellCore* core = page->core;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_app_address(uri)) {
        // The user's own Reload (after the page kept stopping) gives the page its restarts back.
        if (webkit_navigation_action_is_user_gesture(action)) page->page_process_ends.clear();
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      // The page never leaves its own origin; a link the user follows opens in the browser. A
      // click made by script is not the user's: it goes nowhere.
      if (webkit_navigation_action_get_navigation_type(action) ==
              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          webkit_navigation_action_is_user_gesture(action)) {
        hand_to_browser(core, uri);
      }
      source_log("shell")->debug("Refused navigation to {}", log_quote(uri != nullptr ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (webkit_navigation_action_is_user_gesture(action)) {
        hand_to_browser(core,
                        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // no downloads
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    source_log("shell")->info("Page loaded: {}", webkit_web_view_get_uri(view));
  }
}

// Shown instead of WebKit's own error page, which is built from the failing address and carries
// no content-security policy. A constant: nothing of the address or the error goes into it.
constexpr const char* kLoadFailedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; style-src 'unsafe-inline'\">"
    "<title>kestrune Monitor</title></head>"
    "<body style=\"font-family:sans-serif;background:#111;color:#ddd;padding:2em\">"
    "<p id=\"load-failed\">The page could not be loaded.</p>"
    "<p><a href=\"kestrune://app/\" style=\"color:#8cf\">Reload</a></p></body></html>";
constexpr const char* kLoadFailedAddress = "kestrune://app/load-failed";

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // A navigation that was cancelled or refused leaves the current page as it is.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;
  }
  source_log("shell")->warn("Page failed to load {}: {}", log_quote(uri != nullptr ? uri : ""),
                            error->message);
  webkit_web_view_load_html(view, kLoadFailedPage, kLoadFailedAddress);
  return TRUE;
}

// Shown when the page's process keeps ending: a constant, like the load-failed page.
constexpr const char* kPageStoppedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; style-src 'unsafe-inline'\">"
    "<title>kestrune Monitor</title></head>"
    "<body style=\"font-family:sans-serif;background:#111;color:#ddd;padding:2em\">"
    "<p id=\"page-stopped\">The window's page stopped several times in a row and was not "
    "started again. Alerts are still received and kept.</p>"
    "<p><a href=\"kestrune://app/\" style=\"color:#8cf\">Reload</a></p></body></html>";
constexpr const char* kPageStoppedAddress = "kestrune://app/page-stopped";

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    default:
      return "it was ended";
  }
}

// A blank window would hide the alerts without a word: the page is loaded again and reads what
// the core holds. A page that keeps ending is not restarted in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  const auto now = std::chrono::steady_clock::now();
  auto& ends = page->page_process_ends;
  std::erase_if(ends, [&](auto t) { return now - t > kPageRestartWindow; });
  ends.push_back(now);
  if (ends.size() > kPageRestartLimit) {
    source_log("shell")->error(
        "Page process ended unexpectedly ({}): {} times within {} minutes, not reloading",
        termination_text(reason), ends.size(),
        std::chrono::duration_cast<std::chrono::minutes>(kPageRestartWindow).count());
    webkit_web_view_load_html(view, kPageStoppedPage, kPageStoppedAddress);
    return;
  }
  source_log("shell")->error("Page process ended unexpectedly ({}): reloading the page",
                             termination_text(reason));
  webkit_web_view_load_uri(view, page->start_uri().c_str());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace kestrune::detail
