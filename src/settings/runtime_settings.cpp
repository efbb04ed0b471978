/*
 * Reads, checks and writes the settings record kept as JSON, and moves the API key out of that
 * file into the secret store. for_each_field lists the fields once; from_json and write_record
 * both walk it and pick a read() or write_value() overload by member type. At start-up the file is
 * parsed, an old websocket_url yields api_url, and a key found in the file goes to the store. Only
 * then is the key fetched, by a direct call or through a KeyStore with a time limit. A failed load
 * ends in built-in defaults or a missing key, not in an error to the caller.
 */
#include "kestrune/settings/runtime_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrune/model/json_writer.hpp"
#include "kestrune/runtime/file_replace.hpp"
#include "kestrune/settings/endpoints.hpp"
#include "kestrune/settings/keyring.hpp"
#include "settings_log.hpp"

namespace kestrune {
namespace fs = std::filesystem;

std::string default_float_color_scheme() {
  return "green-cyan-red";
}
std::string default_volume_color_scheme() {
  return "orange-magenta";
}
std::string default_alert_sound() {
  return "beep";
}
std::string default_protocol() {
  return "ws";
}
std::string default_quic_url() {
  return std::string(kDefaultQuicUrl);
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using Result = std::expected<void, std::string>;

std::string invalid_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

std::string out_of_range(std::string_view key, std::string_view range) {
  return "value of `" + std::string(key) + "` out of range: expected " + std::string(range);
}

Result read(std::string_view key, element value, std::string& out) {
  if (value.type() != element_type::STRING) return std::unexpected(invalid_type(key, "a string"));
  out = std::string(value.get_string().value_unsafe());
  return {};
}

Result read(std::string_view key, element value, bool& out) {
  if (value.type() != element_type::BOOL) return std::unexpected(invalid_type(key, "a boolean"));
  out = value.get_bool().value_unsafe();
  return {};
}

// Integers only (no fractions or exponents), within the range of `Int`.
template <class Int>
Result read_int(std::string_view key, element value, Int& out, std::string_view range) {
  // For uint8_t this gives 0 and 255, so 255 is taken while 256 and -1 are refused as out of
  // range.
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  switch (value.type()) {
    case element_type::INT64: {
      const std::int64_t v = value.get_int64().value_unsafe();
      // The v > 0 test keeps negative numbers out of the unsigned comparison: for int64_t, -5
      // would turn into 18446744073709551611 and fail against hi.
      if (v < lo || (v > 0 && static_cast<std::uint64_t>(v) > hi)) {
        return std::unexpected(out_of_range(key, range));
      }
      out = static_cast<Int>(v);
      return {};
    }
    // simdjson reports UINT64 only for numbers above the int64_t maximum, so for int64_t and the
    // narrower types this case ends in the range error; only uint64_t takes the value.
    case element_type::UINT64: {
      const std::uint64_t v = value.get_uint64().value_unsafe();
      if (v > hi) return std::unexpected(out_of_range(key, range));
      out = static_cast<Int>(v);
      return {};
    }
    default:
      return std::unexpected(invalid_type(key, "an integer"));
  }
}

Result read(std::string_view key, element value, std::uint64_t& out) {
  return read_int(key, value, out, "an integer from 0 to 18446744073709551615");
}
Result read(std::string_view key, element value, std::int64_t& out) {
  return read_int(key, value, out, "a 64-bit signed integer");
}
Result read(std::string_view key, element value, std::uint8_t& out) {
  return read_int(key, value, out, "an integer from 0 to 255");
}
Result read(std::string_view key, element value, std::uint32_t& out) {
  return read_int(key, value, out, "an integer from 0 to 4294967295");
}

Result read(std::string_view key, element value, float& out) {
  switch (value.type()) {
    case element_type::DOUBLE:
      out = static_cast<float>(value.get_double().value_unsafe());
      return {};
    case element_type::INT64:
      out = static_cast<float>(value.get_int64().value_unsafe());
      return {};
    case element_type::UINT64:
      out = static_cast<float>(value.get_uint64().value_unsafe());
      return {};
    default:
      return std::unexpected(invalid_type(key, "a number"));
  }
}

Result read(std::string_view key, element value, std::vector<std::string>& out) {
  if (value.type() != element_type::ARRAY) {
    return std::unexpected(invalid_type(key, "an array of strings"));
  }
  out.clear();
  // named: g++ 12 takes a range over the temporary for a dangling pointer
  const simdjson::dom::array items = value.get_array().value_unsafe();
  for (element item : items) {
    if (item.type() != element_type::STRING) {
      return std::unexpected(invalid_type(key, "an array of strings"));
    }
    out.emplace_back(item.get_string().value_unsafe());
  }
  return {};
}

// Each cell an object with exactly its four keys, each once.
Result read(std::string_view key, element value, std::vector<AlertTone>& out) {
  const auto bad = [key] { return std::unexpected(invalid_type(key, "an array of tone cells")); };
  if (value.type() != element_type::ARRAY) return bad();
  out.clear();
  // named: g++ 12 takes a range over the temporary for a dangling pointer
  const simdjson::dom::array items = value.get_array().value_unsafe();
  for (element item : items) {
    if (item.type() != element_type::OBJECT) return bad();
    AlertTone cell;
    // Each of the four names owns one bit, so a complete cell adds up to 1 + 2 + 4 + 8 = 15.
    // Without "on" the sum stays 7 and the cell is refused; a second "tier" finds bit 1 already
    // set.
    unsigned seen = 0;
    const simdjson::dom::object fields = item.get_object().value_unsafe();
    for (auto [name, v] : fields) {
      unsigned bit = 0;
      Result r;
      if (name == "tier") {
        bit = 1;
        r = read(key, v, cell.tier);
      } else if (name == "kind") {
        bit = 2;
        r = read(key, v, cell.kind);
      } else if (name == "tone") {
        bit = 4;
        r = read(key, v, cell.tone);
      } else if (name == "on") {
        bit = 8;
        r = read(key, v, cell.on);
      }
      if (bit == 0 || (seen & bit) != 0 || !r) return bad();
      seen |= bit;
    }
    if (seen != 15) return bad();
    out.push_back(std::move(cell));
  }
  return {};
}

// JSON null becomes none here, while for a plain member it is a type error. The value goes into
// `inner` first, so a failure leaves `out` as it was. An overload for a new inner type must be
// declared above this template, because the call inside does not see later ones in this unnamed
// namespace.
template <class T>
Result read(std::string_view key, element value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read(key, value, inner); !r) return r;
  out = std::move(inner);
  return {};
}

// The record's keys in declared order, each with its member.
template <class Settings, class Visitor>
void for_each_field(Settings& s, Visitor&& visit) {
  // An entry's position is its index in from_json's `seen`, and the written keys follow the same
  // order. A member missing from this list is neither read nor saved. The visitor has no way to
  // end the walk early.
  visit("websocket_url", s.websocket_url);
  visit("api_key", s.api_key);
  visit("min_tier", s.min_tier);
  visit("max_alerts", s.max_alerts);
  visit("audio_alerts", s.audio_alerts);
  visit("show_hod_break", s.show_hod_break);
  visit("show_lod_break", s.show_lod_break);
  visit("show_volume_accel", s.show_volume_accel);
  visit("show_top_reversal", s.show_top_reversal);
  visit("show_bottom_reversal", s.show_bottom_reversal);
  visit("show_squeeze", s.show_squeeze);
  visit("show_micro_squeeze", s.show_micro_squeeze);
  visit("show_open_momentum", s.show_open_momentum);
  visit("show_fade_entry", s.show_fade_entry);
  visit("show_hod_reversal", s.show_hod_reversal);
  visit("show_lod_bounce", s.show_lod_bounce);
  visit("show_tier_a", s.show_tier_a);
  visit("show_tier_b", s.show_tier_b);
  visit("show_tier_c", s.show_tier_c);
  visit("float_color_scheme", s.float_color_scheme);
  visit("volume_color_scheme", s.volume_color_scheme);
  visit("alert_sound", s.alert_sound);
  visit("sound_volume", s.sound_volume);
  visit("api_url", s.api_url);
  visit("bottom_panes_height", s.bottom_panes_height);
  visit("pattern_pane_ratio", s.pattern_pane_ratio);
  visit("filter_news_by_symbol", s.filter_news_by_symbol);
  visit("filter_patterns_by_symbol", s.filter_patterns_by_symbol);
  visit("max_float_filter", s.max_float_filter);
  visit("startup_alerts_limit", s.startup_alerts_limit);
  visit("startup_news_limit", s.startup_news_limit);
  visit("protocol", s.protocol);
  visit("quic_url", s.quic_url);
  visit("desktop_notifications", s.desktop_notifications);
  visit("gap_fill", s.gap_fill);
  visit("journal_retention_days", s.journal_retention_days);
  visit("journal_max_mb", s.journal_max_mb);
  visit("alert_cooldown_secs", s.alert_cooldown_secs);
  visit("alert_tones", s.alert_tones);
  visit("speech_tiers", s.speech_tiers);
  visit("signal_watchlist_only", s.signal_watchlist_only);
  visit("news_include_words", s.news_include_words);
  visit("news_exclude_words", s.news_exclude_words);
  visit("news_include_tone", s.news_include_tone);
}

// Other keys may be missing and then keep the member's default. A name here must match one in
// for_each_field, or its absence goes unnoticed.
constexpr std::array<std::string_view, 3> kRequiredKeys = {"min_tier", "max_alerts",
                                                           "audio_alerts"};

void write_value(JsonWriter& w, const std::string& v) {
  w.string(v);
}
void write_value(JsonWriter& w, bool v) {
  w.boolean(v);
}
void write_value(JsonWriter& w, std::uint64_t v) {
  w.uint64(v);
}
void write_value(JsonWriter& w, std::int64_t v) {
  w.int64(v);
}
// Without this overload a uint8_t would convert equally well to bool, float and the wider
// integers, and the call would be ambiguous.
void write_value(JsonWriter& w, std::uint8_t v) {
  w.uint64(v);
}
void write_value(JsonWriter& w, std::uint32_t v) {
  w.uint64(v);
}
void write_value(JsonWriter& w, float v) {
  w.float32(v);  // a ratio that is not finite is written as null
}
void write_value(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& item : v) w.string(item);
  w.end_array();
}
void write_value(JsonWriter& w, const std::vector<AlertTone>& v) {
  w.begin_array();
  for (const auto& cell : v) {
    w.begin_object();
    w.key("tier").string(cell.tier);
    w.key("kind").string(cell.kind);
    w.key("tone").string(cell.tone);
    w.key("on").boolean(cell.on);
    w.end_object();
  }
  w.end_array();
}
template <class T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

