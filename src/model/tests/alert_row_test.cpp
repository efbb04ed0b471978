/*
 * Tests the vocabulary parsers and the JSON form of an alert row. The row tests start from a full
 * and a minimal fixture, swap a piece of text or set a field, and then check the result or the
 * error message. Several write a row and read it back, so the writer and the reader are held to
 * the same format.
 */
#include "kestrune/model/alert_row.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_util.hpp"

namespace kestrune {
namespace {

using test::fixture;
using test::replace;

// Goes from enum to wire name and back for the listed types, gathering the code letters on the way
// so that one comparison covers them.
TEST(VocabularyTest, WireNamesRoundTripAndTableValues) {
  std::string codes;
  for (AlertType t : kAllAlertTypes) {
    auto parsed = parse_alert_type(wire_name(t));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, t);
    codes += code_letter(t);
  }
  // Pins the letters in enum order. A swapped pair of table rows would still pass the round trip
  // above, since both directions use the same index, but would fail here.
  EXPECT_EQ(codes, "HLVTBSMOFRD");
  EXPECT_EQ(display_name(AlertType::volume_acceleration), "Volume Accel");
  EXPECT_EQ(display_name(AlertType::lod_bounce), "LOD Bounce");
  EXPECT_EQ(tier_rank(QualityTier::A), 0);
  EXPECT_EQ(tier_rank(QualityTier::C), 2);
  EXPECT_EQ(*parse_tier("B"), QualityTier::B);
  EXPECT_EQ(*parse_recommendation("PASS"), TradeRecommendation::PASS);
}

TEST(VocabularyTest, StrictParsesNameTheValueAndTheChoices) {
  EXPECT_EQ(parse_alert_type("HOD_BREAK").error(),
            "unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
            "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
            "`micro_squeeze`, `open_momentum`, `fade_entry`, `hod_reversal`, `lod_bounce`");
  // Strict parsing does not fold case: "a" is refused here, while the lenient parser in the next
  // test takes it as tier A.
  EXPECT_EQ(parse_tier("a").error(), "unknown variant `a`, expected one of `A`, `B`, `C`");
  EXPECT_EQ(parse_recommendation("take").error(),
            "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`");
}

TEST(VocabularyTest, LenientParses) {
  EXPECT_EQ(alert_type_from_str_lenient("HOD_BREAK"), AlertType::hod_break);
  EXPECT_EQ(alert_type_from_str_lenient("whatever"), AlertType::hod_break);
  EXPECT_EQ(alert_type_from_str_lenient("lod_bounce"), AlertType::lod_bounce);

  // Only a single letter is matched in either case. "AA" and "best" begin with a known letter yet
  // fall to C, as does the empty text.
  const struct {
    const char* text;
    QualityTier tier;
  } tiers[] = {{"A", QualityTier::A},   {"a", QualityTier::A},  {"b", QualityTier::B},
               {"C", QualityTier::C},   {"AA", QualityTier::C}, {"", QualityTier::C},
               {"best", QualityTier::C}};
  for (const auto& c : tiers) EXPECT_EQ(tier_from_str_lenient(c.text), c.tier) << c.text;

  EXPECT_EQ(recommendation_from_str_lenient("TAKE"), TradeRecommendation::TAKE);
  EXPECT_EQ(recommendation_from_str_lenient("PASS"), TradeRecommendation::PASS);
  // Unlike tiers, recommendations are not case-folded, so lower-case "take" and "pass" both end as
  // CAUTION.
  EXPECT_EQ(recommendation_from_str_lenient("take"), TradeRecommendation::CAUTION);
  EXPECT_EQ(recommendation_from_str_lenient("pass"), TradeRecommendation::CAUTION);
  EXPECT_EQ(recommendation_from_str_lenient(std::nullopt), TradeRecommendation::CAUTION);
}

TEST(AlertRowTest, FullRowRoundTripsByteForByte) {
  const std::string text = fixture("alert_full.json");
  auto row = alert_row_from_json(text);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->alert_type, AlertType::hod_reversal);
  EXPECT_EQ(row->alert_type_code, U'R');
  EXPECT_EQ(row->break_count, 3u);
  // The f suffix matters: -0.35 has no exact binary form, so the double literal would differ from
  // the stored float.
  EXPECT_EQ(row->news_sentiment, -0.35f);
  EXPECT_EQ(format_rfc3339(row->timestamp), "2025-03-04T14:30:05.120Z");
  // Comparing the whole text also fixes key order, spacing and number format, which a
  // field-by-field check would miss.
  EXPECT_EQ(to_json(*row), text);
}

