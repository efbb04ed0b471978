/*
 * Reads the input once as recent alerts and once as news articles. Whatever parses must convert to
 * feed records that read back, and must itself survive a write and a read unchanged.
 */
#include "kestrune/model/api_records.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Rejected input is skipped without looking at its error text, unlike in fuzz_round_trip.
  auto alerts = recent_alerts_from_json(input);
  if (alerts) {
    // Every converted row is a valid row.
    for (const auto& a : *alerts) {
      // A fixed time instead of the clock keeps a failing input reproducible.
      const std::string row = to_json(to_alert_row(a, UtcTime{}));
      fuzz_check(alert_row_from_json(row).has_value(), "converted row does not read", row);
    }
    const std::string text = to_json(std::span<const RecentAlertApiResponse>(*alerts));
    auto back = recent_alerts_from_json(text);
    // Comparing records, not texts, also catches a value lost in the first write.
    fuzz_check(back.has_value() && *back == *alerts, "recent alerts do not round-trip", text);
  }
  auto news = api_news_articles_from_json(input);
  if (news) {
    for (const auto& a : *news) {
      const std::string msg = to_json(to_news_article_message(a));
      fuzz_check(news_article_from_json(msg).has_value(), "converted article does not read", msg);
    }
    const std::string text = to_json(std::span<const ApiNewsArticle>(*news));
    auto back = api_news_articles_from_json(text);
    fuzz_check(back.has_value() && *back == *news, "news articles do not round-trip", text);
  }
  return 0;
}
