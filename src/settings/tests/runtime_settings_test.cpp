/*
 * Checks the settings record at three levels: its JSON text, the migration of a legacy websocket
 * URL, and the file on disk up to start-up loading. The record has two written forms, a compact
 * one that carries the API key and an indented one for the file that puts null in its place, and
 * from_json reads both. Tests of the record alone need no environment, while those on the
 * SettingsFile fixture run under a temporary HOME. kBuiltInFileForm and full_record are shared
 * references, so a new settings field needs an entry in both.
 */
#include "kestrune/settings/runtime_settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kestrune/runtime/log.hpp"
#include "test_home.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Compared byte for byte, so key order, the two-space indent, the single space after each colon
// and the missing final newline are all part of the expectation.
constexpr std::string_view kBuiltInFileForm = R"({
  "websocket_url": "",
  "api_key": null,
  "min_tier": "C",
  "max_alerts": 1000,
  "audio_alerts": true,
  "show_hod_break": true,
  "show_lod_break": true,
  "show_volume_accel": true,
  "show_top_reversal": true,
  "show_bottom_reversal": true,
  "show_squeeze": true,
  "show_micro_squeeze": true,
  "show_open_momentum": true,
  "show_fade_entry": true,
  "show_hod_reversal": true,
  "show_lod_bounce": true,
  "show_tier_a": true,
  "show_tier_b": true,
  "show_tier_c": true,
  "float_color_scheme": "green-cyan-red",
  "volume_color_scheme": "orange-magenta",
  "alert_sound": "beep",
  "sound_volume": 30,
  "api_url": null,
  "bottom_panes_height": null,
  "pattern_pane_ratio": null,
  "filter_news_by_symbol": true,
  "filter_patterns_by_symbol": true,
  "max_float_filter": 0,
  "startup_alerts_limit": 50,
  "startup_news_limit": 20,
  "protocol": "ws",
  "quic_url": "quic://quic.kestrune.com:4433",
  "desktop_notifications": true,
  "gap_fill": true,
  "journal_retention_days": 30,
  "journal_max_mb": 2048,
  "alert_cooldown_secs": 30,
  "alert_tones": [],
  "speech_tiers": [],
  "signal_watchlist_only": false,
  "news_include_words": [],
  "news_exclude_words": [],
  "news_include_tone": "none"
})";

// Every field away from its default.
RuntimeSettings full_record() {
  // A field left out here would keep its default, and the round trip would then pass even if
  // writing or reading dropped it. Several numbers sit at the edge of their type, such as
  // 18446744073709551615 for 64 unsigned bits, 4294967295 for 32 and 255 for 8, to catch a detour
  // through a narrower or floating type. The quotes inside strings exercise escaping. Designated
  // initializers must follow the declaration order of the struct.
  return RuntimeSettings{
      .websocket_url = "wss://old/api/ws/alerts",
      .api_key = "k-123",
      .min_tier = "A",
      .max_alerts = 18446744073709551615u,
      .audio_alerts = false,
      .show_hod_break = false,
      .show_lod_break = false,
      .show_volume_accel = false,
      .show_top_reversal = false,
      .show_bottom_reversal = false,
      .show_squeeze = false,
      .show_micro_squeeze = false,
      .show_open_momentum = false,
      .show_fade_entry = false,
      .show_hod_reversal = false,
      .show_lod_bounce = false,
      .show_tier_a = false,
      .show_tier_b = false,
      .show_tier_c = false,
      .float_color_scheme = "blue",
      .volume_color_scheme = "grey \"quoted\"",
      .alert_sound = "chime",
      .sound_volume = 255,
      .api_url = "http://host:8080",
      .bottom_panes_height = 4294967295u,
      .pattern_pane_ratio = 0.35f,
      .filter_news_by_symbol = false,
      .filter_patterns_by_symbol = false,
      .max_float_filter = -7,
      .startup_alerts_limit = std::numeric_limits<std::int64_t>::min(),
      .startup_news_limit = std::numeric_limits<std::int64_t>::max(),
      .protocol = "quic",
      .quic_url = "quic://other:4433",
      .desktop_notifications = false,
      .gap_fill = false,
      .journal_retention_days = 0,
      .journal_max_mb = 4294967295u,
      .alert_cooldown_secs = 0,
      .alert_tones = {{"A", "squeeze", "gong", false}, {"B", "hod_break", "none", true}},
      .speech_tiers = {"A", "B"},
      .signal_watchlist_only = true,
      .news_include_words = {"FDA", "merger \"deal\""},
      .news_exclude_words = {"offering"},
      .news_include_tone = "chime",
  };
}

