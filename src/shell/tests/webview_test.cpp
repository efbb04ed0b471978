// The real window and WebKit view under Xvfb (see run_headless.sh), loading fixture pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrune/runtime/log.hpp"
#include "kestrune/shell/shell.hpp"

extern "C" GResource* kestrune_fixture_get_resource(void);

namespace kestrune {
namespace {

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// What the core saw: every command that reached it and every address handed to the opener.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> opened;

  const std::string* args_of(const std::string& command) const {
    for (const auto& [name, args] : calls) {
      if (name == command) return &args;
    }
    return nullptr;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& call : calls) out.insert(call.first);
    return out;
  }
};

bool pump_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// With KESTRUNE_SHOTS naming a folder, a picture of the screen as the test has it now, for a
// person to look at (taken as the end-to-end scripts take theirs, after the next paint).
void shot(const std::string& name) {
  const char* dir = std::getenv("KESTRUNE_SHOTS");
  if (dir == nullptr) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  const std::string file = std::string(dir) + "/" + name + ".png";
  const gchar* argv[] = {"import", "-window", "root", file.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr);
}

// A left click at (x, y) of the view, delivered as the window system would deliver the user's.
void user_click(WebKitWebView* view, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
}

ShellConfig fixture_config(Recorder& rec, std::string page) {
  ShellConfig config;
  config.assets = AssetBundle(kestrune_fixture_get_resource(), "/fixture");
  config.start_page = std::move(page);
  config.on_command = [&rec](Shell&, CommandCall call, Responder reply) {
    rec.calls.emplace_back(call.command, call.args_json);
    if (call.command == "echo") {
      // Answer from another thread, as the runtime does.
      std::thread([reply = std::move(reply), args = call.args_json]() mutable {
        reply.resolve(args);
      }).detach();
    } else if (call.command == "fail") {
      reply.reject("it failed: \"quoted\"\n");
    } else {
      reply.resolve("null");
    }
  };
  config.open_url = [&rec](const std::string& url) -> std::expected<void, std::string> {
    rec.opened.push_back(url);
    return {};
  };
  return config;
}

simdjson::dom::element parse(simdjson::dom::parser& parser, const std::string& json) {
  return parser.parse(json).value();
}

