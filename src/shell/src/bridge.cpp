// The page's calls into the core and the answers back: script messages in, replies out.
#include "shell_core.hpp"

namespace kestrune::detail {

// Settles the page's call, on the main thread. Success and failure both go back as an ordinary
// value, marked by `ok`. Does nothing once the core is gone or the reply has been used.
void answer_on_main(const std::shared_ptr<ReplySlot>& slot, bool ok, const std::string& text) {
  auto core = slot->core.lock();
  if (!core || slot->reply == nullptr) return;
  JSCContext* jsc = slot->jsc;
  // On success `text` goes in unquoted and must be JSON already: "[1]" gives
  // {"ok":true,"value":[1]}. An error is plain text and is quoted.
  std::string envelope = ok ? "{\"ok\":true,\"value\":" + text + "}"
                            : "{\"ok\":false,\"error\":" + json_quote(text) + "}";
  JSCValue* value = jsc_value_new_from_json(jsc, envelope.c_str());
  if (value == nullptr || jsc_context_get_exception(jsc) != nullptr) {
    // The exception is cleared so that it does not stay on the page's context, and a fixed
    // envelope takes the place of the bad one, so the call is still answered.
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
  // Copied out first: `slot` is moved into the lambda in the next statement, and function
  // arguments have no fixed order of evaluation.
  std::weak_ptr<ShellCore> core = slot->core;
  post_to_main(core, [slot = std::move(slot), ok, text = std::move(text)] {
    answer_on_main(slot, ok, text);
  });
}

std::string property_text(JSCValue* object, const char* name, bool& is_string) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  is_string = value != nullptr && jsc_value_is_string(value);
  std::string out = is_string ? to_std(jsc_value_to_string(value)) : std::string();
  if (value != nullptr) g_object_unref(value);
  return out;
}

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  ShellCore* core = page->core;
  auto slot = std::make_shared<ReplySlot>();
  if (value == nullptr) return FALSE;
  // The answer may come long after this handler returns, so the slot keeps its own references to
  // the reply and the context; `answer_on_main` releases them.
  slot->reply = webkit_script_message_reply_ref(reply);
  slot->jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  slot->core = core->weak_from_this();
  // From here on, every return answers the page: a responder dropped unused rejects the call.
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
    // Arrays and functions are objects to JavaScriptCore too, so they are ruled out one by one.
    // Missing, undefined or null arguments stay "{}".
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
  core->config.on_command(*core->owner,
                          CommandCall{std::move(command), std::move(args_json), page->label},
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

}  // namespace kestrune::detail

namespace kestrune {

using detail::post_answer;
using detail::ReplySlot;

Responder::Responder(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held so far is rejected before its slot is replaced, or the page would be left
    // waiting for it. `exchange` returns the former value, so only the first answer gets through.
    if (slot_ && !slot_->answered.exchange(true)) {
      post_answer(std::move(slot_), false, "command ended without an answer");
    }
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Responder::~Responder() {
  // A moved-from responder has a null slot and answers nothing.
  if (slot_ && !slot_->answered.exchange(true)) {
    post_answer(std::move(slot_), false, "command ended without an answer");
  }
}

void Responder::resolve(std::string result_json) {
  if (!slot_ || slot_->answered.exchange(true)) return;
  // An empty result would leave "value": with nothing behind it, which is not JSON, hence "null".
  post_answer(slot_, true, result_json.empty() ? std::string("null") : std::move(result_json));
}

void Responder::reject(std::string error_text) {
  if (!slot_ || slot_->answered.exchange(true)) return;
  post_answer(slot_, false, std::move(error_text));
}

}  // namespace kestrune
