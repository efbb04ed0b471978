/*
 * Runs the commands against a simulated server and checks three things: the result, the request
 * that the server recorded and the log lines. Most tests call a command through the fixture's run
 * helper and then look at last_request. Where a special answer is needed, an override for that
 * path is set on the server before the call. The TLS test stands apart, with its own server and
 * throw-away certificates, because it needs https.
 */
#include "kestrune/api/api_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "kestrune/api/api_request.hpp"
#include "kestrune/model/alert_row.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/time.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/sim/server.hpp"

namespace kestrune::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// GoogleTest makes a new fixture object for each test, so recorded requests, overrides and
// captured log lines do not carry over from one test to another.
class ApiCommandsTest : public ::testing::Test {
 protected:
  // The server has to be running before its base address is asked for. If it cannot start, the
  // assertion ends the set-up and the test body is skipped.
  void SetUp() override {
    ASSERT_TRUE(server.start().has_value());
    ctx.base_url = server.http_base();
  }

  // Runs one command to its end on a runtime of its own, as a page call would.
  CommandResult run(asio::awaitable<CommandResult> command) {
    // The coroutine does nothing until it is spawned here. io.run() returns once no work is left,
    // so the future is ready and get() gives the result or rethrows an exception.
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(command), asio::use_future);
    io.run();
    return result.get();
  }

  // Gives the newest request. With none recorded it marks the test as failed and returns an empty
  // record, since back() on an empty list would be undefined.
  sim::RecordedRequest last_request() {
    auto all = server.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? sim::RecordedRequest{} : all.back();
  }

  sim::Server server;
  ApiContext ctx;
  LogCapture logs;
};

TEST_F(ApiCommandsTest, RecentAlertsUseTheSettingsLimitAndConvertEveryRecord) {
  // A number no other test uses for this query, so the 7 in the target can only come from the
  // context.
  ctx.startup_alerts_limit = 7;
  auto result = run(fetch_recent_alerts(ctx, std::nullopt));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(last_request().target, "/api/alerts/recent?limit=7");
  // The result is read back into rows, which checks that the written JSON can be parsed as well as
  // how many records it holds.
  auto rows = alert_rows_from_json(*result);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->size(), 7u);
  EXPECT_TRUE(logs.contains(
      "INFO", "Fetching recent alerts from: " + server.http_base() + "/api/alerts/recent?limit=7"));
  EXPECT_TRUE(logs.contains("INFO", "Fetched 7 recent alerts"));

  // A limit given in the call wins over the 7 that is still set in the context.
  result = run(fetch_recent_alerts(ctx, 10));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(last_request().target, "/api/alerts/recent?limit=10");
}

// The first record has lower-case values and lacks two fields; the second has an empty timestamp.
// Both must still become rows.
TEST_F(ApiCommandsTest, RecentAlertOddValuesAreReadLeniently) {
  server.set_http_override(
      "/api/alerts/recent",
      {.body = R"([{"alert_id":"1","symbol":"abc","alert_type":"HOD_BREAK",)"
               R"("timestamp":"2026-01-02T09:30:00-05:00","price":2.5,"volume":1500,)"
               R"("volume_ratio":3,"percent_move":4.5,"quality_tier":"b","recommendation":"take"},)"
               R"({"alert_id":"2","symbol":"XYZ","alert_type":"squeeze","timestamp":"",)"
               R"("price":1,"volume":1,"volume_ratio":1,"percent_move":1,"quality_tier":"A",)"
               R"("recommendation":"TAKE","confidence":0.7,"data_source":"live"}])"});
  // The times taken before and after the call enclose the instant that the command puts in place
  // of the empty timestamp.
  const auto before = std::chrono::system_clock::now();
  auto result = run(fetch_recent_alerts(ctx, std::nullopt));
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(result.has_value()) << result.error();
  auto rows = alert_rows_from_json(*result);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);

  const auto& first = (*rows)[0];
  EXPECT_EQ(first.symbol, "abc");
  EXPECT_EQ(first.alert_type, AlertType::hod_break);
  EXPECT_EQ(first.alert_type_code, U'H');
  EXPECT_EQ(first.tier, QualityTier::B);
  // The tier "b" is read as B, but the recommendation "take" is not read as TAKE and becomes
  // CAUTION. The second record shows that the upper-case spelling is recognised.
  EXPECT_EQ(first.recommendation, TradeRecommendation::CAUTION);
  // 09:30 at five hours behind UTC is 14:30 UTC.
  EXPECT_EQ(format_rfc3339(first.timestamp), "2026-01-02T14:30:00Z");
  // The record names neither a data source nor a confidence, so these two are the values used for
  // missing fields.
  EXPECT_EQ(first.data_source, "historical");
  EXPECT_EQ(first.confidence_score, 0.0);

  // An unreadable timestamp becomes the time of the query.
  const auto& second = (*rows)[1];
  // The command casts its instant to the resolution of UtcTime, so the bounds are cast the same
  // way. Otherwise a finer fraction in the lower bound could make it later than the stored time.
  EXPECT_GE(second.timestamp, std::chrono::time_point_cast<UtcTime::duration>(before));
  EXPECT_LE(second.timestamp, std::chrono::time_point_cast<UtcTime::duration>(after));
  EXPECT_EQ(second.alert_type, AlertType::squeeze);
  EXPECT_EQ(second.recommendation, TradeRecommendation::TAKE);
  EXPECT_EQ(second.data_source, "live");
}