TEST(Webview, PageLoadsModulesBridgeRoundTripsAndEventsArriveBatchedInOrder) {
  LogCapture log;

  Recorder rec;
  Shell shell(fixture_config(rec, "index.html"));
  EXPECT_STREQ(gtk_window_get_title(shell.window()), "kestrune Monitor");
  int width = 0, height = 0;
  gtk_window_get_default_size(shell.window(), &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  shell.start();
  ASSERT_TRUE(pump_until([&] { return rec.args_of("ready") != nullptr; }))
      << "page never became ready; calls: " << rec.calls.size();

  simdjson::dom::parser parser;
  auto ready = parse(parser, *rec.args_of("ready"));
  EXPECT_TRUE(ready["inlineRan"].get_bool().value());  // the hashed inline script may run
  EXPECT_TRUE(ready["moduleLoaded"].get_bool().value());
  EXPECT_EQ(ready["styled"].get_string().value(), "rgb(17, 17, 17)");
  EXPECT_TRUE(ready["bridgeFrozen"].get_bool().value());
  auto results = ready["results"];
  // The round trip keeps the values; the order of an object's keys is not part of JSON.
  auto echo = results["echo"];
  EXPECT_EQ(echo["text"].get_string().value(), "hi");
  EXPECT_EQ(simdjson::to_string(echo["nested"]), R"({"a":[1,2]})");
  EXPECT_EQ(echo.get_object().value().size(), 2u);
  EXPECT_EQ(results["failText"].get_string().value(), "it failed: \"quoted\"\n");
  EXPECT_NE(std::string(results["arrayArgs"].get_string().value()).find("must be an object"),
            std::string::npos);
  // The array-argument call was stopped by the shell before the core.
  EXPECT_EQ(rec.names(), (std::set<std::string>{"echo", "fail", "ready"}));
  EXPECT_EQ(rec.calls.size(), 3u);
  EXPECT_TRUE(pump_until([&] { return log.contains("DEBUG", "fixture console line 42"); }))
      << log.dump();
  const auto entries = log.entries();
  EXPECT_TRUE(std::ranges::any_of(entries, [](const LogCapture::Entry& e) {
    return e.source == "page" && e.message == "console.warn: fixture console line 42";
  })) << log.dump();
  // Written just before it, the page's frame diagnostics stay out of the log.
  EXPECT_FALSE(log.contains("", "[DIAG]")) << log.dump();

  // Two threads emit a burst while the main loop is busy: one evaluation carries it all,
  // and each sender's events keep their order.
  const std::size_t evaluations_before = shell.event_evaluations();
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&shell, t] {
      for (int i = 0; i < 300; ++i)
        shell.emit("tick", "{\"n\":" + std::to_string(t * 1000 + i) + "}");
    });
  }
  for (auto& s : senders) s.join();
  shell.emit("other", "null");
  shell.emit("done", "null");
  ASSERT_TRUE(pump_until([&] { return rec.args_of("events_seen") != nullptr; }));
  EXPECT_EQ(shell.event_evaluations() - evaluations_before, 1u);
  auto seen = parse(parser, *rec.args_of("events_seen"))["seen"].get_array().value();
  std::vector<int64_t> numbers;
  for (auto n : seen) numbers.push_back(n.get_int64().value());
  ASSERT_EQ(numbers.size(), 601u);
  EXPECT_EQ(numbers.back(), -1);  // "other" came after every tick
  std::vector<int64_t> first, second;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    (numbers[i] < 1000 ? first : second).push_back(numbers[i]);
  }
  EXPECT_TRUE(std::ranges::is_sorted(first));
  EXPECT_TRUE(std::ranges::is_sorted(second));
  EXPECT_EQ(first.size(), 300u);

  ASSERT_TRUE(shell.set_title("main", "retitled").has_value());
  EXPECT_STREQ(gtk_window_get_title(shell.window()), "retitled");
  EXPECT_FALSE(shell.set_title("other", "x").has_value());
  ASSERT_TRUE(shell.close_window().has_value());
  EXPECT_TRUE(pump_until([&] { return shell.is_closed(); }));
  EXPECT_FALSE(shell.close_window().has_value());
}

// Windows beside the main one: each page's calls name its window, every event reaches every
// window (or only the one it is sent to), and another window closes on its own.
TEST(Webview, MoreWindowsGetEveryEventNameTheirCallsAndCloseOnTheirOwn) {
  std::vector<std::tuple<std::string, std::string, std::string>> calls;  // window, name, args
  std::vector<std::string> closed;
  ShellConfig config;
  config.assets = AssetBundle(kestrune_fixture_get_resource(), "/fixture");
  config.on_command = [&calls](Shell&, CommandCall call, Responder reply) {
    calls.emplace_back(call.window, call.command, call.args_json);
    reply.resolve("null");
  };
  config.on_window_closed = [&closed](Shell&, const std::string& label) {
    closed.push_back(label);
  };
  Shell shell(std::move(config));
  const auto seen_by = [&](const std::string& window, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [w, n, a] : calls) {
      if (w == window && n == name) out.push_back(a);
    }
    return out;
  };
  shell.start();
  ASSERT_TRUE(pump_until([&] { return seen_by("main", "ready").size() == 1; }));

  WindowOptions options;
  options.label = "w1";
  options.title = "second";
  options.query = "?window=w1";
  options.width = 700;
  options.height = 500;
  ASSERT_TRUE(shell.open_window(options).has_value());
  EXPECT_FALSE(shell.open_window(options).has_value()) << "a label is one window's";
  ASSERT_TRUE(pump_until([&] { return seen_by("w1", "ready").size() == 1; }));
  EXPECT_STREQ(gtk_window_get_title(shell.window("w1")), "second");
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"main", "w1"}));
  EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view("w1")),
               "kestrune://app/index.html?window=w1");

  for (int i = 0; i < 3; ++i) shell.emit("tick", "{\"n\":" + std::to_string(i) + "}");
  shell.emit("done", "null");
  ASSERT_TRUE(pump_until([&] {
    return seen_by("main", "events_seen").size() == 1 && seen_by("w1", "events_seen").size() == 1;
  }));
  EXPECT_EQ(seen_by("main", "events_seen")[0], R"({"seen":[0,1,2]})");
  EXPECT_EQ(seen_by("w1", "events_seen")[0], R"({"seen":[0,1,2]})");

  shell.emit_to("w1", "tick", R"({"n":7})");
  shell.emit_to("w1", "done", "null");
  shell.emit_to("w9", "done", "null");  // no such window: dropped
  ASSERT_TRUE(pump_until([&] { return seen_by("w1", "events_seen").size() == 2; }));
  EXPECT_EQ(seen_by("w1", "events_seen")[1], R"({"seen":[0,1,2,7]})");
  EXPECT_EQ(seen_by("main", "events_seen").size(), 1u);

  ASSERT_TRUE(shell.set_always_on_top("w1", true).has_value());
  ASSERT_TRUE(shell.close_window("w1").has_value());
  ASSERT_TRUE(pump_until([&] { return closed.size() == 1; }));
  EXPECT_EQ(closed, (std::vector<std::string>{"w1"}));
  EXPECT_FALSE(shell.is_closed());
  EXPECT_FALSE(shell.has_window("w1"));
  EXPECT_FALSE(shell.close_window("w1").has_value());
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"main"}));
  shell.emit("done", "null");  // the closed window's queue is gone; main still hears
  ASSERT_TRUE(pump_until([&] { return seen_by("main", "events_seen").size() == 2; }));

  // The label is free again.
  ASSERT_TRUE(shell.open_window(options).has_value());
  ASSERT_TRUE(pump_until([&] { return seen_by("w1", "ready").size() == 2; }));
  shot("webview-two-windows");
  ASSERT_TRUE(shell.close_window().has_value());
  EXPECT_TRUE(pump_until([&] { return shell.is_closed(); }));
}

