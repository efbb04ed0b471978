// Runs on a session bus without a Secret Service, or with no session bus at all
// (keyring_session.sh no-service / no-bus).
#include <gtest/gtest.h>

#include <string>

#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/keyring.hpp"
#include "kestrune/settings/runtime_settings.hpp"
#include "test_home.hpp"

namespace kestrune {
namespace {

class NoSecretService : public testing::TempHome {};

TEST_F(NoSecretService, CallsFailWithoutCrashing) {
  LogCapture log;
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_EQ(log.count("WARN", "Failed to read API key from keyring: "), 1u) << log.dump();
  auto set = keyring_set("never-stored");
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  EXPECT_EQ(set.error().find("never-stored"), std::string::npos) << set.error();
  EXPECT_FALSE(keyring_delete());
}

TEST_F(NoSecretService, StartupWarnsAndRunsWithoutKey) {
  write_settings(R"({"min_tier":"B","max_alerts":5,"audio_alerts":true})");
  LogCapture log;
  const RuntimeSettings s = load_settings_for_startup();
  EXPECT_EQ(s.min_tier, "B");
  EXPECT_EQ(s.api_key, std::nullopt);
  EXPECT_EQ(log.count("WARN", "Failed to read API key from keyring: "), 1u) << log.dump();
}

TEST_F(NoSecretService, KeyFromAnOlderFileIsUsedAndTheFileLeftAlone) {
  const std::string key = "legacy-key-456";
  const std::string text = R"({"api_key":")" + key +
                           R"(","min_tier":"C","max_alerts":1,"audio_alerts":true,
                              "websocket_url":"ws://h:1/api/ws/alerts"})";
  write_settings(text);
  LogCapture log;
  const RuntimeSettings s = load_settings_for_startup();
  EXPECT_EQ(s.api_key, key);
  EXPECT_EQ(s.api_url, "http://h:1");
  EXPECT_EQ(read_text(settings_file()), text);
  EXPECT_FALSE(log.contains("", "Settings saved to")) << log.dump();
  EXPECT_FALSE(log.contains("", key)) << log.dump();
}

}  // namespace
}  // namespace kestrune
