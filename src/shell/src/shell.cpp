#include "kestrune/shell/shell.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>
#include <utility>

#include "kestrune/runtime/log.hpp"
#include "kestrune/shell/bridge_scripts.hpp"
#include "kestrune/shell/event_queue.hpp"

namespace kestrune {
namespace {

std::shared_ptr<spdlog::logger> source_log(const char* source) {
  return logger(source);
}

std::string to_std(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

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

}  // namespace

namespace detail {

struct ShellCore : std::enable_shared_from_this<ShellCore> {
  ShellConfig config;
  Shell* owner = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string csp;
  std::unique_ptr<EventQueue> events;
  std::atomic<std::size_t> evaluations{0};
  std::atomic<std::size_t> delivered{0};
  // One delivery to the page at a time (main thread only): while the page has not finished the
  // last batch, events wait in the bounded queue instead of piling up inside WebKit.
  bool delivering = false;
  bool drain_wanted = false;
  // The page's open question for its next batch (the fetched delivery), with the context that
  // builds the answer; main thread only.
  WebKitScriptMessageReply* batch_request = nullptr;
  JSCContext* batch_context = nullptr;
  std::size_t dropped_logged = 0;
  bool closed = false;
  bool in_main_loop = false;
  // When the page's process ended lately: the page is reloaded a few times, then no more.
  std::vector<std::chrono::steady_clock::time_point> page_process_ends;
};

struct ReplySlot {
  WebKitScriptMessageReply* reply = nullptr;  // main thread only
  // The context the call's value lives in builds the reply's value. (A context of our own made
  // in this process stalls WebKit's first page load.)
  JSCContext* jsc = nullptr;
  std::weak_ptr<ShellCore> core;
  std::atomic<bool> answered{false};
};

}  // namespace detail

using detail::ReplySlot;
using detail::ShellCore;

namespace {

struct Posted {
  std::weak_ptr<ShellCore> core;
  std::function<void()> fn;
};

void post_to_main(std::weak_ptr<ShellCore> core, std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        if (posted->core.lock()) posted->fn();
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(core), std::move(fn)},
      +[](gpointer data) { delete static_cast<Posted*>(data); });
}

void answer_on_main(const std::shared_ptr<ReplySlot>& slot, bool ok, const std::string& text) {
  auto core = slot->core.lock();
  if (!core || slot->reply == nullptr) return;
  JSCContext* jsc = slot->jsc;
  std::string envelope = ok ? "{\"ok\":true,\"value\":" + text + "}"
                            : "{\"ok\":false,\"error\":" + json_quote(text) + "}";
  JSCValue* value = jsc_value_new_from_json(jsc, envelope.c_str());
  if (value == nullptr || jsc_context_get_exception(jsc) != nullptr) {
    jsc_context_clear_exception(jsc);
    if (value != nullptr) g_object_unref(value);
    source_log("shell")->error("Command produced a result that is not JSON");
    envelope = "{\"ok\":false,\"error\":\"internal error: invalid result\"}";
    value = jsc_value_new_from_json(jsc, envelope.c_str());
  }
  webkit_script_message_reply_return_value(slot->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(slot->reply);
  slot->reply = nullptr;
  g_object_unref(slot->jsc);
  slot->jsc = nullptr;
}

void post_answer(std::shared_ptr<ReplySlot> slot, bool ok, std::string text) {
  std::weak_ptr<ShellCore> core = slot->core;
  post_to_main(core, [slot = std::move(slot), ok, text = std::move(text)] {
    answer_on_main(slot, ok, text);
  });
}

// --- asset scheme ---------------------------------------------------------------------------

// The error that reaches WebKit is a fixed text: nothing of the address goes back into the view.
void finish_refused(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& why) {
  source_log("shell")->warn("Refused page request {}: {}",
                            log_quote(webkit_uri_scheme_request_get_uri(request)), why);
  GError* error =
      g_error_new_literal(G_IO_ERROR, code, code == G_IO_ERROR_NOT_FOUND ? "not found" : "refused");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_address(uri)) {
    finish_refused(request, G_IO_ERROR_PERMISSION_DENIED, "not an address of this app");
    return;
  }
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  auto name = asset_name_for_path(path);
  if (!name) {
    finish_refused(request, G_IO_ERROR_PERMISSION_DENIED, name.error());
    return;
  }
  auto bytes = core->config.assets.lookup(*name);
  if (!bytes) {
    finish_refused(request, G_IO_ERROR_NOT_FOUND, "no such page file: " + *name);
    return;
  }
  const gsize size = g_bytes_get_size(*bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(*bytes);
  g_bytes_unref(*bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(mime_type_for(*name));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", core->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// --- bridge ---------------------------------------------------------------------------------

std::string property_text(JSCValue* object, const char* name, bool& is_string) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  is_string = value != nullptr && jsc_value_is_string(value);
  std::string out = is_string ? to_std(jsc_value_to_string(value)) : std::string();
  if (value != nullptr) g_object_unref(value);
  return out;
}

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  auto slot = std::make_shared<ReplySlot>();
  if (value == nullptr) return FALSE;
  slot->reply = webkit_script_message_reply_ref(reply);
  slot->jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  slot->core = core->weak_from_this();
  Responder responder(slot);

  if (!jsc_value_is_object(value)) {
    responder.reject("malformed command call");
    return TRUE;
  }
  bool is_string = false;
  std::string command = property_text(value, "cmd", is_string);
  if (!is_string) {
    responder.reject("command name must be a text");
    return TRUE;
  }
  std::string args_json = "{}";
  JSCValue* args = jsc_value_object_get_property(value, "args");
  if (args != nullptr && !jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
    if (!jsc_value_is_object(args) || jsc_value_is_array(args) || jsc_value_is_function(args)) {
      g_object_unref(args);
      responder.reject("arguments of `" + command + "` must be an object");
      return TRUE;
    }
    args_json = to_std(jsc_value_to_json(args, 0));
  }
  if (args != nullptr) g_object_unref(args);
  if (!core->config.on_command) {
    responder.reject("unknown command `" + command + "`");
    return TRUE;
  }
  core->config.on_command(*core->owner, CommandCall{std::move(command), std::move(args_json)},
                          std::move(responder));
  return TRUE;
}

gboolean on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                            gpointer) {
  if (value == nullptr || !jsc_value_is_object(value)) return TRUE;
  bool level_ok = false;
  bool text_ok = false;
  const std::string level = property_text(value, "level", level_ok);
  const std::string text = property_text(value, "text", text_ok);
  if (level_ok && text_ok) {
    source_log("page")->debug("console.{}: {}", log_quote(level), log_quote(text));
  }
  return TRUE;
}

// --- events ---------------------------------------------------------------------------------

void drain_events(const std::shared_ptr<ShellCore>& core);

void drop_batch_request(ShellCore* core) {
  if (core->batch_request != nullptr) webkit_script_message_reply_unref(core->batch_request);
  if (core->batch_context != nullptr) g_object_unref(core->batch_context);
  core->batch_request = nullptr;
  core->batch_context = nullptr;
}

gboolean on_batch_request(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (value == nullptr) return FALSE;
  drop_batch_request(core);  // a page asks once at a time; a new page's question replaces it
  core->batch_request = webkit_script_message_reply_ref(reply);
  core->batch_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  if (core->config.bench.evaluate_delivery) return TRUE;  // held, never answered
  drain_events(core->shared_from_this());
  return TRUE;
}

void drain_events(const std::shared_ptr<ShellCore>& core) {
  // Fetched delivery: the events wait in the queue until the page asks (its question comes
  // back here).
  if (!core->config.bench.evaluate_delivery && core->batch_request == nullptr) return;
  if (core->delivering) {
    core->drain_wanted = true;  // taken up when the page has the current batch
    return;
  }
  core->drain_wanted = false;
  bool more = false;
  auto batch = core->events->take_batch(more);
  if (more) core->drain_wanted = true;
  if (const std::size_t dropped = core->events->dropped(); dropped != core->dropped_logged) {
    source_log("shell")->warn("The page is not keeping up: {} events dropped so far", dropped);
    core->dropped_logged = dropped;
  }
  if (core->config.bench.no_delivery) batch.clear();
  if (batch.empty() || core->view == nullptr) {
    if (core->drain_wanted) {
      post_to_main(core, [weak = core->weak_from_this()] {
        if (auto c = weak.lock()) drain_events(c);
      });
    }
    return;
  }
  const std::string json = EventQueue::batch_json(batch);
  if (!core->config.bench.evaluate_delivery) {
    core->evaluations.fetch_add(1, std::memory_order_relaxed);
    core->delivered.fetch_add(batch.size(), std::memory_order_relaxed);
    JSCValue* answer = jsc_value_new_string(core->batch_context, json.c_str());
    webkit_script_message_reply_return_value(core->batch_request, answer);
    g_object_unref(answer);
    drop_batch_request(core.get());
    return;
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(json.c_str()));
  // WebKit only reads the arguments and never sinks a floating reference: held here and
  // released after the call, or every batch's text stays in memory for good.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  const std::string world(kBridgeWorld);
  core->evaluations.fetch_add(1, std::memory_order_relaxed);
  core->delivered.fetch_add(batch.size(), std::memory_order_relaxed);
  core->delivering = true;
  webkit_web_view_call_async_javascript_function(
      core->view, "__kestruneDeliver(batch);", -1, args, world.c_str(),
      nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        auto* weak = static_cast<std::weak_ptr<ShellCore>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          source_log("shell")->debug("Events not delivered to the page: {}", error->message);
          g_error_free(error);
        }
        if (auto c = weak->lock()) {
          c->delivering = false;
          if (c->drain_wanted) drain_events(c);
        }
        delete weak;
      },
      new std::weak_ptr<ShellCore>(core));
  g_variant_unref(args);
}

