/*
 * Carries the breaking-news context of a symbol as plain value types that compare member by
 * member, and declares the calls that write it as JSON and read it back, a failed read giving an
 * error text instead of a context.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/model/json_writer.hpp"
#include "kestrune/model/time.hpp"

namespace kestrune {

struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  UtcTime article_time{};
  std::vector<std::string> matched_keywords;

  bool operator==(const NewsContextArticle&) const = default;
};

// Breaking-news context of one symbol, carried by the alert feed.
struct NewsContext {
  std::string symbol;
  UtcTime timestamp{};
  bool has_breaking_news = false;
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes = 0;
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;  // key left out when absent

  // A NaN news_sentiment makes a context unequal even to its own copy.
  bool operator==(const NewsContext&) const = default;
};

void write_json(JsonWriter& w, const NewsContext& ctx);
std::string to_json(const NewsContext& ctx);
std::expected<NewsContext, std::string> news_context_from_json(std::string_view json);

}  // namespace kestrune
