// The article sanitiser in the real WebKitGTK view (under Xvfb, see run_headless.sh), on a page
// served by the window's own scheme with the window's content-security policy: the hostile
// bodies of tests/ui/fixtures run through it and the page reports what survived.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <simdjson.h>

#include <chrono>
#include <optional>
#include <string>

#include "kestrune/shell/shell.hpp"

extern "C" GResource* kestrune_sanitize_page_get_resource(void);

namespace kestrune {
namespace {

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
// Registered during static initialisation, so GTK is set up before the first test; googletest owns
// and deletes the object.
const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The iteration below may block until an event arrives. This 20 ms tick wakes it, so done and
  // the deadline are checked again even when the page stays silent.
  const guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Asked once more, so a condition met by the last iteration counts even if the deadline has
  // passed.
  return done();
}

std::string joined(simdjson::dom::element list) {
  std::string out;
  simdjson::dom::array items;
  // The text is not empty, so a field of the wrong type fails the comparison with "" instead of
  // passing as an empty list.
  if (list.get_array().get(items) != simdjson::SUCCESS) return "(not a list)";
  for (simdjson::dom::element item : items) {
    out += std::string(item.get_string().value());
    out += '\n';
  }
  return out;
}

TEST(SanitizerInWebKit, HostileBodiesLeaveNoScriptNodeOrAttributeBehind) {
  // Filled by on_command through a reference while pump_until runs the main loop; declared before
  // the shell, so it outlives it.
  std::optional<std::string> report;
  ShellConfig config;
  config.assets = AssetBundle(kestrune_sanitize_page_get_resource(), "/sanitize");
  config.start_page = "index.html";
  config.on_command = [&report](Shell&, CommandCall call, Responder reply) {
    if (call.command == "sanitize_report") report = call.args_json;
    reply.resolve("null");
  };
  config.open_url = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  Shell shell(std::move(config));
  shell.start();
  ASSERT_TRUE(pump_until([&] { return report.has_value(); }, std::chrono::seconds(60)))
      << "the page sent no report";

  // The parser owns the memory behind doc and must live as long as the elements read from it.
  simdjson::dom::parser parser;
  const auto doc = parser.parse(*report).value();
  simdjson::dom::element error;
  // The lookup has to fail: an error field means the page reported a failure of its own.
  ASSERT_NE(doc["error"].get(error), simdjson::SUCCESS) << doc["error"].get_string().value();
  // Guards against a page that ran few or no cases and so has nothing to report.
  EXPECT_GE(doc["cases"].get_int64().value(), 10);
  EXPECT_FALSE(doc["flag"].get_bool().value()) << "a hostile payload ran";
  EXPECT_EQ(joined(doc["violations"].value()), "");
  EXPECT_EQ(joined(doc["missing"].value()), "");
}

}  // namespace
}  // namespace kestrune
