/*
 * Checks the JSON readers and writers for alert, news and pattern feed data. A reader returns a
 * std::expected that holds either the value or an error text, and the tests compare those texts,
 * so rewording a reader's message breaks them. Bad input is either written out in place or made by
 * changing one piece of a fixture with replace. Good input is read, written with to_json and in
 * several tests read again, where the result must equal the first value. Server messages are
 * variants wrapped in a "type" and "data" envelope, and holds checks the kind before std::get is
 * used.
 */
#include <gtest/gtest.h>

#include "kestrune/model/news.hpp"
#include "kestrune/model/news_context.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/model/server_message.hpp"
#include "test_util.hpp"

namespace kestrune {
namespace {

using test::fixture;
using test::replace;

// The expected text pins the key order as well as the values, and times must come out with Z
// whatever offset was read. A half second is written as .500, not .5. The sentiment 0.5 is exact
// in binary, so comparing it with == is sound.
TEST(NewsContextTest, ReadsAnyOffsetAndWritesUtc) {
  auto ctx = news_context_from_json(fixture("news_context.json"));
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  ASSERT_EQ(ctx->articles.size(), 1u);
  EXPECT_EQ(ctx->news_sentiment, 0.5f);
  EXPECT_EQ(
      to_json(*ctx),
      R"({"symbol":"ABCD","timestamp":"2025-03-04T14:30:00Z","has_breaking_news":true,)"
      R"("articles":[{"provider":"bz","article_id":"a-1","headline":"Abcd announces offering",)"
      R"("article_time":"2025-03-04T14:12:00.500Z","matched_keywords":["offering"]}],)"
      R"("lookback_minutes":60,"keywords":["offering"],"news_sentiment":0.5})");

  // An empty news_sentiment must drop its key altogether rather than write null. Reading the
  // result back shows that the reader takes the absent key as empty.
  ctx->news_sentiment.reset();
  ctx->articles.clear();
  ctx->has_breaking_news = false;
  const std::string bare = to_json(*ctx);
  EXPECT_EQ(bare.find("news_sentiment"), std::string::npos);
  auto back = news_context_from_json(bare);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *ctx);
}

TEST(NewsContextTest, RequiredFieldsAndRanges) {
  const std::string text = fixture("news_context.json");
  // Each case changes one piece of the fixture, and an empty error marks a case that must still
  // read. The matched_keywords case puts an unknown key in place of the old one, which keeps the
  // commas valid and leaves the missing field as the only thing to report.
  const struct {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {R"("keywords":["offering"],)", "", "missing field `keywords`"},
      {R"("lookback_minutes":60,)", "", "missing field `lookback_minutes`"},
      {R"("matched_keywords":["offering"])", R"("other":[])", "missing field `matched_keywords`"},
      {R"("lookback_minutes":60)", R"("lookback_minutes":-1)",
       "invalid value: integer `-1`, expected u32 at field `lookback_minutes`"},
      {R"("lookback_minutes":60)", R"("lookback_minutes":1.5)",
       "invalid type: floating point `1.5`, expected u32 at field `lookback_minutes`"},
      {R"("news_sentiment":0.5)", R"("news_sentiment":null)", ""},
      {R"("keywords":["offering"])", R"("keywords":null)",
       "invalid type: null, expected a sequence at field `keywords`"},
  };
  for (const auto& c : cases) {
    // If the fixture no longer contains c.from, replace returns a text that is not JSON, so the
    // case fails instead of quietly testing the unchanged fixture.
    auto ctx = news_context_from_json(replace(text, c.from, c.to));
    if (*c.error == '\0') {
      ASSERT_TRUE(ctx.has_value()) << ctx.error();
      // A null sentiment reads the same as an absent one, while a null keywords list is an error.
      EXPECT_FALSE(ctx->news_sentiment.has_value());
    } else {
      ASSERT_FALSE(ctx.has_value()) << c.to;
      EXPECT_EQ(ctx.error(), c.error);
    }
  }
}

// Tests for a value first, because dereferencing an expected that holds an error is undefined. A
// read failure therefore gives false, and callers that want the reason print error() themselves.
template <typename T, typename M>
bool holds(const std::expected<M, std::string>& m) {
  return m.has_value() && std::holds_alternative<T>(*m);
}

TEST(ServerMessageTest, ReadsEveryKindInEitherKeyOrder) {
  const std::string row = fixture("alert_full.json");
  const std::string ctx = fixture("news_context.json");

  // The fixture text is spliced in as the value of "data", so it has to be one complete JSON
  // object.
  auto alert = server_message_from_json(R"({"type":"Alert","data":)" + row + "}");
  ASSERT_TRUE(holds<AlertRow>(alert)) << alert.error();
  EXPECT_EQ(std::get<AlertRow>(*alert).symbol, "ABCD");
  EXPECT_TRUE(holds<NewsContext>(
      server_message_from_json(R"({"data":)" + ctx + R"(,"type":"NewsContext"})")));

  // The data comes before the type here, so the reader cannot rely on knowing the kind when it
  // meets the payload. The extra "id" key must be ignored.
  auto status = server_message_from_json(R"({"data":{"connected":true},"type":"Status","id":3})");
  ASSERT_TRUE(holds<FeedStatus>(status));
  EXPECT_TRUE(std::get<FeedStatus>(*status).connected);
  // A ping carries no payload: "data" may be absent or null, but the next test shows that an
  // object there is refused.
  EXPECT_TRUE(holds<FeedPing>(server_message_from_json(R"({"type":"Ping"})")));
  EXPECT_TRUE(holds<FeedPing>(server_message_from_json(R"({"type":"Ping","data":null})")));
  // An alert with a key the row does not know is still an alert.
  EXPECT_TRUE(holds<AlertRow>(server_message_from_json(
      R"({"type":"Alert","data":)" + replace(row, "{", R"({"brand_new":1,)") + "}")));
}

TEST(ServerMessageTest, UnreadableMessages) {
  const std::string row = fixture("alert_full.json");
  // The cases cover both the envelope and the payload. Kind names are case-sensitive, so "alert"
  // is unknown, and a repeated "type" is an error even when both values agree. A field missing
  // inside the payload is reported by its own name, with nothing about the envelope around it.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"type":"Status","data":{}})", "missing field `connected`"},
      {R"({"type":"Status"})", "missing field `data`"},
      {R"({"type":"Status","data":{"connected":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at field `connected`"},
      {R"({"type":"alert","data":{}})",
       "unknown variant `alert`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
      {R"({"data":null})", "missing field `type`"},
      {R"({"type":"Ping","type":"Ping"})", "duplicate field `type`"},
      {R"({"type":"Ping","data":{}})", "invalid type: map, expected null at field `data`"},
      {R"({"type":"Alert"})", "missing field `data`"},
      {R"({"type":"Alert","data":)" +
           replace(row, R"("reasoning":["volume 4.2x","above VWAP"],)", "") + "}",
       "missing field `reasoning`"},
      {R"({"type":3})", "invalid type: integer `3`, expected a variant name at field `type`"},
      {R"(["Ping"])", "invalid type: sequence, expected adjacently tagged enum ServerMessage"},
      {"", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto m = server_message_from_json(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // Only the start of the message is compared. For "invalid JSON: " that is 14 characters, which
    // leaves the parser's own wording after it free to change.
    EXPECT_EQ(m.error().substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(ServerMessageTest, WrittenFramesReadBack) {
  auto row = alert_row_from_json(fixture("alert_full.json"));
  auto ctx = news_context_from_json(fixture("news_context.json"));
  // Both reads must have succeeded before the loop dereferences them.
  ASSERT_TRUE(row && ctx);
  for (const ServerMessage& m : {ServerMessage{*row}, ServerMessage{*ctx},
                                 ServerMessage{FeedStatus{false}}, ServerMessage{FeedPing{}}}) {
    auto back = server_message_from_json(to_json(m));
    ASSERT_TRUE(back.has_value()) << back.error();
    // Variants compare equal only if they hold the same alternative, so a frame read back as
    // another kind fails here too.
    EXPECT_EQ(*back, m);
  }
  // A ping without a send time writes neither "data" nor "sent_at".
  EXPECT_EQ(to_json(ServerMessage{FeedPing{}}), R"({"type":"Ping"})");
  EXPECT_EQ(to_json(ServerMessage{FeedStatus{true}}),
            R"({"type":"Status","data":{"connected":true}})");
  EXPECT_EQ(kTextPong, R"({"type":"Pong"})");

  // The service's send time rides as a top-level key the Parts' readers ignore.
  const UtcTime sent = *parse_rfc3339("2025-03-04T14:30:05.250Z");
  // The stamp sits beside "type", not inside "data", and keeps its milliseconds.
  EXPECT_EQ(to_json(ServerMessage{FeedPing{sent}}),
            R"({"type":"Ping","sent_at":"2025-03-04T14:30:05.250Z"})");
  for (const ServerMessage& m :
       {ServerMessage{FeedPing{sent}}, ServerMessage{FeedStatus{true, sent}}}) {
    auto back = server_message_from_json(to_json(m));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, m);
  }
  // An unreadable stamp is no stamp; the message itself stays readable.
  for (const char* text : {R"({"type":"Ping","sent_at":5})", R"({"type":"Ping","sent_at":"soon"})",
                           R"({"sent_at":null,"type":"Status","data":{"connected":true}})"}) {
    auto m = server_message_from_json(text);
    ASSERT_TRUE(m.has_value()) << text;
    // The visitor returns false for a kind that has no sent_at member, so a text read as the wrong
    // kind fails instead of passing as unstamped.
    EXPECT_TRUE(std::visit(
        [](const auto& v) {
          if constexpr (requires { v.sent_at; }) return !v.sent_at.has_value();
          return false;
        },
        *m))
        << text;
  }
  // One brace, six characters of "type" with its quotes, a colon, six of "Pong" and a brace make
  // 15, so the size counts no terminating zero.
  EXPECT_EQ(kTextPong.size(), 15u);
}

TEST(PatternTest, ReadsContentBeforeTagAndWritesAbsentOptionalsAsNull) {
  auto m = pattern_server_message_from_json(fixture("pattern_message.json"));
  ASSERT_TRUE(holds<PatternAlertMessage>(m)) << m.error();
  // Unlike news_sentiment, the empty optionals here stay in the output as null. A whole price
  // keeps its fraction, as in 410.0.
  EXPECT_EQ(to_json(std::get<PatternAlertMessage>(*m)),
            R"({"symbol":"MSFT","pattern_type":"bull_flag","direction":"long","entry_price":410.0,)"
            R"("stop_loss":402.5,"target":null,"tier":"A","confidence":0.7,)"
            R"("timestamp":"2025-03-04T14:30:00Z","timeframe":null,"notes":null})");
  // This writes the whole variant with its envelope, whereas the check above wrote only the
  // payload.
  auto back = pattern_server_message_from_json(to_json(*m));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *m);

  const std::string text = fixture("pattern_message.json");
  EXPECT_EQ(pattern_server_message_from_json(replace(text, R"("tier":"A",)", "")).error(),
            "missing field `tier`");
  EXPECT_EQ(
      pattern_server_message_from_json(replace(text, R"("timestamp":"2025-03-04T14:30:00Z",)", ""))
          .error(),
      "missing field `timestamp`");
  // A repeated key is refused inside the payload as well, so neither the first nor the last value
  // wins silently.
  EXPECT_EQ(
      pattern_server_message_from_json(replace(text, R"("tier":"A")", R"("tier":"A","tier":"B")"))
          .error(),
      "duplicate field `tier`");
  EXPECT_EQ(
      pattern_server_message_from_json(replace(text, R"("stop_loss":402.5)", R"("stop_loss":"x")"))
          .error(),
      "invalid type: string \"x\", expected f64 at field `stop_loss`");
  // Each feed has its own set of kinds, and the error lists the ones this reader accepts.
  EXPECT_EQ(pattern_server_message_from_json(R"({"type":"Article","data":null})").error(),
            "unknown variant `Article`, expected one of `Pattern`, `Status`, `Ping`");

  auto status =
      pattern_server_message_from_json(R"({"type":"Status","data":{"connected":false,"x":1}})");
  ASSERT_TRUE(holds<FeedStatus>(status));
  EXPECT_FALSE(std::get<FeedStatus>(*status).connected);
  EXPECT_TRUE(holds<FeedPing>(pattern_server_message_from_json(R"({"type":"Ping","data":null})")));
}

TEST(NewsTest, ArticleDefaultsAndErrors) {
  auto m = news_server_message_from_json(fixture("news_message.json"));
  ASSERT_TRUE(holds<NewsArticleMessage>(m)) << m.error();
  // An article without symbols is written with an empty list, while an absent author or creation
  // time is written as null.
  EXPECT_EQ(to_json(std::get<NewsArticleMessage>(*m)),
            R"({"article_id":"n-9","source":"Wire","symbols":[],"headline":"Chips rally",)"
            R"("summary":"<p>Up</p>","url":"https://news.example/n-9","author":null,)"
            R"("timestamp":"2025-03-04T14:30:00Z","created_at":null})");
  auto back = news_server_message_from_json(to_json(*m));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *m);

  const std::string text = fixture("news_message.json");
  EXPECT_EQ(news_server_message_from_json(replace(text, R"("source":"Wire",)", "")).error(),
            "missing field `source`");
  // The author entry is swapped for a symbols string, and the expected error concerns the type of
  // symbols, not the author that was dropped.
  EXPECT_EQ(news_server_message_from_json(replace(text, R"("author":null)", R"("symbols":"AAPL")"))
                .error(),
            "invalid type: string \"AAPL\", expected a sequence at field `symbols`");
  EXPECT_TRUE(holds<FeedStatus>(
      news_server_message_from_json(R"({"data":{"connected":true},"type":"Status"})")));
  EXPECT_TRUE(holds<FeedPing>(news_server_message_from_json(R"({"type":"Ping"})")));
}

TEST(NewsTest, ArticleWithContentNeedsEveryKeyNonNull) {
  const std::string text = fixture("article_content.json");
  auto a = article_with_content_from_json(text);
  ASSERT_TRUE(a.has_value()) << a.error();
  // The output must match the fixture byte for byte, so the fixture has to stay compact and in the
  // writer's key order. The fixture helper strips the final newline, which would otherwise break
  // the match.
  EXPECT_EQ(to_json(*a), text);
  EXPECT_EQ(article_with_content_from_json(replace(text, R"("summary":"s")", R"("summary":null)"))
                .error(),
            "invalid type: null, expected a string at field `summary`");
  // The removed piece starts with the comma before the last key, so what remains is still valid
  // JSON.
  EXPECT_EQ(article_with_content_from_json(replace(text, R"(,"has_content":true)", "")).error(),
            "missing field `has_content`");
}

}  // namespace
}  // namespace kestrune
