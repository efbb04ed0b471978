#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/model/alert_row.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/time.hpp"

namespace kestrune {

// One alert of the recent-alerts endpoint.
struct RecentAlertApiResponse {
  std::string alert_id;
  std::string symbol;
  std::string alert_type;
  std::string timestamp;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  double percent_move = 0;
  std::optional<std::int64_t> float_shares;
  std::optional<double> market_cap;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> country;
  std::string quality_tier;
  std::optional<std::string> recommendation;
  std::optional<double> confidence;
  std::optional<std::string> company_name;
  std::optional<std::string> data_source;

  bool operator==(const RecentAlertApiResponse&) const = default;
};

// One article of the news-list endpoints.
struct ApiNewsArticle {
  std::string article_id;
  std::string source;
  std::vector<std::string> symbols;
  std::string headline;
  std::string summary;  // empty when missing
  std::string url;      // empty when missing
  std::string author;   // empty when missing
  std::string timestamp;

  bool operator==(const ApiNewsArticle&) const = default;
};

// Writers (absent optionals as null) and strict readers; a duplicate key is refused.
void write_json(JsonWriter& w, const RecentAlertApiResponse& r);
std::string to_json(std::span<const RecentAlertApiResponse> list);
std::expected<RecentAlertApiResponse, std::string> recent_alert_from_json(std::string_view json);
std::expected<std::vector<RecentAlertApiResponse>, std::string> recent_alerts_from_json(
    std::string_view json);

void write_json(JsonWriter& w, const ApiNewsArticle& a);
std::string to_json(std::span<const ApiNewsArticle> list);
std::expected<ApiNewsArticle, std::string> api_news_article_from_json(std::string_view json);
std::expected<std::vector<ApiNewsArticle>, std::string> api_news_articles_from_json(
    std::string_view json);

// Builds the display row; `now` stands in for a timestamp that cannot be read.
AlertRow to_alert_row(const RecentAlertApiResponse& r, UtcTime now);
AlertRow to_alert_row(const RecentAlertApiResponse& r);  // now = the system clock
NewsArticleMessage to_news_article_message(const ApiNewsArticle& a);

}  // namespace kestrune
