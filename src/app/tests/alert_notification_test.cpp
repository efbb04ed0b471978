/*
 * Checks how the JSON text of one alert becomes a notification. tier_a_alert decides whether the
 * row deserves one and pulls out its fields, notification_text turns those fields into a title and
 * an escaped, capped body, and is_symbol_shaped tells which texts may pass as symbols. The tests
 * of the text pass the fields by hand, so a fault in reading the JSON does not disturb them.
 */
#include "kestrune/app/alert_notification.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Price and extra are spliced in as raw JSON: the price may be null or a whole number, and extra
// must bring its own leading comma.
std::string row(std::string_view tier, std::string_view price = "4.5",
                std::string_view extra = "") {
  return std::string(
             R"({"timestamp":"2025-03-04T14:30:05Z","symbol":"ABCD","alert_type":"hod_break",)") +
         R"("alert_type_code":"H","alert_type_display":"HOD Break","price":)" + std::string(price) +
         R"(,"tier":")" + std::string(tier) + R"(","details":"New high on 3.1x volume")" +
         std::string(extra) + "}";
}

TEST(AlertNotification, OnlyReadableTierAAlerts) {
  auto a = tier_a_alert(row("A"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->symbol, "ABCD");
  EXPECT_EQ(a->type, "HOD Break");
  EXPECT_EQ(a->price, 4.5);
  EXPECT_EQ(a->details, "New high on 3.1x volume");
  EXPECT_TRUE(tier_a_alert(row("A", "5")));  // a whole price may come without a point
  EXPECT_TRUE(tier_a_alert(row("A", "4.5", R"(,"recovered":false)")));
  // Each entry breaks one condition, and broken JSON gives an empty result just as a wrong tier
  // does.
  for (const std::string& other :
       {row("B"), row("C"), row("a"), row("A", "null"), row("A", "4.5", R"(,"recovered":true)"),
        row("A", "4.5", R"(,"cooldown_repeat":true)"),
        std::string("{"), std::string("[]"), std::string(R"({"tier":"A","symbol":"X"})")}) {
    EXPECT_FALSE(tier_a_alert(other)) << other;
  }
}

TEST(AlertNotification, TitleHasSymbolTypeAndPriceBodyTheDetails) {
  struct Case {
    double price;
    std::string title;
  };
  // 123.456 is rounded to two decimals, while 0.0123 keeps four because two would show only $0.01.
  for (const Case& c : {Case{4.5, "ABCD HOD Break $4.50"}, Case{123.456, "ABCD HOD Break $123.46"},
                        Case{0.0123, "ABCD HOD Break $0.0123"}}) {
    const auto text = notification_text({"ABCD", "HOD Break", c.price, "New high"});
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.body, "New high");
  }
}

TEST(AlertNotification, BodyIsEscapedForMarkupAndCapped) {
  struct Case {
    std::string details;
    std::string body;
  };
  const std::string long_text = std::string(kNotificationBodyMax - 1, 'x') + "é tail";
  for (const Case& c : {
           Case{"New high", "New high"},
           Case{"<b>bold</b> & <a href=\"x\">'link'</a>",
                "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;&apos;link&apos;&lt;/a&gt;"},
           // The two-byte "é" would straddle the cap: it goes whole.
           Case{long_text, std::string(kNotificationBodyMax - 1, 'x') + "…"},
           Case{std::string(kNotificationBodyMax, '<'), [] {
                  // The cap counts the text before escaping, so this body may grow to four times
                  // the cap.
                  std::string out;
                  for (std::size_t i = 0; i < kNotificationBodyMax; ++i) out += "&lt;";
                  return out;
                }()},
       }) {
    EXPECT_EQ(notification_text({"ABCD", "HOD Break", 1.0, c.details}).body, c.body) << c.details;
  }
}

TEST(AlertNotification, OnlySymbolShapedTargetsAreAccepted) {
  for (const std::string_view ok : {"A", "AAPL", "BRK.B", "BF-B", "abc123", "ABCDEFGHIJKL"})
    EXPECT_TRUE(is_symbol_shaped(ok)) << ok;
  // Twelve characters pass above and thirteen fail here; letters outside ASCII fail too.
  for (const std::string_view bad : {"", "ABCDEFGHIJKLM", "A B", "<b>", "../x", "A/B", "A\nB",
                                     "AAPL'", "\xC3\x89T"})
    EXPECT_FALSE(is_symbol_shaped(bad)) << bad;
}

}  // namespace
}  // namespace kestrune