// --- navigation -----------------------------------------------------------------------------

void hand_to_browser(ShellCore* core, const char* uri) {
  if (uri == nullptr || !is_web_address(uri) || !core->config.open_url) return;
  if (auto opened = core->config.open_url(uri); !opened) {
    source_log("shell")->warn("Could not open {} in the browser: {}", uri, opened.error());
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_app_address(uri)) {
        // The user's own Reload (after the page kept stopping) gives the page its restarts back.
        if (webkit_navigation_action_is_user_gesture(action)) core->page_process_ends.clear();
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The page being left cannot take an answer any more; the new one asks for itself.
  if (event == WEBKIT_LOAD_STARTED) drop_batch_request(static_cast<ShellCore*>(data));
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
  auto* core = static_cast<ShellCore*>(data);
  drop_batch_request(core);
  const auto now = std::chrono::steady_clock::now();
  auto& ends = core->page_process_ends;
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
  const std::string uri = std::string(kAppOrigin) + "/" + core->config.start_page;
  webkit_web_view_load_uri(view, uri.c_str());
}

// The benchmark's WebKit knobs go in when the context is made: the memory-pressure settings are
// fixed at construction and apply to the page processes it starts.
WebKitWebContext* new_web_context(const BenchKnobs& bench) {
  WebKitWebContext* context = nullptr;
  if (bench.pressure_limit_mb > 0) {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, bench.pressure_limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
  } else {
    context = webkit_web_context_new();
  }
  if (bench.document_viewer_cache) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  if (bench.any()) {
    source_log("shell")->warn(
        "Benchmark switches on: page off [{}], page probes [{}], delivery {}{}, document "
        "viewer {}, page cache {}, pressure limit {} MB",
        bench.page_off, bench.page_probe, bench.no_delivery ? "off" : "on",
        bench.evaluate_delivery ? "" : " (fetched)", bench.document_viewer_cache,
        bench.no_page_cache ? "off" : "on", bench.pressure_limit_mb);
  }
  return context;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace

// --- Responder ------------------------------------------------------------------------------

Responder::Responder(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (slot_ && !slot_->answered.exchange(true)) {
      post_answer(std::move(slot_), false, "command ended without an answer");
    }
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Responder::~Responder() {
  if (slot_ && !slot_->answered.exchange(true)) {
    post_answer(std::move(slot_), false, "command ended without an answer");
  }
}

void Responder::resolve(std::string result_json) {
  if (!slot_ || slot_->answered.exchange(true)) return;
  post_answer(slot_, true, result_json.empty() ? std::string("null") : std::move(result_json));
}

void Responder::reject(std::string error_text) {
  if (!slot_ || slot_->answered.exchange(true)) return;
  post_answer(slot_, false, std::move(error_text));
}

// --- Shell ----------------------------------------------------------------------------------

Shell::Shell(ShellConfig config) : core_(std::make_shared<ShellCore>()) {
  ShellCore* core = core_.get();
  core->config = std::move(config);
  core->owner = this;
  // The entry page names the one inline script; every page file is served under that policy.
  core->csp = content_security_policy_for(core->config.assets.text("index.html"));
  auto wake = [weak = std::weak_ptr<ShellCore>(core_)] {
    post_to_main(weak, [weak] {
      if (auto c = weak.lock()) drain_events(c);
    });
  };
  core->events = std::make_unique<EventQueue>(std::move(wake), core->config.event_batch_limit);

  // Own context: the app scheme is registered before the first load and only here.
  core->context = new_web_context(core->config.bench);
  // Web processes run confined (bubblewrap): page content cannot reach the user's files.
  webkit_web_context_set_sandbox_enabled(core->context, TRUE);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(core->context, scheme.c_str(), on_scheme_request, core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(core->context, "download-started", G_CALLBACK(on_download_started), nullptr);

  // Handlers live in the bridge world only; connect before registering.
  core->content = webkit_user_content_manager_new();
  const std::string world(kBridgeWorld);
  const std::string invoke_signal =
      "script-message-with-reply-received::" + std::string(kInvokeHandler);
  const std::string console_signal =
      "script-message-with-reply-received::" + std::string(kConsoleHandler);
  const std::string events_signal =
      "script-message-with-reply-received::" + std::string(kEventsHandler);
  g_signal_connect(core->content, invoke_signal.c_str(), G_CALLBACK(on_invoke_message), core);
  g_signal_connect(core->content, console_signal.c_str(), G_CALLBACK(on_console_message), core);
  g_signal_connect(core->content, events_signal.c_str(), G_CALLBACK(on_batch_request), core);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      core->content, std::string(kInvokeHandler).c_str(), world.c_str());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      core->content, std::string(kConsoleHandler).c_str(), world.c_str());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      core->content, std::string(kEventsHandler).c_str(), world.c_str());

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
  webkit_user_content_manager_add_script(core->content, in_world);
  webkit_user_content_manager_add_script(core->content, in_page);
  webkit_user_script_unref(in_world);
  webkit_user_script_unref(in_page);

  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context,
                                            "user-content-manager", core->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);  // only "open_devtools" turns it on
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  if (core->config.bench.no_page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
  // The page is one window of text and small flashes: painted without compositing layers, its
  // web process needs about 135 MB less, and its frames in a burst are no slower.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), core);
  g_signal_connect(core->view, "load-changed", G_CALLBACK(on_load_changed), core);
  g_signal_connect(core->view, "load-failed", G_CALLBACK(on_load_failed), core);
  g_signal_connect(core->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   core);

  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(core->window);
  gtk_window_set_title(GTK_WINDOW(core->window), core->config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(core->window), core->config.width, core->config.height);
  GdkGeometry hints{};
  hints.min_width = core->config.min_width;
  hints.min_height = core->config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(core->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(core->window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(core->window), TRUE);
  // The window takes the view's floating reference; sinking it earlier stalls WebKit's first load.
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  g_object_ref(core->view);
  g_signal_connect(core->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* c = static_cast<ShellCore*>(data);
                     c->closed = true;
                     if (c->in_main_loop) gtk_main_quit();
                   }),
                   core);
}