std::string write_record(const RuntimeSettings& settings, JsonWriter::Style style) {
  JsonWriter w(style);
  w.begin_object();
  for_each_field(settings, [&w](std::string_view key, const auto& member) {
    w.key(key);
    write_value(w, member);
  });
  w.end_object();
  return w.take();
}

// An unset, empty or relative XDG_CONFIG_HOME falls through to HOME. With XDG_CONFIG_HOME=cfg and
// HOME=/home/u the result is /home/u/.config. With no absolute path in either there is none, and
// settings are neither loaded nor saved.
std::optional<fs::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
    if (fs::path p(xdg); p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    // A relative HOME would put the file wherever the process happens to run.
    if (fs::path p(home); p.is_absolute()) return p / ".config";
  }
  return std::nullopt;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty one matches at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::optional<fs::path> RuntimeSettings::settings_dir() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "alert-monitor-gui";
}

std::optional<fs::path> RuntimeSettings::settings_path() {
  auto dir = settings_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

// Takes the fields in document order, stops at the first error, and checks the required keys last.
// Unknown keys are ignored, so a file with extra entries still loads.
std::expected<RuntimeSettings, std::string> RuntimeSettings::from_json(element value) {
  if (value.type() != element_type::OBJECT) {
    return std::unexpected("invalid settings: expected a JSON object");
  }
  RuntimeSettings settings;
  // One mark per field, sized by the field list itself so a new field can never run past it.
  std::size_t fields = 0;
  for_each_field(settings, [&fields](std::string_view, auto&) { ++fields; });
  std::vector<bool> seen(fields, false);
  std::string error;
  const simdjson::dom::object object = value.get_object().value_unsafe();
  for (auto [key, field_value] : object) {
    std::size_t index = 0;
    bool known = false;
    for_each_field(settings, [&](std::string_view name, auto& member) {
      // The visitor cannot leave the walk, so after a match or an error the remaining visits only
      // count. In {"min_tier":"A","min_tier":"B"} the second key finds its mark set and the record
      // is refused.
      if (!known && error.empty() && name == key) {
        known = true;
        if (seen[index]) {
          error = "duplicate field `" + std::string(name) + "`";
        } else if (auto r = read(name, field_value, member); !r) {
          error = r.error();
        }
        seen[index] = true;
      }
      ++index;
    });
    if (!error.empty()) return std::unexpected("invalid settings: " + error);
  }
  std::size_t index = 0;
  for_each_field(settings, [&](std::string_view name, auto&) {
    for (auto required : kRequiredKeys) {
      if (error.empty() && name == required && !seen[index]) {
        error = "missing field `" + std::string(name) + "`";
      }
    }
    ++index;
  });
  if (!error.empty()) return std::unexpected("invalid settings: " + error);
  return settings;
}

std::expected<RuntimeSettings, std::string> RuntimeSettings::from_json(std::string_view json) {
  // Has to live until from_json returns, since `value` points into it. padded_string copies the
  // text and adds the spare bytes that simdjson may read past the end.
  simdjson::dom::parser parser;
  element value;
  if (auto err = parser.parse(simdjson::padded_string(json)).get(value); err) {
    return std::unexpected(std::string("invalid settings JSON: ") + simdjson::error_message(err));
  }
  return from_json(value);
}

// An absent, unreadable or invalid file gives none alike; the parse error is dropped here, and
// start-up then uses the defaults.
std::optional<RuntimeSettings> RuntimeSettings::read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto settings = from_json(text.view());
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

// Fills api_url from an old websocket_url, in this record only and not in the file. Returns true
// when api_url was set; one that is already present is kept, even if empty.
bool RuntimeSettings::migrate() {
  if (api_url || websocket_url.empty()) return false;
  std::string base = websocket_url.substr(0, websocket_url.find(kAlertsFeedPath));
  replace_all(base, "ws://", "http://");
  replace_all(base, "wss://", "https://");
  settings_detail::logger()->info("Migrating legacy websocket_url to api_url: {}", base);
  api_url = std::move(base);
  return true;
}

std::optional<RuntimeSettings> RuntimeSettings::load() {
  auto settings = load_without_key_read();
  // A key is present here only when the store has just refused to take it from the file; otherwise
  // the store is asked.
  if (settings && !settings->api_key) settings->api_key = keyring_get();
  return settings;
}

// Does not fetch the key, but may write it: a key found in the file goes to keyring_set in the
// calling thread, which can block until the store answers or the call times out. The returned
// record has a key only if that write failed.
std::optional<RuntimeSettings> RuntimeSettings::load_without_key_read() {
  const auto path = settings_path();
  if (!path) return std::nullopt;
  auto settings = read_file(*path);
  if (!settings) return std::nullopt;
  settings->migrate();

  std::optional<std::string> file_key = std::exchange(settings->api_key, std::nullopt);
  if (file_key && !file_key->empty()) {
    // The file is rewritten only after the store has taken the key, so the key is not lost between
    // the two steps. If the rewrite fails, the key stays in both and the next load moves it again.
    if (keyring_set(*file_key)) {
      // The store holds the key now: drop it from the file at once.
      if (auto saved = settings->save(); !saved) {
        settings_detail::logger()->warn(
            "Could not rewrite the settings file without the API key: {}", saved.error());
      }
    } else {
      // Keep the file as it is and use its key for this run.
      settings->api_key = std::move(file_key);
    }
  }
  return settings;
}

// Creates the directory if needed, then replaces the file. The API key is left out, so a changed
// key has to go to the secret store separately.
std::expected<void, std::string> RuntimeSettings::save() const {
  const auto path = settings_path();
  if (!path) return std::unexpected("Could not determine config directory");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = replace_file_atomically(*path, to_file_json()); !written) return written;
  settings_detail::logger()->info("Settings saved to {}", path->string());
  return {};
}

