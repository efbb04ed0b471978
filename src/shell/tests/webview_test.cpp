// The real window and WebKit view under Xvfb (see run_headless.sh), loading fixture pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <simdjson.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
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

TEST(Webview, PolicyKeepsUnlistedInlineScriptsEvalAndJavascriptLinksInert) {
  Recorder rec;
  Shell shell(fixture_config(rec, "hostile/csp.html"));
  shell.start();
  ASSERT_TRUE(pump_until([&] { return rec.args_of("csp_done") != nullptr; }));
  simdjson::dom::parser parser;
  EXPECT_FALSE(parse(parser, *rec.args_of("csp_done"))["evalRan"].get_bool().value());
  EXPECT_EQ(rec.names(), std::set<std::string>{"csp_done"});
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
  // Popups and new tabs opened by script without a user gesture are blocked by the view itself.
  EXPECT_EQ(rec.opened, std::vector<std::string>{"https://example.org/clicked"});
}

}  // namespace
}  // namespace kestrune
