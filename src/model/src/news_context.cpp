#include "kestrune/model/news_context.hpp"

#include <bitset>

#include "json_read.hpp"
#include "kestrune/model/json_dom.hpp"

namespace kestrune {

namespace {

void time_value(JsonWriter& w, UtcTime t) {
  char buf[kRfc3339MaxSize];
  w.string(std::string_view(buf, write_rfc3339(buf, t)));
}

void strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

constexpr json::Fields<5> kArticleFields{
    {"provider", "article_id", "headline", "article_time", "matched_keywords"}};

std::expected<NewsContextArticle, std::string> article_from_dom(json::element v) {
  json::object obj;
  if (v.get(obj) != simdjson::SUCCESS) {
    return std::unexpected(json::invalid_type(v, "struct NewsContextArticle", "articles"));
  }
  NewsContextArticle a;
  std::bitset<5> seen;
  int hint = 0;
  for (auto field : obj) {
    const int i = kArticleFields.find(field.key, hint);
    if (i < 0) continue;
    if (seen[static_cast<std::size_t>(i)]) return std::unexpected(json::duplicate_field(field.key));
    seen.set(static_cast<std::size_t>(i));
    json::Err err;
    switch (i) {
      case 0:
        err = json::read(field.value, a.provider, field.key);
        break;
      case 1:
        err = json::read(field.value, a.article_id, field.key);
        break;
      case 2:
        err = json::read(field.value, a.headline, field.key);
        break;
      case 3:
        err = json::read(field.value, a.article_time, field.key);
        break;
      case 4:
        err = json::read(field.value, a.matched_keywords, field.key);
        break;
    }
    if (err) return std::unexpected(std::move(*err));
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return std::unexpected(json::missing_field(kArticleFields.names[i]));
  }
  return a;
}

constexpr json::Fields<7> kFields{{"symbol", "timestamp", "has_breaking_news", "articles",
                                   "lookback_minutes", "keywords", "news_sentiment"}};

}  // namespace

void write_json(JsonWriter& w, const NewsContext& c) {
  w.begin_object();
  w.key("symbol").string(c.symbol);
  w.key("timestamp");
  time_value(w, c.timestamp);
  w.key("has_breaking_news").boolean(c.has_breaking_news);
  w.key("articles").begin_array();
  for (const auto& a : c.articles) {
    w.begin_object();
    w.key("provider").string(a.provider);
    w.key("article_id").string(a.article_id);
    w.key("headline").string(a.headline);
    w.key("article_time");
    time_value(w, a.article_time);
    w.key("matched_keywords");
    strings(w, a.matched_keywords);
    w.end_object();
  }
  w.end_array();
  w.key("lookback_minutes").uint64(c.lookback_minutes);
  w.key("keywords");
  strings(w, c.keywords);
  if (c.news_sentiment) w.key("news_sentiment").float32(*c.news_sentiment);
  w.end_object();
}

std::string to_json(const NewsContext& c) {
  JsonWriter w;
  write_json(w, c);
  return w.take();
}

std::expected<NewsContext, std::string> news_context_from_dom(simdjson::dom::element v) {
  json::object obj;
  if (v.get(obj) != simdjson::SUCCESS) {
    return std::unexpected(json::invalid_type(v, "struct NewsContext", ""));
  }
  NewsContext c;
  std::bitset<7> seen;
  int hint = 0;
  for (auto field : obj) {
    const int i = kFields.find(field.key, hint);
    if (i < 0) continue;
    if (seen[static_cast<std::size_t>(i)]) return std::unexpected(json::duplicate_field(field.key));
    seen.set(static_cast<std::size_t>(i));
    json::Err err;
    switch (i) {
      case 0:
        err = json::read(field.value, c.symbol, field.key);
        break;
      case 1:
        err = json::read(field.value, c.timestamp, field.key);
        break;
      case 2:
        err = json::read(field.value, c.has_breaking_news, field.key);
        break;
      case 3: {
        auto list = json::read_list<NewsContextArticle>(field.value, "a sequence of articles",
                                                        article_from_dom);
        if (!list) return std::unexpected(std::move(list.error()));
        c.articles = std::move(*list);
        break;
      }
      case 4:
        err = json::read(field.value, c.lookback_minutes, field.key);
        break;
      case 5:
        err = json::read(field.value, c.keywords, field.key);
        break;
      case 6:
        err = json::read(field.value, c.news_sentiment, field.key);
        break;
    }
    if (err) return std::unexpected(std::move(*err));
  }
  for (std::size_t i = 0; i < 6; ++i) {
    if (!seen[i]) return std::unexpected(json::missing_field(kFields.names[i]));
  }
  return c;
}

std::expected<NewsContext, std::string> news_context_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return news_context_from_dom(*root);
}

}  // namespace kestrune
