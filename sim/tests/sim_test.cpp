/*
 * Most tests start a real server on a loopback port, talk to it with small blocking HTTP and
 * WebSocket clients, and compare three views: what the client received, what the control calls
 * returned and what the server's journal recorded. The market and day-shape tests call their
 * classes directly with fixed times, so the clock does not affect them. A finished handshake on
 * the client does not mean the server has registered it, so tests wait for the client count or
 * read the opening Status message before they send.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "kestrune/journal/journal.hpp"
#include "kestrune/model/api_records.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/model/server_message.hpp"
#include "kestrune/sim/day_shape.hpp"
#include "kestrune/sim/market.hpp"
#include "kestrune/sim/server.hpp"

namespace kestrune::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The fixed seed makes each run use the same symbols and history. The backfill sizes matter to
// tests below: one asks for 40 articles and expects one of them to hold a script tag.
ServerOptions small_options() {
  ServerOptions o;
  o.seed = 7;
  o.universe_size = 60;
  o.backfill_alerts = 60;
  o.backfill_articles = 40;
  return o;
}

struct HttpResult {
  unsigned status = 0;
  std::string body;
};

// Opens a new connection for each request and reads one response. Connection and protocol errors
// throw, so they fail the test that called it, while HTTP error statuses come back as results.
HttpResult http_request(std::uint16_t port, http::verb verb, const std::string& target,
                        std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  // An empty body sends neither Content-Type nor Content-Length. With a body, prepare_payload must
  // come after the body is set, since it computes the length from it.
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {res.result_int(), res.body()};
}

HttpResult get(std::uint16_t port, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http_request(port, http::verb::get, target, {}, std::move(headers));
}

// A plain blocking WebSocket client; answers protocol pings itself while reading.
class WsClient {
 public:
  // A failed TCP connect throws, but a refused upgrade is kept in ec_ and response_, so tests can
  // check the status, such as 401, that the server answered with.
  WsClient(std::uint16_t port, const std::string& target) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Called from inside a read when a control frame arrives, so pings are noted only while the
    // test is reading. The payload view is copied because it does not outlive the callback.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    ws_.handshake(response_, "127.0.0.1", target, ec_);
  }

  bool ok() const { return !ec_; }
  unsigned handshake_status() const { return response_.result_int(); }

  // The next text frame, or the error that ended the stream.
  std::expected<std::string, beast::error_code> read() {
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::unexpected(ec);
    return beast::buffers_to_string(buf.data());
  }
  void write(std::string_view text) { ws_.write(asio::buffer(text)); }
  // Meaningful once read() has returned websocket::error::closed; before that, no Close frame has
  // been processed.
  websocket::close_reason reason() const { return ws_.reason(); }
  // Gives tests the bare socket for writing bytes that the WebSocket layer would refuse to
  // produce.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  std::vector<std::string> pings;

 private:
  // Declared before ws_, which uses it, so it is built first and destroyed last.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  beast::error_code ec_;
};

// Reads frames until `n` match `pred`, failing the test on a stream error.
template <typename Pred>
std::vector<std::string> read_until(WsClient& c, std::size_t n, Pred pred) {
  // Frames that do not match are thrown away. After a stream error the matches so far are
  // returned, so callers must still check the size.
  std::vector<std::string> out;
  while (out.size() < n) {
    auto frame = c.read();
    if (!frame) {
      ADD_FAILURE() << "stream ended: " << frame.error().message();
      break;
    }
    if (pred(*frame)) out.push_back(*frame);
  }
  return out;
}

std::string element_json(simdjson::dom::element e) {
  // Writes one element of a larger document back to text, so the strict record readers can parse
  // it alone.
  return simdjson::minify(e);
}

// --- Market ---------------------------------------------------------------------------------

TEST(Market, SameSeedSameMarketAndAlertsAgreeWithCandles) {
  // A fixed moment, so the generated history does not depend on when the test runs.
  const UtcTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 15h;
  MarketOptions o{.seed = 42, .universe_size = 80, .backfill_alerts = 50, .backfill_articles = 20};
  Market a(o, now);
  Market b(o, now);
  // Changes nothing but the seed, so any difference in the third market comes from it.
  o.seed = 43;
  Market c(o, now);
  ASSERT_EQ(a.tickers().size(), 80u);
  EXPECT_EQ(a.profile_json(a.tickers()[5]), b.profile_json(b.tickers()[5]));
  EXPECT_NE(a.tickers()[5].symbol, c.tickers()[5].symbol);

  std::set<AlertType> kinds;
  // Alerts are 700 ms apart, about seven to a 5 s bar, and the run covers some 209 s. It thus
  // crosses many bar edges and is long enough to show all 11 alert types checked after the loop.
  for (int i = 0; i < 300; ++i) {
    const UtcTime t = now + std::chrono::milliseconds(700 * i);
    const SentAlert& s = a.next_alert(t);
    kinds.insert(s.row.alert_type);
    const Ticker* tk = a.find(s.row.symbol);
    ASSERT_NE(tk, nullptr);
    // The newest 5 s bar holds the alert's price.
    const Bar& bar = tk->bars_5s.back();
    EXPECT_LE(bar.start, s.row.timestamp);
    // The alert has to widen the bar if its price lies outside, or a chart drawn from the candles
    // would contradict the alert.
    EXPECT_GE(bar.high, s.row.price) << s.row.symbol;
    EXPECT_LE(bar.low, s.row.price) << s.row.symbol;
    // Break fields only on high/low breaks and opening momentum; signals only on reversals.
    const bool breaks = s.row.alert_type == AlertType::hod_break ||
                        s.row.alert_type == AlertType::lod_break ||
                        s.row.alert_type == AlertType::open_momentum;
    EXPECT_EQ(s.row.break_count.has_value(), breaks);
    const bool reversal = s.row.alert_type == AlertType::top_reversal ||
                          s.row.alert_type == AlertType::bottom_reversal ||
                          s.row.alert_type == AlertType::hod_reversal ||
                          s.row.alert_type == AlertType::lod_bounce;
    EXPECT_EQ(!s.row.reversal_signals.empty(), reversal);
    // What goes on the wire reads back with the strict reader.
    auto back = alert_row_from_json(to_json(s.row));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s.row);
  }
  EXPECT_EQ(kinds.size(), 11u);

  // Candles: newest first, consistent bars, limit honoured.
  const Ticker& t = a.tickers()[0];
  for (auto tf : {Timeframe::s5, Timeframe::m1, Timeframe::d1}) {
    auto bars = a.candles(t, tf, 120);
    // Exactly 120 bars, neither fewer nor more: the history must be deep enough at each of these
    // timeframes.
    ASSERT_EQ(bars.size(), 120u);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      EXPECT_LE(bars[i].low, std::min(bars[i].open, bars[i].close));
      EXPECT_GE(bars[i].high, std::max(bars[i].open, bars[i].close));
      // The first bar has no newer one to compare with. The strict comparison also rules out two
      // bars with the same start.
      if (i > 0) {
        EXPECT_LT(bars[i].start, bars[i - 1].start);
      }
    }
  }
}

// --- Feeds ----------------------------------------------------------------------------------

TEST(Server, FeedsSpeakTheRecordFormats) {
  auto opts = small_options();
  Server sim(opts);
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();
  const std::string watched = sim.symbols().front();
  // The watchlist is filled before any pattern is requested, because send_patterns passes it to
  // the market and returns 0 if no pattern comes back.
  ASSERT_EQ(http_request(*port, http::verb::post, "/api/watchlist/symbols/patterns",
                         R"({"symbols":[")" + watched + R"("]})")
                .status,
            200u);

  WsClient alerts(*port, "/api/ws/alerts");
  WsClient patterns(*port, "/api/ws/patterns");
  WsClient news(*port, "/api/ws/news");
  ASSERT_TRUE(alerts.ok() && patterns.ok() && news.ok());
  // The handshake can finish on the client before the server has registered it, and a send in that
  // gap would reach nobody. Hence the wait on each feed.
  ASSERT_TRUE(sim.wait_for_clients(Feed::alerts, 1, 5s));
  ASSERT_TRUE(sim.wait_for_clients(Feed::patterns, 1, 5s));
  ASSERT_TRUE(sim.wait_for_clients(Feed::news, 1, 5s));

  // Each feed opens with a Status message.
  auto status = server_message_from_json(*alerts.read());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(std::get<FeedStatus>(*status).connected, true);
  ASSERT_TRUE(pattern_server_message_from_json(*patterns.read()));
  ASSERT_TRUE(news_server_message_from_json(*news.read()));

  // The 1 is the number of clients the last alert went to, not the number of alerts.
  EXPECT_EQ(sim.send_alerts(40), 1u);
  std::size_t alert_count = 0;
  std::optional<AlertRow> last;
  while (alert_count < 40) {
    auto frame = alerts.read();
    ASSERT_TRUE(frame);
    auto msg = server_message_from_json(*frame);
    ASSERT_TRUE(msg) << msg.error() << " in " << *frame;
    // A NewsContext may come before an alert whose symbol has news, so the loop counts alert rows
    // and accepts contexts between them.
    if (auto* row = std::get_if<AlertRow>(&*msg)) {
      ++alert_count;
      last = *row;
    } else {
      EXPECT_TRUE(std::holds_alternative<NewsContext>(*msg)) << *frame;
    }
  }
  // The contexts read above are not part of this count, which goes up in send_alert_message alone.
  EXPECT_EQ(sim.alerts_sent(), 40u);

  // A symbol with recent news gets a NewsContext that reads back.
  const auto recent = api_news_articles_from_json(get(*port, "/api/news/recent?limit=1").body);
  ASSERT_TRUE(recent && !recent->empty());
  // A fresh article gives a symbol that surely has news, and makes that article the newest, so it
  // must be the first one in the context.
  sim.send_articles(1);
  auto article_frame = news_server_message_from_json(*news.read());
  ASSERT_TRUE(article_frame) << article_frame.error();
  const auto& article = std::get<NewsArticleMessage>(*article_frame);
  // A direct send ignores the ten-minute limit, so it works even if one of the 40 alerts already
  // brought a context for this symbol.
  EXPECT_EQ(sim.send_news_context(article.symbols.front()), 1u);
  auto ctx = server_message_from_json(*alerts.read());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(std::get<NewsContext>(*ctx).symbol, article.symbols.front());
  EXPECT_EQ(std::get<NewsContext>(*ctx).articles.front().article_id, article.article_id);

  EXPECT_EQ(sim.send_patterns(3), 1u);
  for (int i = 0; i < 3; ++i) {
    auto msg = pattern_server_message_from_json(*patterns.read());
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ(std::get<PatternAlertMessage>(*msg).symbol, watched);
  }

  // History agrees with what the feed sent: the newest recent alert is the last one read.
  auto history = recent_alerts_from_json(get(*port, "/api/alerts/recent?limit=5").body);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 5u);
  const AlertRow from_api = to_alert_row(history->front());
  // The row from the HTTP API and the one from the feed are compared field by field, because a
  // client filling a gap from history has to recognise alerts it already holds.
  EXPECT_EQ(from_api.symbol, last->symbol);
  EXPECT_EQ(from_api.timestamp, last->timestamp);
  EXPECT_EQ(from_api.price, last->price);
  EXPECT_EQ(from_api.alert_type, last->alert_type);

  // App-level ping: answered pongs are counted; protocol ping: the client's pong is recorded.
  sim.send_app_ping(Feed::alerts);
  auto ping = server_message_from_json(*alerts.read());
  ASSERT_TRUE(ping) << ping.error();
  ASSERT_TRUE(std::holds_alternative<FeedPing>(*ping));
  EXPECT_TRUE(std::get<FeedPing>(*ping).sent_at);  // stamped for the client's skew estimate
  // The server compares the whole payload with its own pong text, so another spelling of the same
  // JSON would be recorded but not counted.
  alerts.write(R"({"type":"Pong"})");
  EXPECT_TRUE(sim.wait_for_app_pongs(Feed::alerts, 1, 5s));
  sim.send_ping(Feed::news, "hb");
  // A ping alone would not end a read. This text frame comes after it in the queue and gives the
  // read something to return once the ping is answered.
  sim.send_text(Feed::news, "after-ping");
  EXPECT_EQ(*news.read(), "after-ping");  // the read answered the ping on the way
  EXPECT_EQ(news.pings, std::vector<std::string>{"hb"});
  EXPECT_TRUE(sim.wait_for_protocol_pongs(Feed::news, 1, 5s));
}

TEST(Server, ScriptedFramesClosesAndDrops) {
  Server sim(small_options());
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();

  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  // The two forms of Close: one with an empty body, and one with a code from the private range
  // plus a reason.
  for (const Case& c : {Case{std::nullopt, ""}, Case{4001, "go away"}}) {
    WsClient client(*port, "/api/ws/alerts");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.read());                                           // Status
    sim.send_text(Feed::alerts, R"({"type":"Alert","data":{"symbol":)");  // malformed on purpose
    // Both sends go through the same queue, so the broken text must arrive before the Close.
    sim.send_close(Feed::alerts, c.code, c.reason);
    EXPECT_EQ(*client.read(), R"({"type":"Alert","data":{"symbol":)");
    auto end = client.read();
    ASSERT_FALSE(end);
    // This error value means a proper Close frame ended the stream; a lost connection would give a
    // different one.
    EXPECT_EQ(end.error(), websocket::error::closed);
    if (c.code) {
      EXPECT_EQ(client.reason().code, *c.code);
      const auto& r = client.reason().reason;
      EXPECT_EQ(std::string(r.data(), r.size()), c.reason);
    } else {
      // An empty Close is reported as `none`, a value that stands for "no code received" and is
      // not itself sent.
      EXPECT_EQ(client.reason().code, websocket::close_code::none);
    }
    ASSERT_TRUE(sim.wait_for_clients(Feed::alerts, 0, 5s));
  }

  WsClient dropped(*port, "/api/ws/patterns");
  ASSERT_TRUE(dropped.read());
  // The drop reaches the single pattern client, registered by now because its Status message has
  // been read.
  EXPECT_EQ(sim.drop(Feed::patterns), 1u);
  auto end = dropped.read();
  ASSERT_FALSE(end);
  EXPECT_NE(end.error(), websocket::error::closed);  // no Close frame: the TCP stream just ends
  EXPECT_TRUE(sim.wait_for_clients(Feed::patterns, 0, 5s));
  // A running total, not the present number: each of the two close cases opened one alert
  // connection, and the dropped client was on another feed.
  EXPECT_EQ(sim.connections_total(Feed::alerts), 2u);
}

TEST(Server, BurstStampsEachAlertWithItsSendTime) {
  Server sim(small_options());
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();
  WsClient client(*port, "/api/ws/alerts");
  ASSERT_TRUE(client.read());  // Status
  const auto before = std::chrono::system_clock::now();
  // The burst is still being sent when this returns, so reading all 300 frames below is what waits
  // for it.
  EXPECT_EQ(sim.send_burst(300), 1u);
  // Starts at the clock's epoch, so the first alert passes the order check without a special case.
  UtcTime previous{};
  for (int i = 0; i < 300; ++i) {
    auto msg = server_message_from_json(*client.read());
    ASSERT_TRUE(msg) << msg.error();
    const auto* row = std::get_if<AlertRow>(&*msg);
    // Each frame of a burst has to be an alert; a news context in between would fail here.
    ASSERT_NE(row, nullptr);
    EXPECT_GE(row->timestamp, before);
    EXPECT_GE(row->timestamp, previous);
    // Checked right after the read: a stamp later than the present would mean the alerts were not
    // stamped when they were sent.
    EXPECT_LE(row->timestamp, std::chrono::system_clock::now());
    previous = row->timestamp;
  }
}

TEST(Server, JournalFeedPlaysARecordedSessionInOrderAsIfNow) {
  // The process id in the name keeps test processes running side by side out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrune-sim-journal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "journal.db";
  const UtcTime recorded{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 14h};
  {
    // The inner block ends the recording journal's life before the file is measured and the server
    // opens it.
    JournalOptions jo;
    jo.path = path;
    jo.retention_days = 0;  // the recording is older than the default keeps
    auto journal = Journal::start(jo);
    // three alerts a second apart, recorded long ago
    for (int i = 0; i < 3; ++i) {
      AlertRow row;
      row.timestamp = recorded + std::chrono::seconds(i);
      // Set 5 s before the alert so the test can later see that both times were moved by the same
      // amount.
      row.bar_timestamp = row.timestamp - 5s;
      row.received_at = row.timestamp;
      row.symbol = "REC" + std::to_string(i);
      row.details = "recorded " + std::to_string(i);
      journal->append_alert(to_json(row));
    }
    journal->flush();
  }
  const auto size_before = std::filesystem::file_size(path);

  ServerOptions o = small_options();
  o.journal_file = path.string();
  o.journal_speed = 50;  // 1 s apart in the recording: 20 ms apart on the wire
  Server sim(o);
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();
  // Taken before the client connects. The rows were recorded at an earlier fixed date, so a stamp
  // from this moment on shows that they were given new times.
  const auto before = std::chrono::system_clock::now();
  WsClient client(*port, "/api/ws/alerts");
  std::vector<AlertRow> got;
  // The prefix picks out the three recorded rows and skips the opening Status message, which would
  // not convert to an AlertRow below.
  for (const std::string& frame : read_until(client, 3, [](const std::string& f) {
         return f.find("\"REC") != std::string::npos;
       })) {
    auto msg = server_message_from_json(frame);
    ASSERT_TRUE(msg) << msg.error();
    got.push_back(std::get<AlertRow>(*msg));
  }
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].symbol, "REC" + std::to_string(i));
    EXPECT_EQ(got[i].details, "recorded " + std::to_string(i));
    EXPECT_GE(got[i].timestamp, before) << "stamped when sent";
    ASSERT_TRUE(got[i].bar_timestamp);
    EXPECT_EQ(got[i].timestamp - *got[i].bar_timestamp, 5s) << "bar time moved with it";
  }
  // paced as recorded, divided by the speed (a lower bound only: a busy machine may be later)
  EXPECT_GE(got[2].timestamp - got[0].timestamp, 35ms);
  // they join the history the HTTP API serves, so a client's gap fill finds them
  const auto recent = get(*port, "/api/alerts/recent?limit=3");
  EXPECT_NE(recent.body.find("REC2"), std::string::npos) << recent.body;
  // Stopped before the file is measured again, so the comparison covers the server's whole use of
  // it.
  sim.stop();

  EXPECT_EQ(std::filesystem::file_size(path), size_before) << "played without changing it";
  // A missing recording must make start() return an error; a server that came up with an empty
  // alert feed would hide the mistake.
  ServerOptions missing = small_options();
  missing.journal_file = (dir / "none.db").string();
  Server refused(missing);
  auto r = refused.start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("journal feed: cannot open")) << r.error();
  std::filesystem::remove_all(dir);
}

// --- HTTP API -------------------------------------------------------------------------------

TEST(Server, HttpEndpointsSpeakTheRecordFormats) {
  Server sim(small_options());
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();

  auto recent = recent_alerts_from_json(get(*port, "/api/alerts/recent?limit=10").body);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 10u);
  // Symbols are taken from the server's own answers, so the history requests below are sure to
  // find at least one entry.
  const std::string symbol = recent->front().symbol;

  auto news = api_news_articles_from_json(get(*port, "/api/news/recent?limit=7").body);
  ASSERT_TRUE(news) << news.error();
  ASSERT_EQ(news->size(), 7u);
  const std::string news_symbol = news->front().symbols.front();

  // The second symbol is in lower case and not expected to exist; it must add nothing and must not
  // make the request fail.
  auto for_symbols = api_news_articles_from_json(
      get(*port, "/api/news?symbols=" + news_symbol + ",zzzz&limit=50").body);
  ASSERT_TRUE(for_symbols) << for_symbols.error();
  ASSERT_FALSE(for_symbols->empty());
  for (const auto& a : *for_symbols) {
    EXPECT_NE(std::find(a.symbols.begin(), a.symbols.end(), news_symbol), a.symbols.end());
  }

  // Article bodies carry markup, including markup the reader must neutralise.
  bool hostile = false;
  // Asks for as many articles as small_options backfills, since it is enough that one of them
  // carries the script tag.
  const auto forty = api_news_articles_from_json(get(*port, "/api/news/recent?limit=40").body);
  ASSERT_TRUE(forty) << forty.error();
  for (const auto& a : *forty) {
    auto full = article_with_content_from_json(get(*port, "/api/news/" + a.article_id).body);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->article_id, a.article_id);
    hostile = hostile || full->content.find("<script>") != std::string::npos;
  }
  EXPECT_TRUE(hostile);
  EXPECT_EQ(get(*port, "/api/news/nw-nope").status, 404u);

  // Reused for each document. A parse invalidates elements from the one before, so all checks on a
  // result must come before the next parse call.
  simdjson::dom::parser parser;
  // Paged history: {page, pages, total, alerts|articles}.
  for (const auto& [target, key] :
       {std::pair{"/api/symbols/" + symbol + "/alerts?page=1&per_page=2", "alerts"},
        std::pair{"/api/symbols/" + news_symbol + "/news?page=1&per_page=2", "articles"}}) {
    const auto res = get(*port, target);
    ASSERT_EQ(res.status, 200u) << target;
    simdjson::dom::element doc = parser.parse(res.body);
    EXPECT_EQ(int64_t(doc["page"]), 1);
    EXPECT_GE(int64_t(doc["total"]), 1);
    // Pages are rounded up at two entries each: a total of 5 gives (5 + 1) / 2 = 3 and a total of
    // 4 gives 2.
    EXPECT_EQ(int64_t(doc["pages"]), (int64_t(doc["total"]) + 1) / 2);
    for (auto item : simdjson::dom::array(doc[key])) {
      if (std::string_view(key) == "alerts") {
        auto a = recent_alert_from_json(element_json(item));
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->symbol, symbol);
      } else {
        ASSERT_TRUE(api_news_article_from_json(element_json(item)));
      }
    }
  }
  // Lower-case symbols are the same symbol.
  auto profile_res = get(*port, "/api/symbols/" + symbol + "/profile");
  ASSERT_EQ(profile_res.status, 200u);
  simdjson::dom::element profile = parser.parse(profile_res.body);
  for (const char* k :
       {"company_name", "sector", "industry", "country", "is_etf", "float_shares",
        "shares_outstanding", "market_cap", "shortable_shares", "last_reverse_split",
        "last_reverse_split_ratio", "total_alerts", "total_news", "first_alert", "last_alert"}) {
    // Tests that the key is present, not that it has a value: a field sent as null passes.
    EXPECT_FALSE(profile[k].error()) << k;
  }
  // At least one, because the symbol was taken from the list of recent alerts.
  EXPECT_GE(int64_t(profile["total_alerts"]), 1);

  for (const char* tf : {"5s", "1m", "D"}) {
    const auto res = get(*port, "/api/candles/" + symbol + "?timeframe=" + tf + "&limit=25");
    ASSERT_EQ(res.status, 200u) << tf;
    simdjson::dom::array bars = parser.parse(res.body);
    ASSERT_EQ(bars.size(), 25u) << tf;
    // "~" sorts after the digits a timestamp starts with, so the first bar passes. After that,
    // comparing the texts orders the times, given that they share one format.
    std::string previous = "~";
    for (auto bar : bars) {
      const std::string ts{std::string_view(bar["ts"])};
      EXPECT_TRUE(parse_rfc3339(ts));
      EXPECT_LT(ts, previous) << "newest first";
      previous = ts;
      EXPECT_GE(double(bar["high"]), double(bar["low"]));
      EXPECT_GE(int64_t(bar["volume"]), 0);
    }
  }

  // Errors come back as clean statuses.
  struct Bad {
    std::string target;
    unsigned status;
  };
  // Covers an unknown timeframe, a limit that is not a number, a page below 1, an unknown symbol
  // and path, and a plain GET on a WebSocket path, which is answered with 426 Upgrade Required.
  for (const auto& b : {Bad{"/api/candles/" + symbol + "?timeframe=3h", 400},
                        Bad{"/api/alerts/recent?limit=ten", 400},
                        Bad{"/api/symbols/" + symbol + "/alerts?page=0", 400},
                        Bad{"/api/symbols/NOPE/profile", 404}, Bad{"/api/unknown", 404},
                        Bad{"/api/ws/alerts", 426}}) {
    EXPECT_EQ(get(*port, b.target).status, b.status) << b.target;
  }
}

TEST(Server, PatternWatchlistAddRemoveAndConflict) {
  Server sim(small_options());
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();
  const std::string path = "/api/watchlist/symbols/patterns";
  auto post = [&](std::string body) { return http_request(*port, http::verb::post, path, body); };
  auto del = [&](std::string body) { return http_request(*port, http::verb::delete_, path, body); };

  EXPECT_EQ(post(R"({"symbols":["abc"]})").status, 200u);
  // The symbol was posted in lower case and is stored in upper case, which is why posting "ABC"
  // next is a conflict and not a second entry.
  EXPECT_EQ(sim.pattern_watchlist(), std::vector<std::string>{"ABC"});
  const auto again = post(R"({"symbols":["ABC"]})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_FALSE(again.body.empty());
  // A JSON body would begin with a brace, bracket or quote, so a leading letter shows plain text,
  // which clients have to be able to handle.
  EXPECT_EQ(again.body.front(), 'A') << "a text body, not JSON: " << again.body;
  EXPECT_EQ(del(R"({"symbols":["ABC"]})").status, 200u);
  EXPECT_TRUE(sim.pattern_watchlist().empty());
  EXPECT_EQ(del(R"({"symbols":["ABC"]})").status, 404u);
  // An empty body, cut-off JSON, a string in place of the list, a number as symbol, a symbol with
  // a space, and an empty list.
  for (const char* bad : {"", "{", R"({"symbols":"ABC"})", R"({"symbols":[1]})",
                          R"({"symbols":["A B"]})", R"({"symbols":[]})"}) {
    EXPECT_EQ(post(bad).status, 400u) << bad;
  }
  // A refused request must leave no trace, so the list is still empty after all six.
  EXPECT_TRUE(sim.pattern_watchlist().empty());
}

// --- Credentials ----------------------------------------------------------------------------

TEST(Server, RequiredKeyRefusesWrongOrMissingKeys) {
  auto opts = small_options();
  opts.require_key = "s3cret";
  Server sim(opts);
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();

  // One target has no key and one has a wrong key; both must be refused during the upgrade, before
  // a WebSocket exists.
  for (const char* target : {"/api/ws/alerts", "/api/ws/news?api_key=wrong"}) {
    WsClient refused(*port, target);
    EXPECT_FALSE(refused.ok()) << target;
    EXPECT_EQ(refused.handshake_status(), 401u) << target;
  }
  WsClient accepted(*port, "/api/ws/patterns?api_key=s3cret");
  EXPECT_TRUE(accepted.ok());
  // Waits for the journal entry, which the server writes on its own thread. Status 101 shows that
  // the upgrade itself was recorded, with the key readable from the query.
  EXPECT_TRUE(sim.wait_for_request(
      [](const RecordedRequest& r) {
        return r.path == "/api/ws/patterns" && r.status == 101 &&
               r.query_value("api_key") == "s3cret";
      },
      5s));

  // Plain HTTP requests carry the key in a header, where the WebSocket connections above carried
  // it in the query.
  EXPECT_EQ(get(*port, "/api/alerts/recent").status, 401u);
  EXPECT_EQ(get(*port, "/api/alerts/recent", {{"X-API-Key", "nope"}}).status, 401u);
  EXPECT_EQ(get(*port, "/api/alerts/recent", {{"X-API-Key", "s3cret"}}).status, 200u);
  const auto reqs = sim.requests();
  // The requests here were made one after another, so the last entry is the accepted one. The
  // lower-case name also shows that header() ignores case.
  EXPECT_EQ(reqs.back().header("x-api-key"), "s3cret");
}

// --- Robustness -----------------------------------------------------------------------------

std::string raw_exchange(std::uint16_t port, std::string_view bytes) {
  // Sends the bytes as they are and collects the answer until the connection ends. It returns only
  // if the server closes its side, so the server must do that after a bad request.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(bytes));
  std::string out;
  beast::error_code ec;
  std::array<char, 4096> buf{};
  for (;;) {
    const auto n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error is tested, so bytes that come with the final read are kept; at end
    // of stream n is 0 and nothing is added.
    out.append(buf.data(), n);
    if (ec) break;
  }
  return out;
}

TEST(Server, MalformedRequestsGetCleanErrorsAndOthersAreStillServed) {
  Server sim(small_options());
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();
  // Connected through all the bad input below, to show at the end that its stream survived.
  WsClient bystander(*port, "/api/ws/alerts");
  ASSERT_TRUE(bystander.ok());
  ASSERT_TRUE(bystander.read());

  // Text that is not HTTP, a header line without a colon, a negative Content-Length, and an
  // upgrade without a key or version.
  for (std::string_view bad :
       {std::string_view("GARBAGE\r\n\r\n"),
        std::string_view("GET /api/news HTTP/1.1\r\nHost\r\n\r\n"),
        std::string_view("GET /api/alerts/recent HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
        std::string_view("GET /api/ws/alerts HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\n\r\n")}) {
    const std::string answer = raw_exchange(*port, bad);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << bad << " -> " << answer;
  }
  // A client that sends a broken WebSocket frame loses its own connection only.
  {
    WsClient rude(*port, "/api/ws/news");
    ASSERT_TRUE(rude.ok());
    ASSERT_TRUE(rude.read());
    // 0x83 is a final frame with opcode 3, which the protocol reserves. 0x80 marks it as masked
    // with length 0, and four mask bytes follow. The rest of the frame is valid, so the opcode is
    // the one thing to refuse.
    const std::array<unsigned char, 6> reserved_opcode = {0x83, 0x80, 1, 2, 3, 4};
    asio::write(rude.socket(), asio::buffer(reserved_opcode));
    EXPECT_FALSE(rude.read());
  }
  EXPECT_TRUE(sim.wait_for_clients(Feed::news, 0, 5s));
  sim.send_text(Feed::alerts, "still here");
  EXPECT_EQ(*bystander.read(), "still here");
  EXPECT_EQ(get(*port, "/api/alerts/recent?limit=1").status, 200u);
}

TEST(Server, HttpOverridesForceStatusBodyAndDelay) {
  Server sim(small_options());
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();
  sim.set_http_override("/api/news/recent", {.status = 503, .body = "down", .delay = 300ms});
  // Overrides apply to the WebSocket paths too: the client gets this status in place of the
  // upgrade.
  sim.set_http_override("/api/ws/alerts", {.status = 500, .body = "no feed"});
  const auto started = std::chrono::steady_clock::now();
  const auto res = get(*port, "/api/news/recent?limit=3");
  // The delay is a lower bound on the whole exchange, measured on the steady clock so that a clock
  // adjustment cannot upset it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The request had a query and the override did not, so overrides match on the path alone.
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(res.body, "down");
  WsClient refused(*port, "/api/ws/alerts");
  EXPECT_EQ(refused.handshake_status(), 500u);
  sim.clear_http_overrides();
  EXPECT_EQ(get(*port, "/api/news/recent?limit=3").status, 200u);
}

// --- TLS ------------------------------------------------------------------------------------

TEST(Server, ServesHttpsWithGivenCertificate) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrune-sim-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed to make a test certificate";

  auto opts = small_options();
  opts.tls_cert_file = cert;
  opts.tls_key_file = key;
  Server sim(opts);
  auto port = sim.start();
  ASSERT_TRUE(port) << port.error();
  EXPECT_TRUE(sim.http_base().starts_with("https://"));

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own root, and verification runs in full
  // without any system store.
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  // The layers come up from the bottom: the TCP connection first, then the TLS handshake over it,
  // then HTTP inside.
  beast::get_lowest_layer(stream).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::empty_body> req{http::verb::get, "/api/alerts/recent?limit=2", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  auto parsed = recent_alerts_from_json(res.body());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 2u);
  std::filesystem::remove_all(dir);
}

// A day at 16x lasts an hour of real time; its phases and storms fall where the market's clock
// puts them, at their edges too.
TEST(DayShape, PhasesAndStormsFollowTheMarketClock) {
  // The arguments are the speed, a base rate of 50 alerts, a storm rate of 300 and a storm length
  // of 15 s. An hour at 16x makes the market's day 16 hours long.
  const DayShape day(16, 50, 300, std::chrono::seconds(15));
  EXPECT_DOUBLE_EQ(day.length().count(), 3600);
  struct Case {
    double elapsed;
    std::string_view phase;
    bool storm;
    double rate;
  };
  // Each edge is tried from both sides: a storm includes its first moment, 900, and excludes its
  // end, 915. The open at 1237.5 s is 5.5 market hours in, as 1237.5 x 16 = 19800 s. Outside a
  // storm the rate is the base times the phase's factor, so 200 at the open is 4 x 50 and 15 at
  // midday is 0.3 x 50. Before 0 and from 3600 on, the day is over and the rate is 0.
  const Case cases[] = {
      {0, "pre-market", false, 5},       {899.9, "pre-market", false, 5},
      {900, "pre-market", true, 300},    {914.9, "pre-market", true, 300},
      {915, "pre-market", false, 5},     {1237.4, "pre-market", false, 5},
      {1237.5, "open", false, 200},      {1800, "midday", false, 15},
      {2643.75, "close", true, 300},     {2660, "close", false, 150},
      {3599.9, "after-hours", false, 5}, {3600, "over", false, 0},
      {-1, "over", false, 0},
  };
  // The elapsed time is printed with each failure, since several cases share a phase and could not
  // be told apart without it.
  for (const Case& c : cases) {
    const DayPoint p = day.at(DayShape::Seconds(c.elapsed));
    EXPECT_EQ(p.phase, c.phase) << c.elapsed;
    EXPECT_EQ(p.storm, c.storm) << c.elapsed;
    EXPECT_DOUBLE_EQ(p.rate, c.rate) << c.elapsed;
  }
}

}  // namespace
}  // namespace kestrune::sim
