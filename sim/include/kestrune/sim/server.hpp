#pragma once

// The kestrune service simulator: alert, pattern and news feeds over WebSocket and the HTTP API,
// on one port, with generated market data. Tests start it in-process and script it:
//
//   kestrune::sim::ServerOptions opts;           // port 0: an ephemeral port on 127.0.0.1
//   opts.require_key = "k1";                     // refuse other keys with 401
//   kestrune::sim::Server sim(opts);
//   auto port = sim.start();                     // std::expected<port, error text>
//   std::string alerts_url = sim.ws_url(kestrune::sim::Feed::alerts);   // ws://127.0.0.1:PORT/...
//   ... start the client under test against sim.http_base() ...
//   ASSERT_TRUE(sim.wait_for_clients(Feed::alerts, 1, 5s));
//   sim.send_text(Feed::alerts, R"({"type":"Alert"})");    // exact frame, malformed on purpose
//   sim.send_alerts(3);                                     // three generated alerts
//   sim.send_app_ping(Feed::alerts);
//   ASSERT_TRUE(sim.wait_for_app_pongs(Feed::alerts, 1, 5s));
//   sim.set_http_override("/api/news/recent", {.status = 500, .body = "boom"});
//   auto reqs = sim.requests();                              // what the client asked, with headers
//   sim.stop();                                              // also done by the destructor
//
// Every scripting call may come from any thread: it is carried out on the server's own I/O
// thread, and returns once the frames are queued (in call order) on every client of the feed.
// The wait_for_* helpers block the caller until a condition holds or the timeout passes.
// QUIC: with quic_port and a certificate, quic_url() is the alert feed over QUIC. Its clients
// are alert feed receivers like the WebSocket ones (send_text, send_alerts, send_app_ping, the
// timed alerts and pings all reach them, each message on a stream of its own); send_binary on
// the alert feed puts exactly the given bytes on one stream (no length added), send_close
// closes a QUIC connection with that application code and reason, drop closes it at once.
// set_quic_auth_reply() scripts the answer to the auth line.
//
// Nothing a client sends can crash the server: bad HTTP gets 400, a bad upgrade 400/401/404, and
// a WebSocket client is only ever recorded, never trusted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::sim {

enum class Feed { alerts, patterns, news };
std::string_view feed_path(Feed feed);  // "/api/ws/alerts", "/api/ws/patterns", "/api/ws/news"
std::string_view feed_name(Feed feed);  // "alerts", "patterns", "news"

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one; start() returns it
  // The QUIC alert endpoint's UDP port (0: the system picks one). Served only with the TLS
  // certificate and key below; without them the endpoint stays off with a warning.
  std::optional<std::uint16_t> quic_port;
  std::uint64_t seed = 1;          // same seed, same market
  double alert_rate = 0;           // generated alerts per second on the alert feed; 0: none
  bool occasional_bursts = false;  // now and then a quick run of 10-40 alerts
  // A trading day instead of the steady rate (day_shape.hpp): the 16-hour day runs this many
  // times faster than real time, from the moment the first alert client connects, and
  // alert_rate is its morning's rate. 0: no day.
  double day_speed = 0;
  double storm_rate = 300;                   // alerts per real second in a news storm
  std::chrono::seconds storm_length{15};     // real time
  double pattern_rate = 0;         // pattern alerts per second (watchlist symbols only)
  double news_rate = 0;            // articles per second
  std::chrono::milliseconds app_ping_interval{0};  // app-level "Ping" on every feed; 0: never
  bool status_on_join = true;  // send Status connected=true as soon as a client joins
  // Benchmark mode: once the first alert client is connected, this many alerts at full speed,
  // each stamped with its send time.
  std::size_t burst = 0;
  std::optional<std::string> require_key;    // mode "require KEY"; none: mode "open"
  std::optional<std::string> tls_cert_file;  // PEM chain; with tls_key_file: wss:// and https://
  std::optional<std::string> tls_key_file;
  std::size_t universe_size = 300;
  std::size_t backfill_alerts = 200;
  std::size_t backfill_articles = 80;
  // The alert feed played from this recorded session journal (its alerts restamped with the
  // time they are sent) in place of generated alerts, at the recorded pace times journal_speed.
  std::optional<std::string> journal_file;
  double journal_speed = 1;
  std::vector<std::string> pattern_watchlist;  // initial server-side watchlist
  std::size_t watchlist_movers = 0;            // also put this many of the day's movers on it
};

// How a scripted QUIC stream ends (Server::send_quic_stream).
enum class QuicStreamEnd {
  fin,        // its FIN with the last bytes
  fin_later,  // its FIN alone, in a later packet than the bytes
  reset,      // a reset once the bytes are out (before any data, when there are none)
  held,       // every byte but the last; the last and the FIN on release_quic_streams()
};

struct QuicStreamCredit {
  std::uint64_t now = 0;
  std::uint64_t most = 0;
};

// An HTTP answer forced for one path (and optionally one method); also applies to the
// WebSocket handshake of a feed path, which is then refused with this status.
struct HttpOverride {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer is sent
  std::optional<std::string> method;   // "GET", "POST", ...; none: any
  bool own_answer = false;             // after the delay, the service's own answer as usual
};

// One HTTP request as received (WebSocket handshakes included).
struct RecordedRequest {
  std::string method;
  std::string target;                                        // raw request target
  std::string path;                                          // decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  unsigned status = 0;  // what the server answered (101 for an accepted upgrade)

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_value(std::string_view key) const;
};

// One frame a WebSocket client sent.
struct ClientFrame {
  enum class Kind { text, binary, ping, pong, close };
  Feed feed = Feed::alerts;
  std::uint64_t client = 0;  // connection number, counted from 1 over the server's life
  Kind kind = Kind::text;
  std::string payload;  // text, binary bytes, ping/pong payload, or close reason
  std::optional<std::uint16_t> close_code;
};

