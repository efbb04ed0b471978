/*
 * Tests how records from the API are parsed and converted to the model's own rows and messages.
 * Each test loads a fixture, converts the parsed records and checks the fields, paying most
 * attention to defaults for empty or unknown input. The error cases edit the same fixtures and
 * compare complete messages.
 */
#include "kestrune/model/api_records.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace kestrune {
namespace {

using namespace std::chrono;
using test::fixture;
using test::replace;

TEST(ApiRecordsTest, RecentAlertsConvertToRows) {
  auto list = recent_alerts_from_json(fixture("recent_alerts.json"));
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // A fixed instant, 2026-01-02 03:00 UTC, passed in as the current time so that the fallback for
  // an empty timestamp can be compared exactly.
  const UtcTime now = sys_days{2026y / January / 2} + 3h;

  const AlertRow a = to_alert_row((*list)[0], now);
  EXPECT_EQ(format_rfc3339(a.timestamp), "2025-03-04T14:30:00Z");
  EXPECT_EQ(a.alert_type, AlertType::squeeze);
  EXPECT_EQ(a.alert_type_code, U'S');
  EXPECT_EQ(a.alert_type_display, "Squeeze");
  // The fixture has a lower-case "b", so this shows that the tier goes through the lenient parser.
  EXPECT_EQ(a.tier, QualityTier::B);
  EXPECT_EQ(a.tier_display, "B");
  EXPECT_EQ(a.recommendation, TradeRecommendation::PASS);
  // Display texts are derived from the raw numbers: a volume of 2500000 becomes "2.5M" and a float
  // of 15000000000 becomes "15.0B".
  EXPECT_EQ(a.volume_display, "2.5M");
  EXPECT_EQ(a.float_display, "15.0B");
  EXPECT_EQ(a.market_cap_display, "$2450.0B");
  EXPECT_EQ(a.data_source, "historical");
  EXPECT_EQ(a.confidence_score, 0.4);
  EXPECT_EQ(a.move_percent, 3.25);
  EXPECT_EQ(a.move_amount, 0.0);
  EXPECT_EQ(a.details, "");
  EXPECT_EQ(a.country, "US");
  EXPECT_FALSE(a.industry.has_value());
  EXPECT_TRUE(a.reasoning.empty());

  // The second record holds the awkward input: texts that strict parsing would refuse are replaced
  // with defaults and do not fail the conversion.
  const AlertRow b = to_alert_row((*list)[1], now);
  EXPECT_EQ(b.timestamp, now);  // empty timestamp text
  EXPECT_EQ(b.alert_type, AlertType::hod_break);
  EXPECT_EQ(b.alert_type_code, U'H');
  EXPECT_EQ(b.tier, QualityTier::C);                          // "AA"
  EXPECT_EQ(b.recommendation, TradeRecommendation::CAUTION);  // "take"
  EXPECT_EQ(b.confidence_score, 0.0);
  EXPECT_EQ(b.volume_display, "4K");
  // Without a source number there is no display text at all, not an empty one.
  EXPECT_FALSE(b.float_display || b.market_cap_display);

  // The converted row is a valid row.
  auto back = alert_row_from_json(to_json(a));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Writing and strictly reading the row must give an equal one, so the conversion may not produce
  // values that the row format cannot carry.
  EXPECT_EQ(*back, a);
}

TEST(ApiRecordsTest, RecentAlertErrors) {
  const std::string text = fixture("recent_alerts.json");
  // Parsing is strict about JSON types even though the later conversion is lenient about texts: a
  // fraction in an integer field or a null symbol fails the list.
  const struct {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {R"("volume":2500000)", R"("volume":2500000.5)",
       "invalid type: floating point `2500000.5`, expected i64 at field `volume`"},
      {R"("float_shares":15000000000)", R"("float_shares":1.5)",
       "invalid type: floating point `1.5`, expected i64 at field `float_shares`"},
      {R"("quality_tier":"b",)", "", "missing field `quality_tier`"},
      {R"("alert_id":"1")", R"("alert_id":"1","alert_id":"2")", "duplicate field `alert_id`"},
      {R"("symbol":"AAPL")", R"("symbol":null)",
       "invalid type: null, expected a string at field `symbol`"},
  };
  for (const auto& c : cases) {
    auto list = recent_alerts_from_json(replace(text, c.from, c.to));
    ASSERT_FALSE(list.has_value()) << c.to;
    EXPECT_EQ(list.error(), c.error);
  }
  EXPECT_EQ(recent_alerts_from_json("{}").error(), "invalid type: map, expected a sequence");
}

TEST(ApiRecordsTest, NewsArticlesConvertAndRoundTrip) {
  const std::string text = fixture("api_news.json");
  auto list = api_news_articles_from_json(text);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].author, "");  // missing
  const NewsArticleMessage m = to_news_article_message((*list)[0]);
  // An empty summary becomes an absent optional. The missing author takes two steps: it is read as
  // "" and then dropped the same way.
  EXPECT_FALSE(m.summary.has_value());  // empty text
  EXPECT_EQ(m.url, "https://news.example/n-1");
  EXPECT_FALSE(m.author || m.created_at);
  EXPECT_EQ(m.symbols, (std::vector<std::string>{"AAPL", "MSFT"}));

  // Compares records and not text, because the author missing from the fixture is an empty string
  // in the parsed record.
  auto again = api_news_articles_from_json(to_json(std::span<const ApiNewsArticle>(*list)));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *list);

  // Empty and null differ here: "" is accepted for the summary, null is not, and the symbols key
  // may not be left out.
  EXPECT_EQ(
      api_news_articles_from_json(replace(text, R"("summary":"")", R"("summary":null)")).error(),
      "invalid type: null, expected a string at field `summary`");
  EXPECT_EQ(api_news_articles_from_json(replace(text, R"("symbols":["AAPL","MSFT"],)", "")).error(),
            "missing field `symbols`");
}

}  // namespace
}  // namespace kestrune
