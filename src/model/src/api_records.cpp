/*
 * Reads and writes the records of the recent-alerts and news-list endpoints and converts them to
 * AlertRow and NewsArticleMessage. A record type has a key table, a set of required indexes and a
 * switch that stores the value for an index; its single and list readers share all three. Reading
 * JSON can fail with an error text, but the conversions cannot report one: to_alert_row puts a
 * substitute where the record has no usable value. A key that is added needs its place in the
 * table, the switch and the writer.
 */
#include "kestrune/model/api_records.hpp"

#include "json_read.hpp"
#include "kestrune/model/format.hpp"

namespace kestrune {

namespace {

// Picks the JSON form from the type at compile time. Whatever is neither string nor double goes
// through int64, so an optional<float> would compile and lose its fraction; give such a type its
// own branch.
template <typename T>
void or_null(JsonWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.float64(*v);
  } else {
    w.int64(*v);
  }
}

// The order sets the indexes used by read_alert_field and by the required set in
// recent_alert_from_dom.
constexpr json::Fields<18> kAlertFields{{
    "alert_id",
    "symbol",
    "alert_type",
    "timestamp",
    "price",
    "volume",
    "volume_ratio",
    "percent_move",
    "float_shares",
    "market_cap",
    "sector",
    "industry",
    "country",
    "quality_tier",
    "recommendation",
    "confidence",
    "company_name",
    "data_source",
}};

// Stores the value for one index of kAlertFields; an empty result means success, also for an index
// outside the table.
json::Err read_alert_field(int i, json::element v, RecentAlertApiResponse& r,
                           std::string_view key) {
  using json::read;
  switch (i) {
    case 0:
      return read(v, r.alert_id, key);
    case 1:
      return read(v, r.symbol, key);
    case 2:
      return read(v, r.alert_type, key);
    case 3:
      return read(v, r.timestamp, key);
    case 4:
      return read(v, r.price, key);
    case 5:
      return read(v, r.volume, key);
    case 6:
      return read(v, r.volume_ratio, key);
    case 7:
      return read(v, r.percent_move, key);
    case 8:
      return read(v, r.float_shares, key);
    case 9:
      return read(v, r.market_cap, key);
    case 10:
      return read(v, r.sector, key);
    case 11:
      return read(v, r.industry, key);
    case 12:
      return read(v, r.country, key);
    case 13:
      return read(v, r.quality_tier, key);
    case 14:
      return read(v, r.recommendation, key);
    case 15:
      return read(v, r.confidence, key);
    case 16:
      return read(v, r.company_name, key);
    case 17:
      return read(v, r.data_source, key);
  }
  return std::nullopt;
}

std::expected<RecentAlertApiResponse, std::string> recent_alert_from_dom(json::element v) {
  // Indexes 0 to 7 run from "alert_id" to "percent_move", and 13 is "quality_tier": exactly the
  // members that are not optional. The set is built once, on the first call, and the language
  // makes that safe between threads.
  static const auto required = json::required_fields<18>({0, 1, 2, 3, 4, 5, 6, 7, 13});
  return json::read_record<RecentAlertApiResponse>(v, "struct RecentAlertApiResponse", kAlertFields,
                                                   required, read_alert_field);
}

constexpr json::Fields<8> kNewsFields{
    {"article_id", "source", "symbols", "headline", "summary", "url", "author", "timestamp"}};

json::Err read_news_field(int i, json::element v, ApiNewsArticle& a, std::string_view key) {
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
  }
  return std::nullopt;
}

std::expected<ApiNewsArticle, std::string> api_news_from_dom(json::element v) {
  // Leaves out 4, 5 and 6, which are "summary", "url" and "author", so an article without them is
  // still accepted and those strings stay empty.
  static const auto required = json::required_fields<8>({0, 1, 2, 3, 7});
  return json::read_record<ApiNewsArticle>(v, "struct ApiNewsArticle", kNewsFields, required,
                                           read_news_field);
}

}  // namespace

// Writes all 18 keys in table order, nine of them through or_null, so an absent value shows as
// null and not as a missing key.
void write_json(JsonWriter& w, const RecentAlertApiResponse& r) {
  w.begin_object();
  w.key("alert_id").string(r.alert_id);
  w.key("symbol").string(r.symbol);
  w.key("alert_type").string(r.alert_type);
  w.key("timestamp").string(r.timestamp);
  w.key("price").float64(r.price);
  w.key("volume").int64(r.volume);
  w.key("volume_ratio").float64(r.volume_ratio);
  w.key("percent_move").float64(r.percent_move);
  w.key("float_shares");
  or_null(w, r.float_shares);
  w.key("market_cap");
  or_null(w, r.market_cap);
  w.key("sector");
  or_null(w, r.sector);
  w.key("industry");
  or_null(w, r.industry);
  w.key("country");
  or_null(w, r.country);
  w.key("quality_tier").string(r.quality_tier);
  w.key("recommendation");
  or_null(w, r.recommendation);
  w.key("confidence");
  or_null(w, r.confidence);
  w.key("company_name");
  or_null(w, r.company_name);
  w.key("data_source");
  or_null(w, r.data_source);
  w.end_object();
}

