#pragma once

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/settings/key_store.hpp"

namespace kestrune {

std::string default_float_color_scheme();
std::string default_volume_color_scheme();
std::string default_alert_sound();
std::string default_protocol();
std::string default_quic_url();

// One cell of the tone table: which tone an alert of this tier and kind plays, and whether it
// plays. Cells that are not in the list keep the page's default (tier A plays `alert_sound`).
struct AlertTone {
  std::string tier;  // "A" or "B"
  std::string kind;  // an alert type's JSON name, e.g. "hod_break"
  std::string tone;  // a palette name, or "none"
  bool on = true;

  bool operator==(const AlertTone&) const = default;
};

// The user's settings. Fields are in the order of their keys in every JSON form. The member
// initialisers are the built-in record, used when there is no valid settings file.
struct RuntimeSettings {
  std::string websocket_url;           // legacy full alert feed URL, read only by `migrate`
  std::optional<std::string> api_key;  // in memory only; the file always holds null
  std::string min_tier = "C";
  std::uint64_t max_alerts = 1000;
  bool audio_alerts = true;
  bool show_hod_break = true;
  bool show_lod_break = true;
  bool show_volume_accel = true;
  bool show_top_reversal = true;
  bool show_bottom_reversal = true;
  bool show_squeeze = true;
  bool show_micro_squeeze = true;
  bool show_open_momentum = true;
  bool show_fade_entry = true;
  bool show_hod_reversal = true;
  bool show_lod_bounce = true;
  bool show_tier_a = true;
  bool show_tier_b = true;
  bool show_tier_c = true;
  std::string float_color_scheme = default_float_color_scheme();
  std::string volume_color_scheme = default_volume_color_scheme();
  std::string alert_sound = default_alert_sound();
  std::uint8_t sound_volume = 30;
  std::optional<std::string> api_url;
  std::optional<std::uint32_t> bottom_panes_height;
  std::optional<float> pattern_pane_ratio;
  bool filter_news_by_symbol = true;
  bool filter_patterns_by_symbol = true;
  std::int64_t max_float_filter = 0;
  std::int64_t startup_alerts_limit = 50;
  std::int64_t startup_news_limit = 20;
  std::string protocol = default_protocol();
  std::string quic_url = default_quic_url();
  // Tier-A alerts reach the desktop's notification service while the window is in the background.
  bool desktop_notifications = true;
  // After the alert feed comes back, fetch the alerts it missed while it was down.
  bool gap_fill = true;
  // The session journal: entries older than this many days are removed (0 keeps them all), and
  // above this many megabytes the oldest are removed to make room (0: no cap). Read at start-up.
  std::uint32_t journal_retention_days = 30;
  std::uint32_t journal_max_mb = 2048;
  // A further alert of the same symbol and kind within this many seconds of the first stays
  // quiet (no tone, speech, notification or flash); 0 turns the cooldown off.
  std::uint32_t alert_cooldown_secs = 30;
  std::vector<AlertTone> alert_tones;
  // Tiers ("A", "B", "C") whose alerts are spoken; none by default.
  std::vector<std::string> speech_tiers;
  // Tones and speech only for symbols on the pattern watchlist.
  bool signal_watchlist_only = false;
  // News headlines: include words highlight (and may sound), exclude words hide.
  std::vector<std::string> news_include_words;
  std::vector<std::string> news_exclude_words;
  std::string news_include_tone = "none";

  bool operator==(const RuntimeSettings&) const = default;

  // Directory of the settings file and the alert cache: $XDG_CONFIG_HOME when it is absolute,
  // else $HOME/.config (HOME must be absolute), then "alert-monitor-gui". Nothing when neither
  // is usable.
  static std::optional<std::filesystem::path> settings_dir();
  static std::optional<std::filesystem::path> settings_path();

  // Reads the settings file, migrates it, moves a key found in it into the secret store and
  // reads the key from the store. Nothing when there is no valid file; logs nothing then.
  static std::optional<RuntimeSettings> load();

  // `load` without its last step: `api_key` is set only when the store refused a key found in
  // the file (that key is then this run's key and no read follows), else none.
  static std::optional<RuntimeSettings> load_without_key_read();

  // Reads one settings file as it is on disk (no migration, no secret store). Nothing when the
  // file is missing, unreadable or not a valid record.
  static std::optional<RuntimeSettings> read_file(const std::filesystem::path& path);

  // A record from JSON text or from a parsed value. Keys that are missing take their defaults,
  // except `min_tier`, `max_alerts` and `audio_alerts`, which are required; unknown keys are
  // ignored. Error texts name the key and never repeat a value.
  static std::expected<RuntimeSettings, std::string> from_json(std::string_view json);
  static std::expected<RuntimeSettings, std::string> from_json(simdjson::dom::element value);

  // Fills `api_url` from a legacy `websocket_url`; true when it did.
  bool migrate();

  // Writes the record to the settings file (pretty form, `api_key` null), replacing the file
  // atomically. Logs "Settings saved to <path>".
  std::expected<void, std::string> save() const;

  // `api_url` when present (also when empty), else the service's default base URL.
  std::string api_url_or_default() const;

  // Compact JSON with every key, `api_key` as held in memory: the answer to the page.
  std::string to_json() const;
  // The settings file's text: two-space indent, no trailing newline, `api_key` null.
  std::string to_file_json() const;
};

// The start-up read: the loaded settings, or the built-in record with the INFO lines telling
// which one is in force.
RuntimeSettings load_settings_for_startup();

// The same with the key read through `store`, waiting for it at most `limit` so that a locked
// or silent keyring cannot hold up the window. A key that arrives later goes to `late_key`
// (called on the store's thread).
RuntimeSettings load_settings_for_startup(KeyStore& store, std::chrono::milliseconds limit,
                                          std::function<void(std::string)> late_key);

}  // namespace kestrune