TEST(Webview, PolicyKeepsUnlistedInlineScriptsEvalAndJavascriptLinksInert) {
  Recorder rec;
  Shell shell(fixture_config(rec, "hostile/csp.html"));
  shell.start();
  ASSERT_TRUE(pump_until([&] { return rec.args_of("csp_done") != nullptr; }));
  simdjson::dom::parser parser;
  EXPECT_FALSE(parse(parser, *rec.args_of("csp_done"))["evalRan"].get_bool().value());
  EXPECT_EQ(rec.names(), std::set<std::string>{"csp_done"});
}

// The page loads while the start-up step runs, and none of its commands reaches the app
// before that step has returned, however long it takes.
TEST(Webview, PageLoadsDuringTheStartUpStepAndItsCommandsWaitForIt) {
  Recorder rec;
  ShellConfig config = fixture_config(rec, "index.html");
  bool loading_at_startup = false;
  std::size_t calls_during_startup = 0;
  config.on_startup = [&](Shell& shell) {
    loading_at_startup = webkit_web_view_is_loading(shell.web_view());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    calls_during_startup = rec.calls.size();
  };
  Shell shell(std::move(config));
  shell.start();
  EXPECT_TRUE(loading_at_startup);
  EXPECT_EQ(calls_during_startup, 0u);
  ASSERT_TRUE(pump_until([&] { return rec.args_of("ready") != nullptr; }));
}

TEST(Webview, FramesNeverRun) {
  Recorder rec;
  Shell shell(fixture_config(rec, "hostile/frame.html"));
  shell.start();
  ASSERT_TRUE(pump_until([&] { return rec.args_of("frame_report") != nullptr; }));
  simdjson::dom::parser parser;
  auto report = parse(parser, *rec.args_of("frame_report"));
  EXPECT_FALSE(report["childRan"].get_bool().value()) << *rec.args_of("frame_report");
  EXPECT_EQ(rec.names(), std::set<std::string>{"frame_report"});
}