// Covers no key, an empty key and a real one. The first two must look the same to the server.
TEST_F(ApiCommandsTest, TheKeyHeaderIsSentOnlyWithANonEmptyKey) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> header;
  };
  for (const auto& c :
       {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"k-123", "k-123"}}) {
    ctx.api_key = c.key;
    auto result = run(fetch_recent_news(ctx, 3));
    ASSERT_TRUE(result.has_value()) << result.error();
    // The header is compared as an optional, so a header sent with an empty value would not pass
    // for an absent one.
    EXPECT_EQ(last_request().header("X-API-Key"), c.header) << c.key.value_or("<none>");
  }
  // The URL never carries the key, so no log line does.
  EXPECT_EQ(logs.dump().find("k-123"), std::string::npos);
}

TEST_F(ApiCommandsTest, AKeyThatCannotBeAHeaderFailsBeforeSendingAndIsNeverShown) {
  // The line break in this key would end the header and start a second one, so the key check has
  // to refuse it.
  ctx.api_key = "abc\r\nX-Injected: 1";
  // Counted before the call and compared after it, which shows that nothing reached the server.
  const auto before = server.requests().size();
  auto result = run(fetch_symbol_profile(ctx, "abc"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("HTTP request failed: ")) << result.error();
  // The part after the line break serves as a marker: it may appear neither in the error text nor
  // in the log.
  EXPECT_EQ(result.error().find("Injected"), std::string::npos);
  EXPECT_EQ(logs.dump().find("Injected"), std::string::npos);
  EXPECT_EQ(server.requests().size(), before);
}

// Each case pairs a command with the exact target the server must record. Together they cover the
// default values, given values and upper-casing in the path.
TEST_F(ApiCommandsTest, RequestTargetsAreEncodedAndUpperCased) {
  using Command = std::function<asio::awaitable<CommandResult>()>;
  struct Case {
    Command command;
    const char* target;
  };
  const std::vector<Case> cases{
      {[&] { return fetch_symbol_alerts(ctx, "aapl", std::nullopt, std::nullopt); },
       "/api/symbols/AAPL/alerts?page=1&per_page=50"},
      {[&] { return fetch_symbol_news(ctx, "aapl", 2, 10); },
       "/api/symbols/AAPL/news?page=2&per_page=10"},
      {[&] {
         // The second symbol is lower-case on purpose: in this query the symbols keep their case,
         // unlike those in a path.
         return fetch_news_for_symbols(ctx, {"AAPL", "msft"}, std::nullopt);
       },
       "/api/news?symbols=AAPL,msft&limit=50"},
      {[&] { return fetch_symbol_profile(ctx, "abc"); }, "/api/symbols/ABC/profile"},
      {[&] { return fetch_candles(ctx, "abc", std::nullopt, std::nullopt); },
       "/api/candles/ABC?timeframe=5s&limit=500"},
      {[&] { return fetch_candles(ctx, "abc", "1m", 120); },
       "/api/candles/ABC?timeframe=1m&limit=120"},
  };
  // The command's result is dropped, because only the recorded target matters here. Each coroutine
  // is made inside the loop, just before it runs.
  for (const auto& c : cases) {
    (void)run(c.command());
    EXPECT_EQ(last_request().target, c.target);
  }
  // The log line shows the symbols quoted and in the case they were given, next to the full URL.
  EXPECT_TRUE(logs.contains("INFO", R"(Fetching news for symbols: ["AAPL", "msft"] from: )" +
                                        server.http_base() +
                                        "/api/news?symbols=AAPL,msft&limit=50"));
}

TEST_F(ApiCommandsTest, PassThroughAnswersAreReturnedUnchanged) {
  // The fields and the compact spacing are compared as one text, so parsing the answer and writing
  // it anew in another form would be noticed.
  const std::string profile = R"({"company_name":"Abc Corp","float_shares":1200000,"x":[1,2]})";
  server.set_http_override("/api/symbols/ABC/profile", {.body = profile});
  auto result = run(fetch_symbol_profile(ctx, "abc"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, profile);
  EXPECT_TRUE(logs.contains(
      "INFO", "Fetching symbol profile from: " + server.http_base() + "/api/symbols/ABC/profile"));
}

// Goes through the kinds of failure one by one: a bad status, a body that is not JSON, a null
// where a text is required, and a refused watchlist change whose body is quoted. Only the start of
// the error is compared, because a parser adds its own details after it.
TEST_F(ApiCommandsTest, FailuresGiveTheirTexts) {
  struct Case {
    const char* path;
    sim::HttpOverride answer;
    std::function<asio::awaitable<CommandResult>()> command;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"/api/news/recent",
       {.status = 401, .body = "no key"},
       [&] { return fetch_recent_news(ctx, std::nullopt); },
       "API returned status 401 Unauthorized"},
      {"/api/news/a1",
       {.status = 404},
       [&] { return fetch_article_content(ctx, "a1"); },
       "API returned status 404 Not Found"},
      {"/api/symbols/ABC/profile",
       {.status = 200, .body = "<html>oops</html>", .content_type = "text/html"},
       [&] { return fetch_symbol_profile(ctx, "abc"); },
       "Failed to parse response: "},
      // One null summary makes the whole list fail.
      {"/api/news",
       {.body = R"([{"article_id":"a","source":"s","symbols":[],"headline":"h",)"
                R"("timestamp":"t"},{"article_id":"b","source":"s","symbols":[],)"
                R"("headline":"h","summary":null,"timestamp":"t"}])"},
       [&] { return fetch_news_for_symbols(ctx, {"A"}, std::nullopt); },
       "Failed to parse response: "},
      {"/api/news/a2",
       {.body = R"({"article_id":"a2","source":"s","symbols":[],"headline":"h",)"
                R"("summary":null,"content":"c","url":"u","author":"a","timestamp":"t",)"
                R"("has_content":true})"},
       [&] { return fetch_article_content(ctx, "a2"); },
       "Failed to parse response: "},
      {"/api/watchlist/symbols/patterns",
       {.status = 409, .body = "exists", .content_type = "text/plain"},
       [&] { return add_to_pattern_watchlist(ctx, "ABC"); },
       "API returned status 409 Conflict: exists"},
  };
  for (const auto& c : cases) {
    // Each case sets its own answer, and the overrides are cleared at the end of the round so that
    // none is left for the next one.
    server.set_http_override(c.path, c.answer);
    auto result = run(c.command());
    // The unexpected result is printed, so a command that wrongly succeeds shows what it returned.
    ASSERT_FALSE(result.has_value()) << c.path << ": " << *result;
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.path << ": " << result.error();
    server.clear_http_overrides();
  }

  // Port 1 is taken to have no listener, so the connection itself fails and the error has the
  // transport prefix instead of a status.
  ctx.base_url = "http://127.0.0.1:1";
  auto refused = run(fetch_recent_alerts(ctx, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();
}

// The answer has an empty summary and names neither an author nor a creation time. All three must
// be null in the page's form, and the whole text is compared, including the order of the fields.
TEST_F(ApiCommandsTest, NewsListsBecomeFeedArticles) {
  server.set_http_override(
      "/api/news/recent",
      {.body = R"([{"article_id":"a","source":"wire","symbols":["ABC"],"headline":"h",)"
               R"("summary":"","url":"https://x/a","timestamp":"2026-01-02T10:00:00Z"}])"});
  auto result = run(fetch_recent_news(ctx, std::nullopt));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, R"([{"article_id":"a","source":"wire","symbols":["ABC"],"headline":"h",)"
                     R"("summary":null,"url":"https://x/a","author":null,)"
                     R"("timestamp":"2026-01-02T10:00:00Z","created_at":null}])");
  // The test sets no limit, so 20 is the value a fresh ApiContext starts with.
  EXPECT_EQ(last_request().target, "/api/news/recent?limit=20");
  EXPECT_TRUE(logs.contains("INFO", "Fetched 1 recent news articles"));
}

// Unlike the symbol in a path, the one in the body is not upper-cased. The same spelling must
// appear in the request, in the log and in the message.
TEST_F(ApiCommandsTest, WatchlistCallsSendTheSymbolAsReceived) {
  auto added = run(add_to_pattern_watchlist(ctx, "abc"));
  ASSERT_TRUE(added.has_value()) << added.error();
  // The quotes belong to the expected text, since the result is a JSON string and not bare words.
  EXPECT_EQ(*added, R"("Added abc to pattern watchlist")");
  auto request = last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/watchlist/symbols/patterns");
  EXPECT_EQ(request.body, R"({"symbols":["abc"]})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_TRUE(logs.contains("INFO", "Adding symbol abc to pattern watchlist via: " +
                                        server.http_base() + "/api/watchlist/symbols/patterns"));
  EXPECT_TRUE(logs.contains("INFO", "Successfully added abc to pattern watchlist"));

  auto removed = run(remove_from_pattern_watchlist(ctx, "abc"));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, R"("Removed abc from pattern watchlist")");
  // The removal uses the same address and the same body as the addition; the verb alone tells them
  // apart.
  EXPECT_EQ(last_request().method, "DELETE");
  EXPECT_EQ(last_request().body, R"({"symbols":["abc"]})");
}

TEST_F(ApiCommandsTest, WatchlistIsReadAsUpperCaseSymbolsAndAnythingElseIsRefused) {
  // One symbol goes in lower-case and one upper-case, so the list below shows that both come out
  // upper-cased and in the order they were added.
  ASSERT_TRUE(run(add_to_pattern_watchlist(ctx, "abc")).has_value());
  ASSERT_TRUE(run(add_to_pattern_watchlist(ctx, "XYZ")).has_value());
  auto list = run(fetch_pattern_watchlist(ctx));
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, R"(["ABC","XYZ"])");
  EXPECT_EQ(last_request().method, "GET");

  // The four bodies are a bare array, a text where the list belongs, a list with a number in it,
  // and something that is not JSON. The first and second fail at the lookup of the array, the
  // third at its entry and the last in the parser.
  for (const char* body : {R"([])", R"({"symbols":"ABC"})", R"({"symbols":["A",1]})", "nope"}) {
    server.set_http_override("/api/watchlist/symbols/patterns", {.body = body});
    auto bad = run(fetch_pattern_watchlist(ctx));
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_TRUE(bad.error().starts_with("Failed to parse response: ")) << bad.error();
  }
}

// Holds back the answer for longer than the client is willing to wait. The command has to give up
// by itself, with the plain timeout text that names no phase.
TEST_F(ApiCommandsTest, AnAnswerAfterElevenSecondsTimesOut) {
  server.set_http_override("/api/symbols/ABC/profile", {.body = "{}", .delay = 11s});
  const auto start = std::chrono::steady_clock::now();
  auto result = run(fetch_symbol_profile(ctx, "abc"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "HTTP request failed: operation timed out");
  // Finishing before the delay is over proves that the client's deadline ended the call and not
  // the late answer.
  EXPECT_LT(took, 11s);
}

// A throw-away CA and a server certificate for `localhost` only, made with the openssl tool.
std::optional<std::filesystem::path> make_test_certificates() {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrune-api-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The -nodes option leaves the private keys unencrypted, so neither openssl nor the server has
  // to ask for a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the CA comes first, then the server's key and signing request, and last the
  // certificate signed by that CA. The subjectAltName entry is what makes localhost a valid name
  // for it.
  const std::string script =
      "cd '" + dir.string() + "' && openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=kestrune-test-ca && openssl req " + key +
      " -keyout server.key -out server.csr -subj /CN=localhost && "
      "printf 'subjectAltName=DNS:localhost' > san.ext && openssl x509 -req -in server.csr "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext";
  // The brackets make a subshell, so the redirection silences every command in the chain. As the
  // steps are joined by &&, the first one that fails gives a non-zero status and no path is
  // returned.
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  return dir;
}

TEST(ApiTlsTest, HttpsIsVerifiedAgainstTheTrustedRootsAndTheHostName) {
  auto dir = make_test_certificates();
  ASSERT_TRUE(dir.has_value()) << "openssl could not make the test certificates";
  sim::ServerOptions options;
  options.tls_cert_file = (*dir / "server.pem").string();
  options.tls_key_file = (*dir / "server.key").string();
  sim::Server server(options);
  auto port = server.start();
  ASSERT_TRUE(port.has_value()) << port.error();
  ::setenv("SSL_CERT_FILE", (*dir / "ca.pem").c_str(), 1);

  // Does the same as the fixture's helper, which a plain TEST cannot use.
  auto run = [](asio::awaitable<CommandResult> command) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(command), asio::use_future);
    io.run();
    return result.get();
  };
  ApiContext ctx;
  ctx.base_url = "https://localhost:" + std::to_string(*port);
  // run_request makes a new TLS context for each https request, so the certificate file named in
  // the environment above is already set when this one is built.
  auto trusted = run(fetch_recent_news(ctx, 2));
  EXPECT_TRUE(trusted.has_value()) << trusted.error();

  // The certificate names localhost only: the same server under its address is refused.
  ctx.base_url = "https://127.0.0.1:" + std::to_string(*port);
  auto wrong_name = run(fetch_recent_news(ctx, 2));
  ASSERT_FALSE(wrong_name.has_value());
  // The phase in the text shows that the refusal happened during the handshake, before the request
  // was written.
  EXPECT_TRUE(wrong_name.error().starts_with("HTTP request failed: TLS handshake: "))
      << wrong_name.error();

  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace kestrune::api
