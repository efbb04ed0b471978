/*
 * Maps the alert type, tier and recommendation enums to their wire texts and back. Alert types
 * share one table indexed by enum value, while the two small enums use switches and comparisons.
 * Each has a strict parser, which reports the bad value with the accepted choices, and a lenient
 * one, which always returns a value by falling back to a default.
 */
#include "json_read.hpp"
#include "kestrune/model/alert_row.hpp"

namespace kestrune {

namespace {

struct AlertTypeInfo {
  std::string_view wire;
  std::string_view display;
  char code;
};

// Row i must describe the enumerator with value i: info() indexes by the enum value, and
// parse_alert_type casts the matching index back to the enum.
constexpr std::array<AlertTypeInfo, 11> kAlertTypes = {{
    {"hod_break", "HOD Break", 'H'},
    {"lod_break", "LOD Break", 'L'},
    {"volume_acceleration", "Volume Accel", 'V'},
    {"top_reversal", "Top Reversal", 'T'},
    {"bottom_reversal", "Bottom Reversal", 'B'},
    {"squeeze", "Squeeze", 'S'},
    {"micro_squeeze", "Micro Squeeze", 'M'},
    {"open_momentum", "Open Momentum", 'O'},
    {"fade_entry", "Fade Entry", 'F'},
    {"hod_reversal", "HOD Reversal", 'R'},
    {"lod_bounce", "LOD Bounce", 'D'},
}};

const AlertTypeInfo& info(AlertType t) {
  return kAlertTypes[static_cast<std::size_t>(t)];
}

}  // namespace

std::string_view wire_name(AlertType t) {
  return info(t).wire;
}
std::string_view display_name(AlertType t) {
  return info(t).display;
}
char code_letter(AlertType t) {
  return info(t).code;
}

std::string_view wire_name(QualityTier t) {
  switch (t) {
    case QualityTier::A:
      return "A";
    case QualityTier::B:
      return "B";
    case QualityTier::C:
      return "C";
  }
  // Reached only when the value is not a named enumerator.
  return "C";
}

std::string_view wire_name(TradeRecommendation r) {
  switch (r) {
    case TradeRecommendation::TAKE:
      return "TAKE";
    case TradeRecommendation::CAUTION:
      return "CAUTION";
    case TradeRecommendation::PASS:
      return "PASS";
  }
  return "CAUTION";
}

int tier_rank(QualityTier t) {
  // The rank is the enumerator's own value, A being 0 and C 2, so reordering the enum changes it.
  return static_cast<int>(t);
}

std::expected<AlertType, std::string> parse_alert_type(std::string_view s) {
  for (std::size_t i = 0; i < kAlertTypes.size(); ++i) {
    if (kAlertTypes[i].wire == s) return static_cast<AlertType>(i);
  }
  // The choices are spelled out again in table order, so a new row in kAlertTypes must be added
  // here as well.
  return std::unexpected(json::unknown_variant(
      s,
      {"hod_break", "lod_break", "volume_acceleration", "top_reversal", "bottom_reversal",
       "squeeze", "micro_squeeze", "open_momentum", "fade_entry", "hod_reversal", "lod_bounce"}));
}

std::expected<QualityTier, std::string> parse_tier(std::string_view s) {
  if (s == "A") return QualityTier::A;
  if (s == "B") return QualityTier::B;
  if (s == "C") return QualityTier::C;
  return std::unexpected(json::unknown_variant(s, {"A", "B", "C"}));
}

std::expected<TradeRecommendation, std::string> parse_recommendation(std::string_view s) {
  if (s == "TAKE") return TradeRecommendation::TAKE;
  if (s == "CAUTION") return TradeRecommendation::CAUTION;
  if (s == "PASS") return TradeRecommendation::PASS;
  return std::unexpected(json::unknown_variant(s, {"TAKE", "CAUTION", "PASS"}));
}

AlertType alert_type_from_str_lenient(std::string_view s) {
  // Matching stays case-sensitive, so "HOD_BREAK" gets the default just as an unknown text does.
  return parse_alert_type(s).value_or(AlertType::hod_break);
}

QualityTier tier_from_str_lenient(std::string_view s) {
  // Only a one-letter text can upper-case to "A" or "B".
  if (s.size() == 1) {
    if (s[0] == 'A' || s[0] == 'a') return QualityTier::A;
    if (s[0] == 'B' || s[0] == 'b') return QualityTier::B;
  }
  return QualityTier::C;
}

TradeRecommendation recommendation_from_str_lenient(std::optional<std::string_view> s) {
  // An empty optional compares unequal to any text, so a missing value needs no check of its own
  // and ends as CAUTION, as does "take" in lower case.
  if (s == "TAKE") return TradeRecommendation::TAKE;
  if (s == "PASS") return TradeRecommendation::PASS;
  return TradeRecommendation::CAUTION;
}

}  // namespace kestrune