// The page (or anything in it) sends the view to an address of the app that does not exist,
// crafted to carry markup: the view shows the shell's fixed text, never an error page built
// from the address.
TEST(Webview, FailedLoadShowsAFixedTextWithoutTheAddress) {
  Recorder rec;
  LogCapture log;
  const std::string crafted = "no/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E%0D%0Aforged.html";
  Shell shell(fixture_config(rec, crafted));
  shell.start();
  std::string html;
  bool done = false;
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(shell.web_view());
    return uri != nullptr && std::string_view(uri) == "kestrune://app/load-failed" &&
           !webkit_web_view_is_loading(shell.web_view());
  })) << log.dump();
  webkit_web_view_evaluate_javascript(
      shell.web_view(),
      "document.documentElement.outerHTML + getComputedStyle(document.body).backgroundColor", -1,
      nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::pair<std::string*, bool*>*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          *out->first = text;
          g_free(text);
          g_object_unref(value);
        }
        *out->second = true;
        delete out;
      },
      new std::pair<std::string*, bool*>(&html, &done));
  ASSERT_TRUE(pump_until([&] { return done; }));
  shot("load-failed");
  EXPECT_NE(html.find("The page could not be loaded."), std::string::npos) << html;
  EXPECT_EQ(html.find("img"), std::string::npos) << html;
  EXPECT_EQ(html.find("forged"), std::string::npos) << html;
  // its own style is allowed by its policy: the dark page, not a bare white one
  EXPECT_NE(html.find("rgb(17, 17, 17)"), std::string::npos) << html;
  // The log names the address, escaped, and WebKit got a fixed reason.
  EXPECT_TRUE(log.contains("WARN", "Page failed to load kestrune://app/no/")) << log.dump();
  EXPECT_TRUE(log.contains("WARN", ": not found") || log.contains("WARN", ": refused"))
      << log.dump();
}

TEST(Webview, PageStaysOnItsOriginAndOnlyWebAddressesReachTheOpener) {
  Recorder rec;
  Shell shell(fixture_config(rec, "hostile/away.html"));
  shell.start();
  ASSERT_TRUE(pump_until([&] { return rec.args_of("away_done") != nullptr; }));
  simdjson::dom::parser parser;
  EXPECT_EQ(parse(parser, *rec.args_of("away_done"))["href"].get_string().value(),
            "kestrune://app/hostile/away.html");
  EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "kestrune://app/hostile/away.html");
  // Script-driven clicks, popups and navigations: nothing reached the opener.
  EXPECT_TRUE(rec.opened.empty()) << rec.opened.front();

  // The user clicks the same link (it covers the view's top-left corner).
  user_click(shell.web_view(), 20, 20);
  EXPECT_TRUE(pump_until([&] { return !rec.opened.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(rec.opened, std::vector<std::string>{"https://example.org/clicked"});
}

// The page's processes: every descendant of this process named as WebKit names them (the
// sandbox may put one in between).
std::vector<pid_t> page_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename();
    if (!std::all_of(dir.begin(), dir.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(dir);
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::size_t ready_calls(const Recorder& rec) {
  return static_cast<std::size_t>(
      std::ranges::count_if(rec.calls, [](const auto& call) { return call.first == "ready"; }));
}

// The page's process is killed: the page comes back and reads the core again, a few times;
// after that the window says the page stopped, instead of going blank.
TEST(Webview, PageProcessThatEndsIsReloadedAFewTimesThenTheWindowSaysSo) {
  Recorder rec;
  LogCapture log;
  Shell shell(fixture_config(rec, "index.html"));
  shell.start();
  ASSERT_TRUE(pump_until([&] { return ready_calls(rec) == 1; }));
  for (std::size_t kill_no = 1; kill_no <= kPageRestartLimit + 1; ++kill_no) {
    const auto victims = page_processes();
    ASSERT_FALSE(victims.empty()) << "no page process found";
    for (const pid_t pid : victims) ::kill(pid, SIGKILL);
    if (kill_no <= kPageRestartLimit) {
      EXPECT_TRUE(pump_until([&] { return ready_calls(rec) == kill_no + 1; }))
          << "the page did not come back after kill " << kill_no << "\n"
          << log.dump();
    }
  }
  EXPECT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(shell.web_view());
    return uri != nullptr && std::string_view(uri) == "kestrune://app/page-stopped" &&
           !webkit_web_view_is_loading(shell.web_view());
  })) << log.dump();
  shot("page-stopped");
  EXPECT_EQ(ready_calls(rec), kPageRestartLimit + 1);
  EXPECT_TRUE(
      log.contains("ERROR", "Page process ended unexpectedly (it crashed): reloading the page"))
      << log.dump();
  EXPECT_TRUE(log.contains("ERROR", "times within 10 minutes, not reloading")) << log.dump();
}

}  // namespace
}  // namespace kestrune
