#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrune/model/envelope.hpp"
#include "kestrune/model/json_writer.hpp"

namespace kestrune {

// One news article of the news feed and of the news history queries.
struct NewsArticleMessage {
  std::string article_id;
  std::string source;
  std::vector<std::string> symbols;  // empty when missing
  std::string headline;
  std::optional<std::string> summary;
  std::optional<std::string> url;
  std::optional<std::string> author;
  std::string timestamp;  // held as sent
  std::optional<std::string> created_at;

  bool operator==(const NewsArticleMessage&) const = default;
};

// One text frame of the news feed: "Article" | "Status" | "Ping".
using NewsServerMessage = std::variant<NewsArticleMessage, FeedStatus, FeedPing>;

// An article with its body; every key required and non-null.
struct ArticleWithContent {
  std::string article_id;
  std::string source;
  std::vector<std::string> symbols;
  std::string headline;
  std::string summary;
  std::string content;
  std::string url;
  std::string author;
  std::string timestamp;
  bool has_content = false;

  bool operator==(const ArticleWithContent&) const = default;
};

// All nine keys always written, absent optionals as null.
void write_json(JsonWriter& w, const NewsArticleMessage& a);
std::string to_json(const NewsArticleMessage& a);
std::string to_json(std::span<const NewsArticleMessage> list);
std::expected<NewsArticleMessage, std::string> news_article_from_json(std::string_view json);

void write_json(JsonWriter& w, const NewsServerMessage& msg);
std::string to_json(const NewsServerMessage& msg);
std::expected<NewsServerMessage, std::string> news_server_message_from_json(std::string_view json);

void write_json(JsonWriter& w, const ArticleWithContent& a);
std::string to_json(const ArticleWithContent& a);
std::expected<ArticleWithContent, std::string> article_with_content_from_json(
    std::string_view json);

}  // namespace kestrune
