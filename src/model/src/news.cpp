/*
 * Converts news articles, feed messages and articles with content between structs and JSON text.
 * Reading goes from text to a parsed element, then through a field table that turns each key into
 * an index, and a switch that stores the value under that index. Writing mirrors this with a
 * JsonWriter, emitting keys in table order. Feed messages add the shared envelope around the same
 * article reader and writer.
 */
#include "kestrune/model/news.hpp"

#include "feed_envelope.hpp"
#include "json_read.hpp"

namespace kestrune {

namespace {

// Writes an explicit null, so the key stays in the output; reading takes null and a missing key
// alike as no value. The key must already have been written.
void or_null(JsonWriter& w, const std::optional<std::string>& v) {
  v ? void(w.string(*v)) : void(w.null());
}

void strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// A name's position is its case number in read_article_field and its index in the required set, so
// all three change together. Keeping write_json in the same order makes the lookup hit at once:
// after "source" (1) the hint is 2, and "symbols" is compared first.
constexpr json::Fields<9> kArticleFields{{"article_id", "source", "symbols", "headline", "summary",
                                          "url", "author", "timestamp", "created_at"}};

// The type of the member picks the read overload, so optional members accept null while the others
// refuse it. timestamp is stored as text, with no check that it is a date.
json::Err read_article_field(int i, json::element v, NewsArticleMessage& a, std::string_view key) {
  using json::read;
  switch (i) {
    case 0:
      return read(v, a.article_id, key);
    case 1:
      return read(v, a.source, key);
    case 2:
      return read(v, a.symbols, key);
    case 3:
      return read(v, a.headline, key);
    case 4:
      return read(v, a.summary, key);
    case 5:
      return read(v, a.url, key);
    case 6:
      return read(v, a.author, key);
    case 7:
      return read(v, a.timestamp, key);
    case 8:
      return read(v, a.created_at, key);
  }
  return std::nullopt;
}

std::expected<NewsArticleMessage, std::string> article_from_dom(json::element v) {
  // Requires article_id, source, headline and timestamp. A missing symbols key leaves the member
  // at its initial value, but a null there is an error, since a sequence is expected.
  static const auto required = json::required_fields<9>({0, 1, 3, 7});
  return json::read_record<NewsArticleMessage>(v, "struct NewsArticleMessage", kArticleFields,
                                               required, read_article_field);
}

// "content" at position 5 moves url, author and timestamp one place up from the article table, so
// the case numbers of the two switches aren't interchangeable.
constexpr json::Fields<10> kContentFields{{"article_id", "source", "symbols", "headline", "summary",
                                           "content", "url", "author", "timestamp", "has_content"}};

json::Err read_content_field(int i, json::element v, ArticleWithContent& a, std::string_view key) {
  using json::read;
  switch (i) {
    case 0:
      return read(v, a.article_id, key);
    case 1:
      return read(v, a.source, key);
    case 2:
      return read(v, a.symbols, key);
    case 3:
      return read(v, a.headline, key);
    case 4:
      return read(v, a.summary, key);
    case 5:
      return read(v, a.content, key);
    case 6:
      return read(v, a.url, key);
    case 7:
      return read(v, a.author, key);
    case 8:
      return read(v, a.timestamp, key);
    case 9:
      return read(v, a.has_content, key);
  }
  return std::nullopt;
}

}  // namespace

void write_json(JsonWriter& w, const NewsArticleMessage& a) {
  w.begin_object();
  w.key("article_id").string(a.article_id);
  w.key("source").string(a.source);
  w.key("symbols");
  strings(w, a.symbols);
  w.key("headline").string(a.headline);
  w.key("summary");
  or_null(w, a.summary);
  w.key("url");
  or_null(w, a.url);
  w.key("author");
  or_null(w, a.author);
  w.key("timestamp").string(a.timestamp);
  w.key("created_at");
  or_null(w, a.created_at);
  w.end_object();
}

std::string to_json(const NewsArticleMessage& a) {
  JsonWriter w;
  write_json(w, a);
  return w.take();
}

// The writer places the commas between articles, and an empty list gives [].
std::string to_json(std::span<const NewsArticleMessage> list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& a : list) write_json(w, a);
  w.end_array();
  return w.take();
}

// The element belongs to this thread's parser, but the members are copied out of it, so the
// returned article outlives later parses.
std::expected<NewsArticleMessage, std::string> news_article_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return article_from_dom(*root);
}

// An article becomes {"type":"Article","data":{...}}. This tag must equal the one given to
// read_feed_message below, or written articles would be refused as an unknown variant.
void write_json(JsonWriter& w, const NewsServerMessage& msg) {
  json::write_feed_message(w, msg, [](const NewsArticleMessage&) { return "Article"; });
}

std::string to_json(const NewsServerMessage& msg) {
  JsonWriter w;
  write_json(w, msg);
  return w.take();
}

std::expected<NewsServerMessage, std::string> news_server_message_from_json(std::string_view text) {
  return json::read_feed_message<NewsServerMessage>(
      text, "adjacently tagged enum NewsServerMessage", "Article", article_from_dom);
}

// No member is optional here, so an absent text can only be written as "" and not as null.
// has_content is written as stored, not worked out from content.
void write_json(JsonWriter& w, const ArticleWithContent& a) {
  w.begin_object();
  w.key("article_id").string(a.article_id);
  w.key("source").string(a.source);
  w.key("symbols");
  strings(w, a.symbols);
  w.key("headline").string(a.headline);
  w.key("summary").string(a.summary);
  w.key("content").string(a.content);
  w.key("url").string(a.url);
  w.key("author").string(a.author);
  w.key("timestamp").string(a.timestamp);
  w.key("has_content").boolean(a.has_content);
  w.end_object();
}

std::string to_json(const ArticleWithContent& a) {
  JsonWriter w;
  write_json(w, a);
  return w.take();
}

std::expected<ArticleWithContent, std::string> article_with_content_from_json(
    std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  // All ten keys are required, unlike in a plain article: a missing summary, url or author is an
  // error here, and so is a null one.
  static const auto required = json::required_fields<10>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  return json::read_record<ArticleWithContent>(*root, "struct ArticleWithContent", kContentFields,
                                               required, read_content_field);
}

}  // namespace kestrune