// One server-to-client WebSocket frame (unmasked): FIN bit, opcode (0 continuation, 1 text,
// 2 binary, 8 close, 9 ping, 10 pong) and payload, with the length in the shortest form.
std::string ws_frame(bool fin, std::uint8_t opcode, std::string_view payload);

// A server that never answers: a TCP listener on 127.0.0.1 that never accepts. The system
// completes the TCP handshake (the connection waits in the backlog), and then nothing comes back:
// no TLS, no upgrade answer. For tests of connection time limits.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:PORT<path>"
  std::string url(std::string_view scheme, std::string_view path) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the market, binds, and starts serving on a thread of its own. Returns the port.
  std::expected<std::uint16_t, std::string> start();
  // Closes every connection and joins the thread. Idempotent.
  void stop();

  std::uint16_t port() const;
  bool tls() const;
  std::string http_base() const;  // "http://127.0.0.1:PORT" (https with TLS)
  std::string ws_base() const;    // "ws://127.0.0.1:PORT" (wss with TLS)
  std::string ws_url(Feed feed) const;
  std::uint16_t quic_port() const;  // 0 when the QUIC endpoint is off
  std::string quic_url() const;     // "quic://127.0.0.1:PORT"
  // The universe's symbols (fixed once started).
  std::vector<std::string> symbols() const;
  // The most active names of the day (most alerts are about them).
  std::vector<std::string> movers() const;

  // --- Scripting. Each returns the number of clients of the feed the action was queued for.
  std::size_t send_text(Feed feed, std::string text);  // exact text, malformed or not
  std::size_t send_binary(Feed feed, std::string bytes);
  std::size_t send_ping(Feed feed, std::string payload = {});  // protocol ping
  std::size_t send_app_ping(Feed feed);                        // {"type":"Ping"}
  std::size_t send_status(Feed feed, bool connected);
  // Close frame with a code (and reason), or an empty close frame without code.
  std::size_t send_close(Feed feed, std::optional<std::uint16_t> code, std::string reason = {});
  // Bytes written as they are under the WebSocket layer (after TLS for wss://), for frames the
  // WebSocket writer would never make: fragments, bad payloads, oversize or broken frames.
  // See ws_frame() for building them.
  std::size_t send_raw(Feed feed, std::string bytes);
  // Stops reading from the clients: no more frames are recorded, pings go unanswered.
  std::size_t stop_reading(Feed feed);
  // Drops the TCP connections without a Close frame (after the frames queued before).
  std::size_t drop(Feed feed);
  // Generated records, recorded in the history like the timed ones.
  std::size_t send_alerts(std::size_t count, std::optional<std::string> symbol = {});
  std::size_t send_news_context(std::string symbol);  // when the symbol has recent news
  std::size_t send_patterns(std::size_t count);       // needs a known symbol on the watchlist
  std::size_t send_articles(std::size_t count);
  // Benchmark burst: `count` alerts at full speed, each stamped with its send time.
  std::size_t send_burst(std::size_t count);

  // One stream on every QUIC client with exactly these bytes (no length added), ended as `end`
  // says; release_quic_streams() lets the held ones finish.
  std::size_t send_quic_stream(std::string bytes, QuicStreamEnd end);
  std::size_t release_quic_streams();
  // The room for more server streams that the QUIC client gives, as the server sees it: now (its
  // initial stream credit once every stream so far has ended) and the most ever seen. None
  // without a client; with several, the first.
  std::optional<QuicStreamCredit> quic_stream_credit() const;
  // Something queued for a QUIC client waits because it gives no more room (for streams, or for
  // bytes on the connection or on the streams being sent).
  bool quic_flow_blocked() const;

  // Exact bytes (line feed included, if any) to answer every later QUIC auth line with; the
  // connection gets the feed when they hold "ok" in quotes. None: the usual answer, which
  // checks require_key.
  void set_quic_auth_reply(std::optional<std::string> bytes);

  // Forced HTTP answers by path ("/api/news/recent"); later ones for the same path and method
  // replace earlier ones.
  void set_http_override(std::string path, HttpOverride answer);
  void clear_http_overrides();

  std::vector<std::string> pattern_watchlist() const;

  // --- What clients did.
  std::vector<RecordedRequest> requests() const;
  std::vector<ClientFrame> client_frames() const;
  std::size_t clients(Feed feed) const;            // connected now
  std::size_t connections_total(Feed feed) const;  // accepted upgrades so far
  std::size_t app_pongs(Feed feed) const;          // text pongs {"type":"Pong"}
  std::size_t protocol_pongs(Feed feed) const;
  std::size_t alerts_sent() const;                   // Alert messages put on the alert feed
  std::size_t quic_clients() const;                  // authenticated QUIC connections now
  std::size_t quic_handshakes() const;               // completed QUIC handshakes so far
  std::size_t quic_pongs() const;                    // {"action":"pong"} lines
  std::vector<std::string> quic_auth_lines() const;  // every auth line, without its line feed
  std::vector<std::string> quic_closes() const;      // closes by clients: "CODE REASON"

  // --- Waiting (true when the condition held before the timeout).
  bool wait_for_clients(Feed feed, std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_connections_total(Feed feed, std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_app_pongs(Feed feed, std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_protocol_pongs(Feed feed, std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_quic_closes(std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_quic_clients(std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_quic_handshakes(std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_quic_pongs(std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_quic_auth_lines(std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);
  bool wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                        std::chrono::milliseconds timeout);
  bool wait_for_frame(const std::function<bool(const ClientFrame&)>& match,
                      std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::sim