std::string RuntimeSettings::api_url_or_default() const {
  return api_url ? *api_url : std::string(kDefaultApiBaseUrl);
}

// Includes api_key in plain text when it is set, unlike to_file_json, so the result does not
// belong in a log or a file.
std::string RuntimeSettings::to_json() const {
  return write_record(*this, JsonWriter::Style::compact);
}

std::string RuntimeSettings::to_file_json() const {
  // The key is cleared on a copy, so the running record keeps it; the file gets a null api_key,
  // which reads back as none.
  RuntimeSettings without_key = *this;
  without_key.api_key.reset();
  return write_record(without_key, JsonWriter::Style::pretty);
}

namespace {

// The INFO lines that tell which record is in force.
RuntimeSettings loaded_or_built_in(std::optional<RuntimeSettings> loaded) {
  if (!loaded) {
    settings_detail::logger()->info(
        "No saved settings found, using built-in defaults. Configure WebSocket URL in Settings.");
    return RuntimeSettings{};
  }
  if (auto path = RuntimeSettings::settings_path()) {
    settings_detail::logger()->info("Loaded saved settings from {}", path->string());
  }
  return std::move(*loaded);
}

void warn_read_failed(const std::string& reason) {
  settings_detail::logger()->warn("Failed to read API key from keyring: {}", reason);
}

}  // namespace