std::string to_json(std::span<const RecentAlertApiResponse> list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : list) write_json(w, r);
  w.end_array();
  return w.take();
}

std::expected<RecentAlertApiResponse, std::string> recent_alert_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return recent_alert_from_dom(*root);
}

std::expected<std::vector<RecentAlertApiResponse>, std::string> recent_alerts_from_json(
    std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  // The list uses the same element reader as recent_alert_from_json, so both accept the same
  // records.
  return json::read_list<RecentAlertApiResponse>(*root, "a sequence", recent_alert_from_dom);
}

// A missing summary, url or author goes out as "" and not as null, since the plain string members
// cannot tell missing from empty.
void write_json(JsonWriter& w, const ApiNewsArticle& a) {
  w.begin_object();
  w.key("article_id").string(a.article_id);
  w.key("source").string(a.source);
  w.key("symbols").begin_array();
  for (const auto& s : a.symbols) w.string(s);
  w.end_array();
  w.key("headline").string(a.headline);
  w.key("summary").string(a.summary);
  w.key("url").string(a.url);
  w.key("author").string(a.author);
  w.key("timestamp").string(a.timestamp);
  w.end_object();
}

std::string to_json(std::span<const ApiNewsArticle> list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& a : list) write_json(w, a);
  w.end_array();
  return w.take();
}

std::expected<ApiNewsArticle, std::string> api_news_article_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return api_news_from_dom(*root);
}

std::expected<std::vector<ApiNewsArticle>, std::string> api_news_articles_from_json(
    std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return json::read_list<ApiNewsArticle>(*root, "a sequence", api_news_from_dom);
}

// Members without a source in the record, such as bar_timestamp and reasoning, keep the defaults
// of AlertRow. Taking `now` as a parameter makes the result depend on the arguments alone, which
// suits tests.
AlertRow to_alert_row(const RecentAlertApiResponse& r, UtcTime now) {
  AlertRow row;
  row.timestamp = parse_rfc3339(r.timestamp).value_or(now);
  row.symbol = r.symbol;
  // Has to come before the next two lines: the letter and the display name are derived from the
  // mapped enum, not from the text sent, so the three agree whatever the record says.
  row.alert_type = alert_type_from_str_lenient(r.alert_type);
  // Without the step through unsigned char, a negative char would widen to a huge code point.
  row.alert_type_code = static_cast<unsigned char>(code_letter(row.alert_type));
  row.alert_type_display = display_name(row.alert_type);
  row.price = r.price;
  // The record has a percentage but no absolute move, so 0 stands for "not known" here.
  row.move_amount = 0;
  row.move_percent = r.percent_move;
  row.volume = r.volume;
  row.volume_display = format_volume(r.volume);
  row.volume_ratio = r.volume_ratio;
  row.tier = tier_from_str_lenient(r.quality_tier);
  // Taken from the mapped tier, so it can differ from the quality_tier text that was sent.
  row.tier_display = wire_name(row.tier);
  row.country = r.country;
  row.company_name = r.company_name;
  row.sector = r.sector;
  row.industry = r.industry;
  row.float_shares = r.float_shares;
  // Set only along with the number, so an unknown float stays absent and does not show as 0.
  if (r.float_shares) row.float_display = format_float(*r.float_shares);
  if (r.market_cap) row.market_cap_display = format_market_cap(*r.market_cap);
  row.data_source = r.data_source.value_or("historical");
  row.recommendation = recommendation_from_str_lenient(r.recommendation);
  // An absent confidence becomes 0.0, which the row cannot tell from a real score of zero.
  row.confidence_score = r.confidence.value_or(0.0);
  row.has_breaking_news = false;
  return row;
}

AlertRow to_alert_row(const RecentAlertApiResponse& r) {
  // The tick of system_clock differs between platforms, hence the cast to the nanoseconds of
  // UtcTime. The clock is read on each call, even when the record's own timestamp is good.
  return to_alert_row(
      r, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

NewsArticleMessage to_news_article_message(const ApiNewsArticle& a) {
  NewsArticleMessage m;
  m.article_id = a.article_id;
  m.source = a.source;
  m.symbols = a.symbols;
  m.headline = a.headline;
  // The two types mark missing text differently: an empty string there, an absent optional here.
  // Without these checks a missing summary would later be written as "" instead of null.
  // created_at has no source and stays absent.
  if (!a.summary.empty()) m.summary = a.summary;
  if (!a.url.empty()) m.url = a.url;
  if (!a.author.empty()) m.author = a.author;
  m.timestamp = a.timestamp;
  return m;
}

}  // namespace kestrune
