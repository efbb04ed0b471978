#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/model/json_writer.hpp"
#include "kestrune/model/time.hpp"

namespace kestrune {

// Enumerators are spelled as their wire strings.
enum class AlertType {
  hod_break,
  lod_break,
  volume_acceleration,
  top_reversal,
  bottom_reversal,
  squeeze,
  micro_squeeze,
  open_momentum,
  fade_entry,
  hod_reversal,
  lod_bounce,
};
inline constexpr std::array<AlertType, 11> kAllAlertTypes = {
    AlertType::hod_break,     AlertType::lod_break,       AlertType::volume_acceleration,
    AlertType::top_reversal,  AlertType::bottom_reversal, AlertType::squeeze,
    AlertType::micro_squeeze, AlertType::open_momentum,   AlertType::fade_entry,
    AlertType::hod_reversal,  AlertType::lod_bounce,
};

enum class QualityTier { A, B, C };
enum class TradeRecommendation { TAKE, CAUTION, PASS };

std::string_view wire_name(AlertType t);
std::string_view display_name(AlertType t);         // "HOD Break", "Volume Accel", ...
char code_letter(AlertType t);                      // H, L, V, T, B, S, M, O, F, R, D
std::string_view wire_name(QualityTier t);          // "A", "B", "C"
std::string_view wire_name(TradeRecommendation r);  // "TAKE", "CAUTION", "PASS"

// Rank used for the minimum-tier filter: A = 0 (best), B = 1, C = 2.
int tier_rank(QualityTier t);

// Strict parses: exactly a wire string, else "unknown variant `X`, expected one of ...".
std::expected<AlertType, std::string> parse_alert_type(std::string_view s);
std::expected<QualityTier, std::string> parse_tier(std::string_view s);
std::expected<TradeRecommendation, std::string> parse_recommendation(std::string_view s);

// Lenient parses for rows built from raw server records and for the minimum-tier setting.
AlertType alert_type_from_str_lenient(std::string_view s);  // unknown -> hod_break
QualityTier tier_from_str_lenient(std::string_view s);      // upper-cased; "A"/"B", else C
TradeRecommendation recommendation_from_str_lenient(
    std::optional<std::string_view> s);  // exactly "TAKE"/"PASS", else CAUTION

// The display record of one alert; fields in JSON key order.
struct AlertRow {
  UtcTime timestamp{};
  std::optional<UtcTime> bar_timestamp;
  std::string symbol;
  AlertType alert_type = AlertType::hod_break;
  char32_t alert_type_code = U'H';  // one Unicode character, written as a one-character string
  std::string alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0;
  QualityTier tier = QualityTier::C;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<UtcTime> reverse_split_date;
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  TradeRecommendation recommendation = TradeRecommendation::CAUTION;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
  std::optional<std::int64_t> session_volume;
  std::optional<std::string> session_volume_display;
  // Added by this client, never by the service: when the alert reached the core (on the
  // service's clock, to the millisecond), and whether it was fetched after a reconnect instead
  // of arriving live. Left out of the JSON when absent / false.
  std::optional<UtcTime> received_at;
  bool recovered = false;
  // Added by the intake: a further alert of its symbol and kind within the user's cooldown. It
  // is listed like any other but makes no tone, speech, notification or flash.
  bool cooldown_repeat = false;

  bool operator==(const AlertRow&) const = default;
};

// Writes one row as a JSON object (keys in declared order, null/skip rules applied).
void write_json(JsonWriter& w, const AlertRow& row);
std::string to_json(const AlertRow& row);
// A JSON array of rows.
std::string to_json(std::span<const AlertRow> rows);

// Reads one row from a JSON object / a list of rows from a JSON array. Errors name the key or
// value: "missing field `reasoning`", "invalid type: ...", "unknown variant `X`, ...".
std::expected<AlertRow, std::string> alert_row_from_json(std::string_view json);
std::expected<std::vector<AlertRow>, std::string> alert_rows_from_json(std::string_view json);
// Only the first `limit` rows of the array are read; the rest need only be well-formed JSON.
std::expected<std::vector<AlertRow>, std::string> alert_rows_from_json(std::string_view json,
                                                                       std::size_t limit);

}  // namespace kestrune
