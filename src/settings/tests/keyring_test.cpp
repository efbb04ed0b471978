// Runs against a real Secret Service (gnome-keyring) started by keyring_session.sh.
#include "kestrune/settings/keyring.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/runtime_settings.hpp"
#include "secret_tool.hpp"
#include "test_home.hpp"

namespace kestrune {
namespace {

using testing::secret_tool_lookup;
using testing::secret_tool_store;

// The stored entry belongs to the session's store and not to the temporary HOME, so TempHome alone
// cannot isolate these tests. The entry is therefore deleted both before and after each one.
class Keyring : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Deletion also succeeds when there is no entry, so a failure here means the store itself
    // cannot be used. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(keyring_delete());
  }
  void TearDown() override {
    // Must not be an ASSERT: that would return at once and skip TempHome::TearDown, leaving HOME
    // pointed at the temporary directory for later tests.
    EXPECT_TRUE(keyring_delete());
    TempHome::TearDown();
  }

  static bool any_line_contains(const LogCapture& log, std::string_view text) {
    return log.contains("", text);
  }
};

TEST_F(Keyring, SetReplacesGetReadsDeleteRemoves) {
  LogCapture log;
  EXPECT_EQ(keyring_get(), std::nullopt);
  ASSERT_TRUE(keyring_set("first"));
  EXPECT_EQ(keyring_get(), "first");
  // Spaces, non-ASCII letters and characters such as & and # must come back byte for byte, with no
  // escaping added on the way.
  const std::string second = "zweiter Schlüssel &#? +";
  ASSERT_TRUE(keyring_set(second));
  EXPECT_EQ(keyring_get(), second);
  EXPECT_EQ(secret_tool_lookup(), second);  // under service/username, as other clients see it
  ASSERT_TRUE(keyring_delete());
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
  EXPECT_TRUE(keyring_delete());  // nothing left to delete is fine
  // Both a lookup that finds nothing and a delete with nothing to remove count as normal outcomes,
  // so neither may log.
  EXPECT_EQ(log.entries().size(), 0u) << log.dump();
}

TEST_F(Keyring, EntryWrittenByAnotherClientIsRead) {
  ASSERT_TRUE(secret_tool_store("from-elsewhere"));
  EXPECT_EQ(keyring_get(), "from-elsewhere");
}

TEST_F(Keyring, SecretThatIsNotUtf8IsRefusedWithAWarning) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The store accepts them, so the refusal has to
  // come from keyring_get.
  ASSERT_TRUE(secret_tool_store("\xff\xfe-bad"));
  LogCapture log;
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_EQ(log.count("WARN", "Failed to read API key from keyring: "), 1u) << log.dump();
}

TEST_F(Keyring, FirstStartWithoutEntryReadsNoKeySilently) {
  // Holds just the keys without a default. There is no api_key in it, so start-up has nothing to
  // move and must ask the store.
  write_settings(R"({"min_tier":"B","max_alerts":500,"audio_alerts":false})");
  LogCapture log;
  const RuntimeSettings s = load_settings_for_startup();
  EXPECT_EQ(s.min_tier, "B");
  EXPECT_EQ(s.api_key, std::nullopt);
  EXPECT_NE(s.to_json().find(R"("api_key":null)"), std::string::npos);
  EXPECT_FALSE(log.contains("WARN", "")) << log.dump();
  EXPECT_TRUE(log.contains("INFO", "Loaded saved settings from " + settings_file().string()))
      << log.dump();
}

TEST_F(Keyring, KeyFromAnOlderFileMovesIntoTheStore) {
  const std::string key = "legacy-key-123";
  write_settings(R"({"websocket_url":"wss://host/api/ws/alerts","api_key":")" + key +
                 R"(","min_tier":"A","max_alerts":10,"audio_alerts":true})");
  LogCapture log;
  const RuntimeSettings s = load_settings_for_startup();
  EXPECT_EQ(s.api_key, key);
  EXPECT_EQ(s.api_url, "https://host");
  EXPECT_EQ(secret_tool_lookup(), key);

  const std::string text = read_text(settings_file());
  // Once the store holds the key, the plain text copy must be gone from the file, where null
  // stands in its place.
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_NE(text.find(R"("api_key": null,)"), std::string::npos) << text;
  auto on_disk = RuntimeSettings::read_file(settings_file());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->api_url, "https://host");  // the migration is saved with it
  EXPECT_EQ(on_disk->min_tier, "A");

  EXPECT_TRUE(log.contains("INFO", "Settings saved to " + settings_file().string())) << log.dump();
  // The empty level matches entries of every level, so the key may not show up even in an INFO
  // line.
  EXPECT_FALSE(log.contains("", key)) << log.dump();
  EXPECT_FALSE(log.contains("WARN", "")) << log.dump();

  // The next start finds the key in the store and leaves the file alone.
  LogCapture second;
  EXPECT_EQ(load_settings_for_startup().api_key, key);
  EXPECT_FALSE(second.contains("", "Settings saved to")) << second.dump();
}

TEST_F(Keyring, AfterDeletionTheNextStartReadsNoKeySilently) {
  write_settings(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true})");
  ASSERT_TRUE(keyring_set("soon-gone"));
  // Proves that the key was readable first, so the empty result further down can only come from
  // the deletion.
  EXPECT_EQ(load_settings_for_startup().api_key, "soon-gone");
  ASSERT_TRUE(keyring_delete());
  LogCapture log;
  EXPECT_EQ(load_settings_for_startup().api_key, std::nullopt);
  EXPECT_FALSE(log.contains("WARN", "")) << log.dump();
}

}  // namespace
}  // namespace kestrune