TEST(SettingsJson, BuiltInFileFormIsExact) {
  EXPECT_EQ(RuntimeSettings{}.to_file_json(), kBuiltInFileForm);
}

TEST(SettingsJson, KeyOnlyInTheCompactForm) {
  RuntimeSettings with_key;
  with_key.api_key = "secret-abc";
  // Setting a key must not change the file form at all: it is not masked or shortened, but written
  // as the same null as when there is none.
  EXPECT_EQ(with_key.to_file_json(), kBuiltInFileForm);
  const std::string compact = with_key.to_json();
  // The compact form has neither line breaks nor a space after colons. The file form has both, so
  // these two checks tell them apart.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find(": "), std::string::npos);
  EXPECT_TRUE(compact.starts_with(R"({"websocket_url":"","api_key":"secret-abc","min_tier":"C",)"))
      << compact;
}

TEST(SettingsJson, EveryFieldRoundTrips) {
  const RuntimeSettings full = full_record();
  EXPECT_EQ(RuntimeSettings::from_json(full.to_json()), full);
  RuntimeSettings without_key = full;
  // The file form drops the key, so the record read back from it equals the original in everything
  // but that field.
  without_key.api_key.reset();
  EXPECT_EQ(RuntimeSettings::from_json(full.to_file_json()), without_key);
  // The ratio is a float and must be printed with the shortest digits that identify it. Widened to
  // double first, 0.35f would come out as 0.3499999940395355.
  EXPECT_NE(full.to_json().find(R"("pattern_pane_ratio":0.35,)"), std::string::npos);
}

TEST(SettingsJson, NonFiniteRatioIsWrittenAsNull) {
  // JSON has no notation for NaN or infinity, and writing one would make the whole text
  // unreadable. Null is valid for this optional field and reads back as no ratio.
  for (float ratio : {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY}) {
    RuntimeSettings s;
    s.pattern_pane_ratio = ratio;
    EXPECT_NE(s.to_json().find(R"("pattern_pane_ratio":null,)"), std::string::npos);
  }
}

TEST(SettingsFromJson, MissingKeysTakeTheirDefaults) {
  // Unknown keys are skipped whatever their value, even when repeated, while a repeated known key
  // is an error. White space around the object is accepted too. Only the three keys with known
  // names here are required.
  auto s = RuntimeSettings::from_json(
      R"(  {"min_tier":"B","max_alerts":500,"audio_alerts":false,"unknown":[1,{}],"unknown":0}  )");
  ASSERT_TRUE(s) << s.error();
  RuntimeSettings expected;
  expected.min_tier = "B";
  expected.max_alerts = 500;
  expected.audio_alerts = false;
  EXPECT_EQ(*s, expected);
}

TEST(SettingsFromJson, AcceptsNullForOptionalFieldsAndNumbersForTheRatio) {
  // The ratio is given as the integer 1 and must read as 1.0f. Integer fields are stricter:
  // max_alerts refuses 1.0.
  auto s = RuntimeSettings::from_json(
      R"({"min_tier":"C","max_alerts":0,"audio_alerts":true,"api_key":null,"api_url":null,
          "bottom_panes_height":null,"pattern_pane_ratio":1,"max_float_filter":-5})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->pattern_pane_ratio, 1.0f);
  EXPECT_EQ(s->max_float_filter, -5);
  EXPECT_FALSE(s->api_url);
}

