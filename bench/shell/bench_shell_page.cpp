// The page benchmark in the real WebKitGTK window: the app's own page (its compiled-in assets)
// in a real Shell, holding the alerts of HELD_JSON, fed "new-alert" events by another thread at a
// steady rate, which the shell hands to the page in its batches (one script evaluation per
// main-loop turn). The measurements are bench/ui/page_bench.js, the file the Chromium run uses
// too, added to the page as a user script; the page drives the run through two bench-only
// commands and reports its figures, printed here as one line "page-bench: {json}" that
// bench/ui/run.mjs reads. The alerts are those of the Chromium run (run.mjs writes them): the
// held list as one JSON array, newest first, and event templates one JSON object a line, whose
// "timestamp" value __TS__ becomes the wall-clock time at which the event is emitted.
// With BARE_JS (bench/ui/bare_bench.js) it first runs the bare engine's baseline in a plain
// WebKitGTK window of the app's size and settings (no compositing), printed as "bare-bench: {json}".
// Usage (under a display):
//   bench_shell_page PAGE_BENCH_JS HELD_JSON TEMPLATES [seconds] [rates] [BARE_JS]
#include <gtk/gtk.h>
#include <simdjson.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_view.hpp"
#include "kestrune/shell/shell.hpp"

extern "C" GResource* kestrune_ui_get_resource(void);

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : std::string();
}

// Now as an RFC 3339 UTC time with milliseconds, as the page reads alert timestamps.
std::string wall_now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  const guint tick = g_timeout_add(
      100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// The page's "start the run" part: wait for the page's start-up, then measure and report.
constexpr const char* kDriver = R"JS(
(async () => {
  while (document.documentElement.dataset.ready !== 'true') await new Promise((r) => setTimeout(r, 50));
  const invoke = window.__KESTRUNE__.invoke;
  const deliver = (rate, seconds) => invoke('bench_burst', { rate, seconds });
  try {
    const result = await window.__pageBench.run(deliver, { seconds: __SECONDS__, rates: [__RATES__] });
    await invoke('bench_finished', result);
  } catch (err) {
    await invoke('bench_finished', { error: String(err) + ' ' + String(err && err.stack) });
  }
})();
)JS";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The baseline: bare_bench.js in a plain view of the app's window size, painted without
// compositing as the app's view is; the page hands its figures to a script message handler.
std::optional<std::string> run_bare(const std::string& script, const std::string& seconds) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  std::optional<std::string> report;
  g_signal_connect(content, "script-message-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     char* text = jsc_value_to_string(value);
                     *static_cast<std::optional<std::string>*>(data) = text;
                     g_free(text);
                   }),
                   &report);
  const bench::BareView bare = bench::open_bare_view(content);
  bench::load_bare_page(
      bare.view, script,
      "(async () => { const r = await window.__bareBench.run({ seconds: " + seconds +
          " }); window.webkit.messageHandlers.bare.postMessage(JSON.stringify(r)); })();");
  pump_until([&report] { return report.has_value(); }, std::chrono::seconds(300));
  gtk_widget_destroy(bare.window);
  g_object_unref(content);
  return report;
}

class PageBench {
 public:
  PageBench(std::string script, std::string held_json, std::size_t held,
            std::vector<std::string> templates)
      : script_(std::move(script)),
        held_json_(std::move(held_json)),
        held_rows_(held),
        templates_(std::move(templates)) {}

  int run() {
    ShellConfig config;
    config.title = "kestrune Monitor page benchmark";
    config.assets = AssetBundle(kestrune_ui_get_resource(), "/kestrune/ui");
    config.on_command = [this](Shell& shell, CommandCall call, Responder reply) {
      answer(shell, std::move(call), std::move(reply));
    };
    shell_.emplace(std::move(config));
    // the measurements go in before the page's load begins
    WebKitUserContentManager* content =
        webkit_web_view_get_user_content_manager(shell_->web_view());
    WebKitUserScript* user =
        webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    shell_->start();
    const bool done = pump_until([this] { return report_.has_value(); }, std::chrono::seconds(900));
    if (sender_.joinable()) sender_.join();
    (void)shell_->close_window();
    pump_until([this] { return shell_->is_closed(); }, std::chrono::seconds(10));
    shell_.reset();
    if (!done) {
      std::fprintf(stderr, "bench_shell_page: the page did not report within 15 minutes\n");
      return 1;
    }
    std::printf("page-bench: %s\n", report_->c_str());
    return report_->find("\"error\"") == std::string::npos ? 0 : 1;
  }