Shell::~Shell() {
  ShellCore* core = core_.get();
  drop_batch_request(core);
  if (core->window != nullptr) {
    if (!core->closed) gtk_widget_destroy(core->window);
    g_object_unref(core->window);
  }
  if (core->view != nullptr) g_object_unref(core->view);
  if (core->content != nullptr) g_object_unref(core->content);
  if (core->context != nullptr) g_object_unref(core->context);
  core->owner = nullptr;
}

void Shell::start() {
  ShellCore* core = core_.get();
  gtk_widget_show_all(core->window);
  if (core->config.on_startup) core->config.on_startup(*this);
  const std::string uri = std::string(kAppOrigin) + "/" + core->config.start_page;
  webkit_web_view_load_uri(core->view, uri.c_str());
}

void Shell::run() {
  start();
  if (core_->closed) return;
  core_->in_main_loop = true;
  gtk_main();
  core_->in_main_loop = false;
}

std::expected<void, std::string> Shell::set_title(std::string_view label,
                                                  const std::string& title) {
  if (label != core_->config.label || core_->closed) {
    return std::unexpected("window not found: " + std::string(label));
  }
  gtk_window_set_title(GTK_WINDOW(core_->window), title.c_str());
  return {};
}

std::expected<void, std::string> Shell::set_always_on_top(bool enabled) {
  if (core_->closed) return std::unexpected("the window is closed");
  gtk_window_set_keep_above(GTK_WINDOW(core_->window), enabled ? TRUE : FALSE);
  return {};
}

std::expected<void, std::string> Shell::close_window() {
  if (core_->closed) return std::unexpected("the window is closed");
  gtk_window_close(GTK_WINDOW(core_->window));
  return {};
}

std::expected<void, std::string> Shell::open_inspector() {
  if (core_->closed) return std::unexpected("the window is closed");
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(core_->view), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(core_->view));
  return {};
}

bool Shell::has_window(std::string_view label) const {
  return label == core_->config.label && !core_->closed;
}

bool Shell::is_closed() const {
  return core_->closed;
}

void Shell::emit(std::string name, std::string payload_json) {
  core_->events->push(std::move(name), std::move(payload_json));
}

void Shell::post(std::function<void()> fn) {
  post_to_main(core_, std::move(fn));
}

std::size_t Shell::event_evaluations() const {
  return core_->evaluations.load();
}
std::size_t Shell::events_delivered() const {
  return core_->delivered.load();
}

GtkWindow* Shell::window() const {
  return GTK_WINDOW(core_->window);
}
WebKitWebView* Shell::web_view() const {
  return core_->view;
}

}  // namespace kestrune