TEST(AlertRowTest, AbsentOptionalsAreNullOrLeftOut) {
  const std::string text = fixture("alert_minimal.json");
  auto row = alert_row_from_json(text);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_FALSE(row->bar_timestamp || row->country || row->sample_size || row->news_sentiment);
  // Keys 31, 32 and 34-43 are absent; the null ones and `reasoning` are present.
  EXPECT_EQ(to_json(*row), text);
}

// Covers three keys that the minimal row does not carry: received_at is written with exactly three
// fraction digits, and the two marks follow it.
TEST(AlertRowTest, ArrivalStampAndRecoveredMarkAreAddedAtTheEndAndReadBack) {
  auto row = alert_row_from_json(fixture("alert_minimal.json"));
  ASSERT_TRUE(row.has_value()) << row.error();
  const struct {
    const char* at;
    const char* written;
  } cases[] = {
      {"2025-03-04T14:30:05Z", "2025-03-04T14:30:05.000Z"},
      {"2025-03-04T14:30:05.12Z", "2025-03-04T14:30:05.120Z"},
      {"2025-03-04T14:30:05.123999Z", "2025-03-04T14:30:05.123Z"},  // cut, not rounded
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps values set for one case out of the next.
    AlertRow r = *row;
    r.received_at = *parse_rfc3339(c.at);
    r.recovered = true;
    r.cooldown_repeat = true;
    const std::string text = to_json(r);
    // ends_with proves both that the keys come last and that they stand in this order, up to the
    // closing brace.
    EXPECT_TRUE(text.ends_with(std::string(R"(,"received_at":")") + c.written +
                               R"(","recovered":true,"cooldown_repeat":true})"))
        << text;
    auto back = alert_row_from_json(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Compared with the written time, not the original, because digits below the millisecond are
    // gone: .123999 comes back as .123.
    EXPECT_EQ(format_rfc3339(*back->received_at), format_rfc3339(*parse_rfc3339(c.written)));
    EXPECT_TRUE(back->recovered);
    EXPECT_TRUE(back->cooldown_repeat);
  }
  // A mark that may be absent must still be a boolean when present, and the error has to name its
  // key.
  auto bad =
      alert_row_from_json(replace(fixture("alert_minimal.json"), R"("has_breaking_news":false)",
                                  R"("has_breaking_news":false,"recovered":"yes")"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("`recovered`"), std::string::npos) << bad.error();
}

TEST(AlertRowTest, DefaultedKeysMayBeMissingButReasoningMayNot) {
  std::string text = fixture("alert_minimal.json");
  // Takes out a key that has a default; the edited text is then the base for the remaining checks
  // in this test.
  text = replace(text, R"(,"has_breaking_news":false)", "");
  auto row = alert_row_from_json(text);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_FALSE(row->has_breaking_news);
  EXPECT_TRUE(row->reversal_signals.empty());

  // Renaming the key leaves `reasoning` missing and adds an unknown key. As unknown keys are
  // ignored, the missing field is what gets reported.
  EXPECT_EQ(alert_row_from_json(replace(text, R"("reasoning":[])", R"("other":[])")).error(),
            "missing field `reasoning`");
  // Optional keys may be missing entirely as well as null.
  auto sparse = alert_row_from_json(replace(text, R"("bar_timestamp":null,)", ""));
  ASSERT_TRUE(sparse.has_value()) << sparse.error();
}

TEST(AlertRowTest, ReadingErrorsNameTheKeyOrValue) {
  const std::string full = fixture("alert_full.json");
  // Each case makes one edit to the valid full row, so the error can only stem from that edit.
  // error_part is a fragment of the message, not the whole of it.
  const struct {
    const char* from;
    const char* to;
    const char* error_part;
  } cases[] = {
      {R"("symbol":"ABCD")", R"("symbol":7)",
       "invalid type: integer `7`, expected a string at field `symbol`"},
      {R"("alert_type":"hod_reversal")", R"("alert_type":"HOD_BREAK")",
       "unknown variant `HOD_BREAK`"},
      {R"("tier":"A")", R"("tier":"D")", "unknown variant `D`, expected one of `A`, `B`, `C`"},
      {R"("recommendation":"TAKE")", R"("recommendation":"take")", "unknown variant `take`"},
      {R"("alert_type_code":"R")", R"("alert_type_code":"RX")",
       "expected a character at field `alert_type_code`"},
      {R"("alert_type_code":"R")", R"("alert_type_code":"")",
       "expected a character at field `alert_type_code`"},
      {R"("price":3.45)", R"("price":null)", "invalid type: null, expected f64 at field `price`"},
      {R"("price":3.45)", R"("price":"3.45")", "at field `price`"},
      {R"("volume":1250000)", R"("volume":1250000.5)", "expected i64 at field `volume`"},
      {R"("volume":1250000)", R"("volume":18446744073709551615)",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"("break_count":3)", R"("break_count":-1)",
       "invalid value: integer `-1`, expected u32 at field `break_count`"},
      {R"("break_count":3)", R"("break_count":4294967296)", "expected u32 at field `break_count`"},
      {R"("sample_size":143)", R"("sample_size":2147483648)",
       "expected i32 at field `sample_size`"},
      {R"("timestamp":"2025-03-04T14:30:05.120Z")", R"("timestamp":"yesterday")",
       "invalid value: string \"yesterday\", expected an RFC 3339 date-time at field `timestamp`"},
      {R"("reasoning":["volume 4.2x","above VWAP"])", R"("reasoning":["ok",1])",
       "invalid type: integer `1`, expected a string at field `reasoning`"},
      {R"("has_breaking_news":true)", R"("has_breaking_news":1)",
       "expected a boolean at field `has_breaking_news`"},
      {R"("symbol":"ABCD")", R"("symbol":"ABCD","symbol":"EFGH")", "duplicate field `symbol`"},
  };
  // The loop prints the replacement text when a row is wrongly accepted, which tells the cases
  // apart.
  for (const auto& c : cases) {
    const std::string text = replace(full, c.from, c.to);
    auto row = alert_row_from_json(text);
    ASSERT_FALSE(row.has_value()) << c.to;
    EXPECT_NE(row.error().find(c.error_part), std::string::npos) << row.error();
  }
  // Signed values in range and unknown keys are fine.
  auto ok = alert_row_from_json(
      replace(full, R"("sample_size":143)", R"("sample_size":-2147483648,"new_key":{"a":[1]})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // This is the lowest i32 value. The failing case above, 2147483648, is one more than the
  // highest, so the two sit at the edges of the range.
  EXPECT_EQ(ok->sample_size, -2147483648);

  // Separates valid JSON of the wrong kind from text that is not JSON at all: "[1]" gives a type
  // error and "{" a parse error.
  EXPECT_NE(alert_row_from_json("[1]").error().find("invalid type: sequence"), std::string::npos);
  EXPECT_NE(alert_row_from_json("{").error().find("invalid JSON"), std::string::npos);
}

TEST(AlertRowTest, NonFiniteFloatsAreWrittenAsNullAndCannotBeReadBack) {
  auto row = alert_row_from_json(fixture("alert_full.json"));
  ASSERT_TRUE(row.has_value());
  // Set on the struct because JSON has no way to write NaN or infinity, so no fixture could supply
  // them.
  row->price = std::nan("");
  row->break_velocity = std::numeric_limits<double>::infinity();
  row->news_sentiment = std::numeric_limits<float>::quiet_NaN();
  const std::string text = to_json(*row);
  EXPECT_NE(text.find(R"("price":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("break_velocity":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("news_sentiment":null,)"), std::string::npos);
  // The output is valid JSON but not a valid row: price may not be null, so reading fails there.
  EXPECT_EQ(alert_row_from_json(text).error(), "invalid type: null, expected f64 at field `price`");
}

TEST(AlertRowTest, ListsAndNonAsciiCodeLetter) {
  auto a = alert_row_from_json(fixture("alert_full.json"));
  auto b = alert_row_from_json(fixture("alert_minimal.json"));
  ASSERT_TRUE(a && b);
  // U+00E9 takes two bytes in UTF-8, so this shows that the field is limited to one character and
  // not to one byte.
  b->alert_type_code = U'\u00e9';  // any one character is allowed
  const std::vector<AlertRow> rows{*a, *b};
  const std::string text = to_json(std::span<const AlertRow>(rows));
  EXPECT_NE(text.find(R"("alert_type_code":"é")"), std::string::npos);
  auto back = alert_rows_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Compares complete rows in order, the absent optionals of the minimal row included.
  EXPECT_EQ(*back, rows);
  EXPECT_EQ(to_json(std::span<const AlertRow>()), "[]");

  // One bad element fails the whole list. The empty object lacks several required keys, and the
  // message names just one of them, `timestamp`.
  auto bad = alert_rows_from_json("[" + fixture("alert_full.json") + ",{}]");
  EXPECT_EQ(bad.error(), "missing field `timestamp`");
}

}  // namespace
}  // namespace kestrune