TEST(SettingsFromJson, RejectsBadRecordsNamingTheKey) {
  // Holds the three required members without braces, so that a case can append one bad member and
  // fail for that reason alone, or wrap the members in the wrong brackets.
  const std::string base = R"("min_tier":"C","max_alerts":1,"audio_alerts":true)";
  struct Case {
    std::string json, key;
  };
  // The cases cover missing required keys, wrong types, null for fields that are not optional, and
  // values just outside a range. For example, 4294967296 is one more than 32 unsigned bits hold,
  // and 9223372036854775808 is one more than a signed 64-bit integer holds. Errors inside a list
  // name the list, so an alert_tones entry with a missing, repeated or mistyped member reports
  // `alert_tones`. Text that is not a single JSON object reports JSON instead of a key.
  const std::vector<Case> cases = {
      {R"({"max_alerts":1,"audio_alerts":true})", "`min_tier`"},
      {R"({"min_tier":"C","audio_alerts":true})", "`max_alerts`"},
      {R"({"min_tier":"C","max_alerts":1})", "`audio_alerts`"},
      {"{" + base + R"(,"sound_volume":300})", "`sound_volume`"},
      {"{" + base + R"(,"sound_volume":-1})", "`sound_volume`"},
      {R"({"min_tier":"C","max_alerts":-1,"audio_alerts":true})", "`max_alerts`"},
      {R"({"min_tier":"C","max_alerts":1.0,"audio_alerts":true})", "`max_alerts`"},
      {R"({"min_tier":"C","max_alerts":"1","audio_alerts":true})", "`max_alerts`"},
      {"{" + base + R"(,"bottom_panes_height":4294967296})", "`bottom_panes_height`"},
      {"{" + base + R"(,"max_float_filter":9223372036854775808})", "`max_float_filter`"},
      {"{" + base + R"(,"show_squeeze":null})", "`show_squeeze`"},
      {"{" + base + R"(,"show_squeeze":1})", "`show_squeeze`"},
      {"{" + base + R"(,"desktop_notifications":"false"})", "`desktop_notifications`"},
      {"{" + base + R"(,"desktop_notifications":null})", "`desktop_notifications`"},
      {"{" + base + R"(,"gap_fill":"yes"})", "`gap_fill`"},
      {"{" + base + R"(,"gap_fill":null})", "`gap_fill`"},
      {"{" + base + R"(,"journal_retention_days":-1})", "`journal_retention_days`"},
      {"{" + base + R"(,"journal_max_mb":4294967296})", "`journal_max_mb`"},
      {"{" + base + R"(,"alert_cooldown_secs":-1})", "`alert_cooldown_secs`"},
      {"{" + base + R"(,"speech_tiers":"A"})", "`speech_tiers`"},
      {"{" + base + R"(,"news_include_words":["FDA",1]})", "`news_include_words`"},
      {"{" + base + R"(,"alert_tones":[{"tier":"A","kind":"squeeze","tone":"gong"}]})",
       "`alert_tones`"},
      {"{" + base +
           R"(,"alert_tones":[{"tier":"A","kind":"x","tone":"gong","on":true,"on":false}]})",
       "`alert_tones`"},
      {"{" + base + R"(,"alert_tones":[{"tier":"A","kind":"x","tone":"gong","on":1}]})",
       "`alert_tones`"},
      {R"({"min_tier":null,"max_alerts":1,"audio_alerts":true})", "`min_tier`"},
      {"{" + base + R"(,"pattern_pane_ratio":"0.5"})", "`pattern_pane_ratio`"},
      {"{" + base + R"(,"min_tier":"A"})", "duplicate field `min_tier`"},
      {"{" + base + R"(} {})", "JSON"},
      {"[" + base + "]", "JSON"},
      {"", "JSON"},
  };
  for (const auto& c : cases) {
    auto s = RuntimeSettings::from_json(c.json);
    ASSERT_FALSE(s) << c.json;
    // Looks for the key inside the message instead of comparing the whole text, so the wording
    // around it may change freely.
    EXPECT_NE(s.error().find(c.key), std::string::npos) << c.json << " -> " << s.error();
  }
}