RuntimeSettings load_settings_for_startup() {
  return loaded_or_built_in(RuntimeSettings::load());
}

// Waits at most `limit` for the read. If the store is slower, the record comes back without the
// key and `late_key` receives it on the KeyStore's worker thread, so what it captures must still
// exist then and allow use from another thread. It is called only with a key that is not empty,
// and not at all when the read was in time.
RuntimeSettings load_settings_for_startup(KeyStore& store, std::chrono::milliseconds limit,
                                          std::function<void(std::string)> late_key) {
  auto loaded = RuntimeSettings::load_without_key_read();
  // Without a file there is no key to read; a key refused by the store is this run's key.
  const bool read_key = loaded && !loaded->api_key;
  RuntimeSettings settings = loaded_or_built_in(std::move(loaded));
  if (!read_key) return settings;
  auto read = store.read(limit, [late_key = std::move(late_key)](KeyStore::ReadResult result) {
    if (!result) {
      warn_read_failed(result.error());
    } else if (*result && !(*result)->empty()) {
      settings_detail::logger()->info("API key read from the secret store after start-up");
      late_key(std::move(**result));
    }
  });
  // Three layers: no outer value means the time ran out, an error means the store failed, and an
  // inner none means it holds no key.
  if (!read) {
    settings_detail::logger()->warn(
        "The secret store did not answer within {} ms (it may be locked); starting without the "
        "API key, which is used as soon as the store answers",
        limit.count());
  } else if (!*read) {
    warn_read_failed(read->error());
  } else {
    settings.api_key = std::move(**read);
  }
  return settings;
}

}  // namespace kestrune