 private:
  void answer(Shell& shell, CommandCall call, Responder reply) {
    const std::string& cmd = call.command;
    if (cmd == "get_alerts") {
      reply.resolve(held_json_);
    } else if (cmd == "get_settings") {
      reply.resolve("{\"max_alerts\":" + std::to_string(held_rows_) + "}");
    } else if (cmd == "get_connection_status") {
      reply.resolve(R"({"connected":true,"protocol":"WebSocket"})");
    } else if (cmd == "get_pattern_connection_status" || cmd == "get_news_connection_status") {
      reply.resolve("false");
    } else if (cmd == "fetch_recent_alerts" || cmd == "fetch_recent_news") {
      reply.resolve("[]");
    } else if (cmd == "get_version") {
      reply.resolve("\"page benchmark\"");
    } else if (cmd == "bench_burst") {
      simdjson::dom::parser parser;
      double rate = 0;
      double seconds = 0;
      auto doc = parser.parse(call.args_json);
      if (doc["rate"].get(rate) || doc["seconds"].get(seconds) || rate <= 0 || seconds <= 0) {
        reply.reject("bench_burst needs a rate and seconds");
        return;
      }
      if (sender_.joinable()) sender_.join();
      sender_ = std::thread([this, &shell, rate, seconds, r = std::move(reply)]() mutable {
        send(shell, rate, seconds);
        r.resolve("null");
      });
    } else if (cmd == "bench_finished") {
      report_ = call.args_json;
      reply.resolve("null");
    } else {
      reply.reject("not part of the page benchmark: " + cmd);
    }
  }

  // `rate` events a second for `seconds`, each stamped when it is emitted.
  void send(Shell& shell, double rate, double seconds) {
    const auto total = static_cast<std::size_t>(rate * seconds);
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < total) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const std::size_t due = std::min(total, static_cast<std::size_t>(elapsed * rate));
      while (sent < due) {
        const std::string& t = templates_[sent % templates_.size()];
        const std::size_t at = t.find("__TS__");
        shell.emit("new-alert", t.substr(0, at) + wall_now_text() + t.substr(at + 6));
        ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string script_;
  std::string held_json_;
  std::size_t held_rows_ = 0;
  std::vector<std::string> templates_;
  std::optional<Shell> shell_;
  std::thread sender_;
  std::optional<std::string> report_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_shell_page PAGE_BENCH_JS HELD_JSON TEMPLATES [seconds] [rates] "
                 "[BARE_JS]\n");
    return 2;
  }
  const std::string measure = read_text(argv[1]);
  std::string held_json = read_text(argv[2]);
  std::vector<std::string> templates;
  {
    std::istringstream lines(read_text(argv[3]));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"__TS__\"") != std::string::npos) templates.push_back(line);
    }
  }
  simdjson::dom::parser parser;
  simdjson::dom::array held;
  if (measure.empty() || parser.parse(held_json).get(held) || templates.empty()) {
    std::fprintf(stderr,
                 "bench_shell_page: cannot read the page script, held alerts or templates\n");
    return 2;
  }
  const std::size_t held_count = held.size();
  const std::string seconds = argc > 4 ? argv[4] : "10";
  const std::string rates = argc > 5 ? argv[5] : "500,100";
  // the figures become part of the page script: digits, commas and one point only
  if (rates.empty() || rates.find_first_not_of("0123456789,") != std::string::npos ||
      seconds.empty() || seconds.find_first_not_of("0123456789.") != std::string::npos) {
    std::fprintf(stderr,
                 "bench_shell_page: seconds is a number and rates numbers separated by commas\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_shell_page: no display (run it under run_headless.sh or Xvfb)\n");
    return 1;
  }
  if (argc > 6) {
    const std::string bare = read_text(argv[6]);
    const auto report = bare.empty() ? std::nullopt : run_bare(bare, seconds);
    if (!report) {
      std::fprintf(stderr, "bench_shell_page: the bare page did not report\n");
      return 1;
    }
    std::printf("bare-bench: %s\n", report->c_str());
    std::fflush(stdout);
  }
  const std::string driver =
      replace_all(replace_all(kDriver, "__SECONDS__", seconds), "__RATES__", rates);
  PageBench bench(measure + driver, std::move(held_json), held_count, std::move(templates));
  return bench.run();
}