TEST(SettingsFromJson, ErrorNeverRepeatsTheKey) {
  // The array is the wrong type for api_key, which provokes an error about the very value that
  // must stay out of the message.
  auto s = RuntimeSettings::from_json(
      R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_key":["secret-xyz"]})");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("`api_key`"), std::string::npos) << s.error();
  EXPECT_EQ(s.error().find("secret-xyz"), std::string::npos) << s.error();
}

TEST(SettingsMigrate, LegacyWebsocketUrlBecomesApiUrl) {
  struct Case {
    std::string websocket_url;
    std::optional<std::string> api_url, expected;
  };
  const std::vector<Case> cases = {
      {"wss://host/api/ws/alerts", std::nullopt, "https://host"},
      {"ws://host:9000/api/ws/alerts?x=1", std::nullopt, "http://host:9000"},
      {"wss://host", std::nullopt, "https://host"},
      {"ws://a/api/ws/alerts/api/ws/alerts", std::nullopt, "http://a"},
      {"", std::nullopt, std::nullopt},
      {"wss://host/api/ws/alerts", "http://kept", "http://kept"},
      {"wss://host/api/ws/alerts", "", ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    RuntimeSettings s;
    s.websocket_url = c.websocket_url;
    s.api_url = c.api_url;
    const bool migrated = s.migrate();
    EXPECT_EQ(s.api_url, c.expected) << c.websocket_url;
    // The legacy field is only read. It keeps its value, so migrating again finds api_url set and
    // does nothing.
    EXPECT_EQ(s.websocket_url, c.websocket_url);
    // The result must be true exactly when api_url changed, so that a caller can tell whether
    // there is something new to save.
    EXPECT_EQ(migrated, c.api_url != c.expected);
    // The count must be zero when nothing was migrated. The "?" merely completes the search text
    // for cases that expect no URL.
    EXPECT_EQ(
        log.count("INFO", "Migrating legacy websocket_url to api_url: " + c.expected.value_or("?")),
        migrated ? 1u : 0u)
        << log.dump();
  }
}

class SettingsFile : public TempHome {};

TEST_F(SettingsFile, PathFollowsXdgConfigHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<fs::path> expected;
  };
  // XDG_CONFIG_HOME counts only when it is an absolute path. If it is relative, empty or unset,
  // .config under HOME is used, and HOME has to be absolute as well. With neither usable there is
  // no path, instead of one relative to the working directory.
  const std::vector<Case> cases = {
      {"/xdg", "/home/u", fs::path("/xdg/alert-monitor-gui/settings.json")},
      {"relative/xdg", "/home/u", fs::path("/home/u/.config/alert-monitor-gui/settings.json")},
      {"", "/home/u", fs::path("/home/u/.config/alert-monitor-gui/settings.json")},
      {std::nullopt, "/home/u", fs::path("/home/u/.config/alert-monitor-gui/settings.json")},
      {std::nullopt, "relative-home", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed in every round, so no case inherits a value from the one
    // before. TempHome restores the originals afterwards.
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
    EXPECT_EQ(RuntimeSettings::settings_path(), c.expected)
        << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST_F(SettingsFile, SaveWritesTheFileFormAndCreatesTheDirectory) {
  LogCapture log;
  RuntimeSettings s = full_record();
  // The test has not created the configuration directory, so save has to do that itself.
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_text(settings_file()), s.to_file_json());
  EXPECT_EQ(read_text(settings_file()).find("k-123"), std::string::npos);
  EXPECT_TRUE(log.contains("INFO", "Settings saved to " + settings_file().string())) << log.dump();
  EXPECT_EQ(RuntimeSettings::read_file(settings_file())->min_tier, "A");
  // Nothing but the file itself is left in the directory.
  std::size_t entries = 0;
  // Saving goes through a new file that takes the place of the old one. A second entry here would
  // be a temporary file left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings_file().parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFile, SaveReplacesTheFileInsteadOfRewritingIt) {
  write_settings("old content");
  // A reader that opened the old file keeps seeing it whole: the new text is a new file.
  const int old_fd = ::open(settings_file().c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(RuntimeSettings{}.save());
  char buf[64] = {};
  // The descriptor still refers to the file that was opened before the save. Had save truncated
  // and rewritten that file in place, this would read the start of the new JSON. pread takes an
  // explicit offset, so the position of the descriptor does not matter.
  const ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
  ::close(old_fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "old content");
  EXPECT_EQ(read_text(settings_file()), kBuiltInFileForm);
}

TEST_F(SettingsFile, SaveFailuresAreReportedAndLogNothing) {
  LogCapture log;
  ::setenv("HOME", "", 1);
  // TempHome has already cleared XDG_CONFIG_HOME, so with an empty HOME no settings path can be
  // formed.
  auto no_dir = RuntimeSettings{}.save();
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Could not determine config directory");

  // The configuration directory lies under a regular file: it cannot be created.
  ::setenv("HOME", home_.c_str(), 1);
  // The temporary ofstream is closed at the end of this statement, so the regular file exists
  // before save tries to create a directory below it.
  std::ofstream(home_ / "file") << "x";
  ::setenv("XDG_CONFIG_HOME", (home_ / "file" / "cfg").c_str(), 1);
  auto blocked = RuntimeSettings{}.save();
  ASSERT_FALSE(blocked);
  // The message of the system error is passed on unchanged. Building it from the error code keeps
  // the test independent of the library's wording.
  EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_FALSE(log.contains("", "Settings saved to")) << log.dump();
}

TEST_F(SettingsFile, UnusableFilesReadAsNothing) {
  EXPECT_FALSE(RuntimeSettings::read_file(settings_file()));  // missing
  // Creates settings.json itself as a directory, so the path exists but cannot be read as a file.
  // It is empty, which lets the plain remove below delete it.
  fs::create_directories(settings_file());                    // a directory in its place
  EXPECT_FALSE(RuntimeSettings::read_file(settings_file()));
  fs::remove(settings_file());
  // In order: an empty file, an unfinished object, a missing audio_alerts, text after the object,
  // and a byte that is not valid UTF-8. Each must be refused as a whole, with no partly filled
  // record.
  for (const std::string text :
       {"", "{", "{\"min_tier\":\"B\",\"max_alerts\":5}",
        "{\"min_tier\":\"B\",\"max_alerts\":5,\"audio_alerts\":true}x",
        "{\"min_tier\":\"\xff\",\"max_alerts\":5,\"audio_alerts\":true}"}) {
    write_settings(text);
    EXPECT_FALSE(RuntimeSettings::read_file(settings_file())) << text;
  }
}

// Start-up with no usable file never reaches the secret store, so this runs without one.
TEST_F(SettingsFile, StartupFallsBackToTheBuiltInRecord) {
  // The round without a file has to come first, because both rounds share one home and the second
  // writes the file. Its text lacks audio_alerts, so it is unusable, and the api_url in it must
  // not leak into the defaults.
  for (const std::optional<std::string>& file :
       {std::optional<std::string>(),
        std::optional<std::string>(R"({"min_tier":"B","max_alerts":500,"api_url":"x"})")}) {
    if (file) write_settings(*file);
    LogCapture log;
    EXPECT_EQ(load_settings_for_startup(), RuntimeSettings{});
    EXPECT_TRUE(log.contains("INFO",
                             "No saved settings found, using built-in defaults. Configure "
                             "WebSocket URL in Settings."))
        << log.dump();
    EXPECT_FALSE(log.contains("", "Loaded saved settings from")) << log.dump();
    // Exactly one entry: a broken file adds no warning of its own and is treated like a missing
    // one.
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();
  }
}

}  // namespace
}  // namespace kestrune
