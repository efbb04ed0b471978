/*
 * Turns a news context and its articles into JSON and back. Writing streams straight into a
 * JsonWriter in a fixed key order. Reading walks a parsed DOM, where a table of key names is
 * paired with a switch that stores the value for the key at that index. The text entry point
 * parses and then hands the root to the DOM entry point, which also accepts an element inside a
 * larger document. Errors travel up as strings in std::expected.
 */
#include "kestrune/model/news_context.hpp"

#include "json_read.hpp"
#include "kestrune/model/json_dom.hpp"

namespace kestrune {

namespace {

void time_value(JsonWriter& w, UtcTime t) {
  // write_rfc3339 adds no terminator and returns the length, so the view must be built from both;
  // it points into this stack buffer and is valid only within this call.
  char buf[kRfc3339MaxSize];
  w.string(std::string_view(buf, write_rfc3339(buf, t)));
}

void strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// A name's position here is its case number in read_article_field and its index in the required
// list, so reordering means changing all three.
constexpr json::Fields<5> kArticleFields{
    {"provider", "article_id", "headline", "article_time", "matched_keywords"}};

json::Err read_article_field(int i, json::element v, NewsContextArticle& a, std::string_view key) {
  switch (i) {
    case 0:
      return json::read(v, a.provider, key);
    case 1:
      return json::read(v, a.article_id, key);
    case 2:
      return json::read(v, a.headline, key);
    case 3:
      return json::read(v, a.article_time, key);
    default:
      return json::read(v, a.matched_keywords, key);
  }
}

std::expected<NewsContextArticle, std::string> article_from_dom(json::element v) {
  if (!v.is_object()) {
    return std::unexpected(json::invalid_type(v, "struct NewsContextArticle", "articles"));
  }
  static const auto required = json::required_fields<5>({0, 1, 2, 3, 4});
  return json::read_record<NewsContextArticle>(v, "struct NewsContextArticle", kArticleFields,
                                               required, read_article_field);
}

// Same pairing as for articles: index 3 is "articles" and lands in case 3 of read_context_field.
constexpr json::Fields<7> kFields{{"symbol", "timestamp", "has_breaking_news", "articles",
                                   "lookback_minutes", "keywords", "news_sentiment"}};

json::Err read_context_field(int i, json::element v, NewsContext& c, std::string_view key) {
  switch (i) {
    case 0:
      return json::read(v, c.symbol, key);
    case 1:
      return json::read(v, c.timestamp, key);
    case 2:
      return json::read(v, c.has_breaking_news, key);
    case 3: {
      auto list =
          json::read_list<NewsContextArticle>(v, "a sequence of articles", article_from_dom);
      // The list is built aside and moved in only on success, so one bad article fails the whole
      // context.
      if (!list) return std::move(list.error());
      c.articles = std::move(*list);
      return std::nullopt;
    }
    case 4:
      return json::read(v, c.lookback_minutes, key);
    case 5:
      return json::read(v, c.keywords, key);
    default:
      return json::read(v, c.news_sentiment, key);
  }
}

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
  // Left out when empty instead of written as null. The reader allows this because index 6 is not
  // in its required list.
  if (c.news_sentiment) w.key("news_sentiment").float32(*c.news_sentiment);
  w.end_object();
}

std::string to_json(const NewsContext& c) {
  JsonWriter w;
  write_json(w, c);
  return w.take();
}

std::expected<NewsContext, std::string> news_context_from_dom(simdjson::dom::element v) {
  static const auto required = json::required_fields<7>({0, 1, 2, 3, 4, 5});
  return json::read_record<NewsContext>(v, "struct NewsContext", kFields, required,
                                        read_context_field);
}

std::expected<NewsContext, std::string> news_context_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return news_context_from_dom(*root);
}

}  // namespace kestrune
