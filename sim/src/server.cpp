#include "kestrune/sim/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "http_api.hpp"
#include "hub.hpp"
#include "kestrune/model/envelope.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/model/server_message.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/sim/day_shape.hpp"
#include "kestrune/sim/market.hpp"
#include "quic_endpoint.hpp"

namespace kestrune::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFeedCount = 3;
constexpr std::array<Feed, kFeedCount> kFeeds = {Feed::alerts, Feed::patterns, Feed::news};

std::size_t index(Feed f) {
  return static_cast<std::size_t>(f);
}

// The process logger's "sim" source: same line format and NO_COLOR rule as the rest.
std::shared_ptr<spdlog::logger> sim_log() {
  return kestrune::logger("sim");
}

UtcTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view feed_path(Feed feed) {
  switch (feed) {
    case Feed::alerts:
      return "/api/ws/alerts";
    case Feed::patterns:
      return "/api/ws/patterns";
    case Feed::news:
      return "/api/ws/news";
  }
  return "";
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url(std::string_view scheme, std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
}

std::string ws_frame(bool fin, std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string_view feed_name(Feed feed) {
  switch (feed) {
    case Feed::alerts:
      return "alerts";
    case Feed::patterns:
      return "patterns";
    case Feed::news:
      return "news";
  }
  return "";
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// What clients did, readable and awaitable from any thread.
class Journal {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }
  template <typename F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  bool wait(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, cond);
  }

  std::vector<RecordedRequest> requests;
  std::vector<ClientFrame> frames;
  std::array<std::size_t, kFeedCount> clients{};
  std::array<std::size_t, kFeedCount> total{};
  std::array<std::size_t, kFeedCount> app_pongs{};
  std::array<std::size_t, kFeedCount> protocol_pongs{};
  std::size_t alerts_sent = 0;
  std::size_t quic_clients = 0;
  std::size_t quic_handshakes = 0;
  std::size_t quic_pongs = 0;
  std::vector<std::string> quic_auth_lines;
  std::vector<std::string> quic_closes;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// ---------------------------------------------------------------------------------------------
struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}
  ~Impl() { shutdown(); }

  // --- on the I/O thread
  std::size_t broadcast(Feed feed, const Outgoing& item) {
    auto& subs = hub[index(feed)];
    for (auto& s : subs) s->push(item);
    return subs.size();
  }
  std::size_t broadcast_text(Feed feed, std::string text) {
    return broadcast(
        feed,
        Outgoing{Outgoing::Kind::text, std::make_shared<const std::string>(std::move(text)), {}});
  }
  std::size_t send_alert_message(const AlertRow& row) {
    const auto n = broadcast_text(Feed::alerts, to_json(ServerMessage{row}));
    journal.change([&] { ++journal.alerts_sent; });
    return n;
  }
  // The context first, when the symbol has news and none was sent for it lately.
  void maybe_send_context(const std::string& symbol, UtcTime now) {
    auto it = context_sent.find(symbol);
    if (it != context_sent.end() && now - it->second < 10min) return;
    if (auto ctx = market->news_context(symbol, now)) {
      context_sent[symbol] = now;
      broadcast_text(Feed::alerts, to_json(ServerMessage{*ctx}));
    }
  }
  std::size_t send_generated_alert(std::optional<std::string_view> symbol) {
    const UtcTime now = now_utc();
    const SentAlert& a = market->next_alert(now, symbol);
    maybe_send_context(a.row.symbol, now);
    return send_alert_message(a.row);
  }
  std::size_t max_queued(Feed feed) const {
    std::size_t m = 0;
    for (const auto& s : hub[index(feed)]) m = std::max(m, s->queued());
    return m;
  }
  void notify_drained() { drain_timer->cancel(); }

  awaitable<void> burst(std::size_t count);
  awaitable<void> alert_loop();
  awaitable<void> day_loop();
  awaitable<void> pattern_loop();
  awaitable<void> news_loop();
  awaitable<void> ping_loop();
  awaitable<void> bench_start();
  awaitable<void> accept_loop();
  awaitable<void> handle_connection(tcp::socket socket);
  template <typename Stream>
  awaitable<void> serve(Stream stream, std::string peer);
  template <typename Stream>
  awaitable<void> run_websocket(Stream stream, http::request<http::string_body> req, Feed feed,
                                std::string peer);

  std::optional<HttpOverride> find_override(std::string_view path, std::string_view method) {
    std::lock_guard lock(overrides_mu);
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
      if (it->first == path && (!it->second.method || *it->second.method == method)) {
        return it->second;
      }
    }
    return std::nullopt;
  }

  // Runs `f` on the I/O thread and returns its result; 0 when the server is not running.
  template <typename F>
  std::size_t run_sync(F&& f) {
    if (!running) return 0;
    if (io->get_executor().running_in_this_thread()) return f();
    std::promise<std::size_t> done;
    auto result = done.get_future();
    asio::post(*io, [&] { done.set_value(f()); });
    return result.get();
  }

  void shutdown();

  ServerOptions options;
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<Market> market;
  std::vector<std::string> watchlist;
  std::map<std::string, UtcTime> context_sent;
  std::mt19937_64 timing_rng{0};
  Journal journal;
  std::mutex overrides_mu;
  std::vector<std::pair<std::string, HttpOverride>> overrides;
  std::array<std::vector<std::shared_ptr<Subscriber>>, kFeedCount> hub;
  std::uint64_t next_client_id = 1;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::uint16_t bound_port = 0;
  std::vector<std::string> symbol_list;
  std::vector<std::string> mover_list;
  // Declared last: destroyed first, with the coroutines it still holds, while the members
  // above are alive.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<asio::steady_timer> drain_timer;
  std::optional<tcp::acceptor> acceptor;
  std::optional<QuicEndpoint> quic;
  std::uint16_t quic_bound_port = 0;
  std::thread thread;
};

// ---------------------------------------------------------------------------------------------
// One WebSocket client: a reader (records what the client sends) and one writer that drains the
// client's queue, so no two writes are ever in flight on the stream.
template <typename Stream>
class WsClient : public Subscriber, public std::enable_shared_from_this<WsClient<Stream>> {
 public:
  WsClient(Server::Impl& impl, websocket::stream<Stream> ws, Feed feed, std::uint64_t id)
      : impl_(impl),
        ws_(std::move(ws)),
        feed_(feed),
        id_(id),
        wake_(ws_.get_executor()),
        read_gate_(ws_.get_executor()) {}

  void push(Outgoing item) override {
    if (closed_) return;
    queue_.push_back(std::move(item));
    wake_.cancel();
  }
  void stop_reading() override { reading_stopped_ = true; }
  std::size_t queued() const override { return queue_.size(); }

  void close_now() {
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    wake_.cancel();
    read_gate_.cancel();
  }

  websocket::stream<Stream>& ws() { return ws_; }

  awaitable<void> writer() {
    auto self = this->shared_from_this();
    while (!closed_) {
      if (queue_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kUse);
        continue;
      }
      Outgoing item = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      switch (item.kind) {
        case Outgoing::Kind::text:
          ws_.text(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(*item.data), kUse);
          break;
        case Outgoing::Kind::binary:
          ws_.binary(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(*item.data), kUse);
          break;
        case Outgoing::Kind::ping: {
          const std::string_view p = *item.data;
          websocket::ping_data payload;
          const auto part = p.substr(0, payload.max_size());
          payload.assign(part.data(), part.size());
          std::tie(ec) = co_await ws_.async_ping(payload, kUse);
          break;
        }
        case Outgoing::Kind::close: {
          websocket::close_reason cr;
          if (item.code) {
            cr.code = *item.code;
            const auto part = std::string_view(*item.data).substr(0, cr.reason.max_size());
            cr.reason.assign(part.data(), part.size());
          }
          sim_log()->info("{} client {}: sending Close ({})", feed_name(feed_), id_,
                          item.code ? fmt::format("code {}", *item.code) : "no code");
          std::tie(ec) = co_await ws_.async_close(cr, kUse);
          closed_ = true;
          break;
        }
        case Outgoing::Kind::drop:
          sim_log()->info("{} client {}: dropping the TCP connection", feed_name(feed_), id_);
          close_now();
          break;
        case Outgoing::Kind::raw:
          // Bytes straight onto the transport, under the WebSocket layer: hand-made frames.
          std::tie(ec, std::ignore) =
              co_await asio::async_write(ws_.next_layer(), asio::buffer(*item.data), kUse);
          break;
      }
      if (ec && !closed_) {
        sim_log()->debug("{} client {}: write failed: {}", feed_name(feed_), id_, ec.message());
        close_now();
      }
      if (queue_.size() < 4) impl_.notify_drained();
    }
    queue_.clear();
    impl_.notify_drained();
  }

  awaitable<void> reader() {
    beast::flat_buffer buffer;
    for (;;) {
      while (reading_stopped_ && !closed_) {
        read_gate_.expires_at(asio::steady_timer::time_point::max());
        co_await read_gate_.async_wait(kUse);
      }
      if (closed_) co_return;
      auto [ec, n] = co_await ws_.async_read(buffer, kUse);
      if (ec) {
        if (ec != websocket::error::closed) {
          sim_log()->info("{} client {} gone: {}", feed_name(feed_), id_, ec.message());
        }
        co_return;
      }
      if (reading_stopped_) co_return;  // not recorded: the server was told to stop reading
      std::string payload = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      const bool text = ws_.got_text();
      const bool app_pong = text && payload == kTextPong;
      record(text ? ClientFrame::Kind::text : ClientFrame::Kind::binary, std::move(payload), {});
      if (app_pong) impl_.journal.change([&] { ++impl_.journal.app_pongs[index(feed_)]; });
    }
  }

  void record(ClientFrame::Kind kind, std::string payload, std::optional<std::uint16_t> code) {
    impl_.journal.change([&] {
      impl_.journal.frames.push_back(ClientFrame{feed_, id_, kind, std::move(payload), code});
      if (kind == ClientFrame::Kind::pong) ++impl_.journal.protocol_pongs[index(feed_)];
    });
  }

 private:
  Server::Impl& impl_;
  websocket::stream<Stream> ws_;
  Feed feed_;
  std::uint64_t id_;
  std::deque<Outgoing> queue_;
  asio::steady_timer wake_;
  asio::steady_timer read_gate_;
  bool closed_ = false;
  bool reading_stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
namespace {

std::optional<Feed> feed_for_path(std::string_view path) {
  for (Feed f : kFeeds) {
    if (feed_path(f) == path) return f;
  }
  return std::nullopt;
}

template <typename Body>
RecordedRequest record_of(const http::request<Body>& req, boost::urls::url_view url) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = url.path();
  for (auto p : url.params()) r.query.emplace_back(p.key, p.value);
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

http::response<http::string_body> make_response(unsigned status, std::string body,
                                                std::string_view content_type, unsigned version,
                                                bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::server, "kestrune-sim");
  res.set(http::field::content_type, content_type);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

template <typename Stream>
void close_stream(Stream& stream) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUse);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      sim_log()->warn("accept failed: {}", ec.message());
      continue;
    }
    asio::co_spawn(*io, handle_connection(std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        sim_log()->error("connection task failed: {}", ex.what());
      }
    });
  }
}

awaitable<void> Server::Impl::handle_connection(tcp::socket socket) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  std::string peer =
      ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  if (!tls_ctx) {
    co_await serve(std::move(stream), std::move(peer));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *tls_ctx);
  beast::get_lowest_layer(tls).expires_after(10s);
  auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::server, kUse);
  if (hs_ec) {
    sim_log()->info("TLS handshake with {} failed: {}", peer, hs_ec.message());
    co_return;
  }
  co_await serve(std::move(tls), std::move(peer));
}

template <typename Stream>
awaitable<void> Server::Impl::serve(Stream stream, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    beast::get_lowest_layer(stream).expires_after(60s);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // Malformed request: a clean 400, then this connection ends; the server goes on.
        sim_log()->warn("malformed HTTP request from {}: {}", peer, ec.message());
        const unsigned status = ec == http::error::body_limit ? 413 : 400;
        auto res = make_response(status, error_body(fmt::format("bad request: {}", ec.message())),
                                 "application/json", 11, false);
        co_await http::async_write(stream, res, kUse);
        journal.change([&] {
          RecordedRequest r;
          r.method = "?";
          r.status = status;
          journal.requests.push_back(std::move(r));
        });
      }
      close_stream(stream);
      co_return;
    }
    auto req = parser.release();
    auto parsed = boost::urls::parse_origin_form(req.target());
    if (!parsed) {
      sim_log()->warn("bad request target from {}", peer);
      auto res = make_response(400, error_body("bad request target"), "application/json",
                               req.version(), false);
      co_await http::async_write(stream, res, kUse);
      journal.change([&] {
        RecordedRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.status = 400;
        journal.requests.push_back(std::move(r));
      });
      close_stream(stream);
      co_return;
    }
    const boost::urls::url_view url = *parsed;
    RecordedRequest record = record_of(req, url);
    const std::string path = record.path;
    const std::string method = record.method;

    auto answer_now = [&](unsigned status, std::string body, std::string_view type) {
      record.status = status;
      journal.change([&] { journal.requests.push_back(record); });
      return make_response(status, std::move(body), type, req.version(), req.keep_alive());
    };

    const auto feed = feed_for_path(path);
    const auto forced = find_override(path, method);
    // Credentials: the feeds take the key as a query parameter, the API as a header.
    bool key_ok = true;
    if (options.require_key) {
      const auto given = feed ? record.query_value("api_key") : record.header("X-API-Key");
      key_ok = given && *given == *options.require_key;
    }

    http::response<http::string_body> res;
    const bool replaced = forced && !forced->own_answer;
    if (replaced) {
      record.status = forced->status;
      journal.change([&] { journal.requests.push_back(record); });
      sim_log()->info("{} {} -> forced {} after {} ms", method, path, forced->status,
                      forced->delay.count());
    }
    if (forced && forced->delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      beast::get_lowest_layer(stream).expires_never();
      timer.expires_after(forced->delay);
      co_await timer.async_wait(kUse);
    }
    if (replaced) {
      res = make_response(forced->status, forced->body, forced->content_type, req.version(),
                          req.keep_alive());
    } else if (!key_ok) {
      sim_log()->info("{} {} from {} refused: wrong or missing API key", method, path, peer);
      res = answer_now(401, "invalid or missing API key", "text/plain; charset=utf-8");
    } else if (feed && websocket::is_upgrade(req)) {
      co_await run_websocket(std::move(stream), std::move(req), *feed, std::move(peer));
      co_return;
    } else if (feed) {
      res = answer_now(426, "WebSocket upgrade required", "text/plain; charset=utf-8");
    } else {
      auto api_state = ApiState{*market, watchlist};
      ApiAnswer a = handle_api(api_state, method, url, req.body(), now_utc());
      sim_log()->info("{} {} -> {}", method, path, a.status);
      res = answer_now(a.status, std::move(a.body), a.content_type);
    }
    const bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, kUse);
    if (wec || !keep) {
      close_stream(stream);
      co_return;
    }
  }
}

template <typename Stream>
awaitable<void> Server::Impl::run_websocket(Stream stream, http::request<http::string_body> req,
                                            Feed feed, std::string peer) {
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<Stream> ws(std::move(stream));
  // No automatic pings: tests decide when pings go out.
  ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kestrune-sim"); }));
  ws.read_message_max(1024 * 1024);

  auto parsed = boost::urls::parse_origin_form(req.target());
  RecordedRequest record = record_of(req, *parsed);
  auto [ec] = co_await ws.async_accept(req, kUse);
  if (ec) {
    // Beast has answered the bad upgrade with an error status already.
    record.status = 400;
    journal.change([&] { journal.requests.push_back(record); });
    sim_log()->warn("{} handshake from {} failed: {}", feed_name(feed), peer, ec.message());
    co_return;
  }
  record.status = 101;
  const std::uint64_t id = next_client_id++;
  auto client = std::make_shared<WsClient<Stream>>(*this, std::move(ws), feed, id);
  std::weak_ptr<WsClient<Stream>> weak = client;
  client->ws().control_callback([weak](websocket::frame_type kind, std::string_view payload) {
    auto c = weak.lock();
    if (!c) return;
    switch (kind) {
      case websocket::frame_type::ping:
        c->record(ClientFrame::Kind::ping, std::string(payload), {});
        break;
      case websocket::frame_type::pong:
        c->record(ClientFrame::Kind::pong, std::string(payload), {});
        break;
      case websocket::frame_type::close: {
        const auto& cr = c->ws().reason();
        std::optional<std::uint16_t> code;
        if (cr.code != websocket::close_code::none) code = static_cast<std::uint16_t>(cr.code);
        c->record(ClientFrame::Kind::close, std::string(cr.reason.data(), cr.reason.size()), code);
        break;
      }
    }
  });
  hub[index(feed)].push_back(client);
  journal.change([&] {
    journal.requests.push_back(record);
    ++journal.clients[index(feed)];
    ++journal.total[index(feed)];
  });
  sim_log()->info("{} client {} connected from {}", feed_name(feed), id, peer);

  // The service states the feed is up as soon as a client joins.
  // Stamped with the send time, so clients can tell their clock from the service's.
  FeedStatus up{true, now_utc()};
  std::string status_text;
  switch (feed) {
    case Feed::alerts:
      status_text = to_json(ServerMessage{up});
      break;
    case Feed::patterns:
      status_text = to_json(PatternServerMessage{up});
      break;
    case Feed::news:
      status_text = to_json(NewsServerMessage{up});
      break;
  }
  if (options.status_on_join) {
    client->push(
        Outgoing{Outgoing::Kind::text, std::make_shared<const std::string>(status_text), {}});
  }

  asio::co_spawn(*io, client->writer(), asio::detached);
  co_await client->reader();
  client->close_now();
  std::erase(hub[index(feed)], client);
  journal.change([&] { --journal.clients[index(feed)]; });
  sim_log()->info("{} client {} disconnected", feed_name(feed), id);
}

// ---------------------------------------------------------------------------------------------
awaitable<void> Server::Impl::burst(std::size_t count) {
  sim_log()->info("burst: sending {} alerts at full speed", count);
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer wait(*io);
  for (std::size_t i = 0; i < count && !stopping; ++i) {
    while (max_queued(Feed::alerts) >= 8 && !stopping) {
      drain_timer->expires_after(20ms);
      co_await drain_timer->async_wait(kUse);
    }
    // Stamped when it is handed to the writers, so receivers can measure latency.
    SentAlert a = market->next_alert(now_utc());
    a.row.timestamp = now_utc();
    send_alert_message(a.row);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sim_log()->info("burst: {} alerts queued in {:.3f} s", count, secs);
}

awaitable<void> Server::Impl::alert_loop() {
  asio::steady_timer timer(*io);
  std::exponential_distribution<double> gap(options.alert_rate);
  std::uniform_real_distribution<double> unit(0, 1);
  while (!stopping) {
    timer.expires_after(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(gap(timing_rng), 60.0) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    std::size_t n = 1;
    if (options.occasional_bursts && unit(timing_rng) < 0.01) {
      n = 10 + static_cast<std::size_t>(unit(timing_rng) * 30);
      sim_log()->info("market burst: {} alerts", n);
    }
    for (std::size_t i = 0; i < n; ++i) send_generated_alert(std::nullopt);
  }
}

awaitable<void> Server::Impl::day_loop() {
  asio::steady_timer timer(*io);
  while (!stopping && hub[index(Feed::alerts)].empty()) {
    timer.expires_after(10ms);
    co_await timer.async_wait(kUse);
  }
  const DayShape day(options.day_speed, options.alert_rate, options.storm_rate,
                     options.storm_length);
  sim_log()->info("day: 16 hours at {}x, {:.0f} s", options.day_speed, day.length().count());
  const auto began = std::chrono::steady_clock::now();
  std::string_view phase;
  bool storm = false;
  std::size_t sent = 0;
  // Short waits, so the rate follows the day; a gap longer than one wait is drawn again (the
  // exponential gap has no memory, so this keeps the rate).
  constexpr double kMostWait = 0.25;
  while (!stopping) {
    const DayPoint p = day.at(std::chrono::steady_clock::now() - began);
    if (p.phase != phase || p.storm != storm) {
      const int minutes = static_cast<int>(p.market_hour * 60);
      sim_log()->info("day: {}{} at {:02}:{:02}, {:.1f} alerts/s, {} alerts sent so far",
                      p.phase, p.storm ? " (news storm)" : "", minutes / 60, minutes % 60, p.rate,
                      sent);
      phase = p.phase;
      storm = p.storm;
    }
    if (p.phase == "over") break;
    const double gap =
        p.rate > 0 ? std::exponential_distribution<double>(p.rate)(timing_rng) : kMostWait * 2;
    timer.expires_after(
        std::chrono::microseconds(static_cast<std::int64_t>(std::min(gap, kMostWait) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    if (gap > kMostWait) continue;
    send_generated_alert(std::nullopt);
    ++sent;
  }
  sim_log()->info("day: over, {} alerts sent", sent);
}

awaitable<void> Server::Impl::pattern_loop() {
  asio::steady_timer timer(*io);
  std::exponential_distribution<double> gap(options.pattern_rate);
  while (!stopping) {
    timer.expires_after(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(gap(timing_rng), 600.0) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    if (auto p = market->next_pattern(watchlist, now_utc())) {
      broadcast_text(Feed::patterns, to_json(PatternServerMessage{*p}));
    }
  }
}

awaitable<void> Server::Impl::news_loop() {
  asio::steady_timer timer(*io);
  std::exponential_distribution<double> gap(options.news_rate);
  while (!stopping) {
    timer.expires_after(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(gap(timing_rng), 600.0) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    const SentArticle& a = market->next_article(now_utc());
    broadcast_text(Feed::news, to_json(NewsServerMessage{to_feed_article(a)}));
  }
}

awaitable<void> Server::Impl::ping_loop() {
  asio::steady_timer timer(*io);
  while (!stopping) {
    timer.expires_after(options.app_ping_interval);
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    const std::string ping = to_json(ServerMessage{FeedPing{now_utc()}});
    for (Feed f : kFeeds) broadcast_text(f, ping);
  }
}

awaitable<void> Server::Impl::bench_start() {
  asio::steady_timer timer(*io);
  while (!stopping && hub[index(Feed::alerts)].empty()) {
    timer.expires_after(10ms);
    co_await timer.async_wait(kUse);
  }
  // Let the client settle on the connection (it reads the Status first).
  timer.expires_after(200ms);
  co_await timer.async_wait(kUse);
  if (!stopping) co_await burst(options.burst);
}

void Server::Impl::shutdown() {
  if (!running.exchange(false)) return;
  stopping = true;
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(*io, [&] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (quic) quic->stop();
    for (auto& subs : hub) {
      for (auto& s : subs) s->push(Outgoing{Outgoing::Kind::drop, {}, {}});
    }
    closed.set_value();
  });
  done.wait_for(2s);
  io->stop();
  if (thread.joinable()) thread.join();
  for (auto& subs : hub) subs.clear();
  sim_log()->info("simulator stopped");
}

// ---------------------------------------------------------------------------------------------
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

std::expected<std::uint16_t, std::string> Server::start() {
  Impl& s = *impl_;
  if (s.running) return s.bound_port;
  if (s.stopping) return std::unexpected("the simulator was stopped; make a new one");
  const auto& o = s.options;
  if (o.tls_cert_file.has_value() != o.tls_key_file.has_value()) {
    return std::unexpected("TLS needs both a certificate file and a key file");
  }
  if (o.tls_cert_file) {
    try {
      s.tls_ctx.emplace(ssl::context::tls_server);
      s.tls_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
      s.tls_ctx->use_certificate_chain_file(*o.tls_cert_file);
      s.tls_ctx->use_private_key_file(*o.tls_key_file, ssl::context::pem);
    } catch (const std::exception& e) {
      s.tls_ctx.reset();
      return std::unexpected(fmt::format("cannot load TLS certificate or key: {}", e.what()));
    }
  }

  beast::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) return std::unexpected(fmt::format("invalid host {}: {}", o.host, ec.message()));
  s.acceptor.emplace(*s.io);
  const tcp::endpoint ep(address, o.port);
  s.acceptor->open(ep.protocol(), ec);
  if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(ep, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.reset();
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", o.host, o.port, ec.message()));
  }
  s.bound_port = s.acceptor->local_endpoint().port();

  if (o.quic_port && o.tls_cert_file) {
    QuicHooks hooks;
    hooks.handshake = [&s] { s.journal.change([&] { ++s.journal.quic_handshakes; }); };
    hooks.auth = [&s](const std::string& line, bool) {
      s.journal.change([&] { s.journal.quic_auth_lines.push_back(line); });
    };
    hooks.joined = [&s](std::shared_ptr<Subscriber> sub) {
      if (s.options.status_on_join) {
        sub->push(
            Outgoing{Outgoing::Kind::text,
                     std::make_shared<const std::string>(to_json(ServerMessage{FeedStatus{true}})),
                     {}});
      }
      s.hub[index(Feed::alerts)].push_back(std::move(sub));
      s.journal.change([&] { ++s.journal.quic_clients; });
    };
    hooks.left = [&s](const std::shared_ptr<Subscriber>& sub) {
      // Later: the hub may be in the middle of a broadcast that closed this connection.
      asio::post(*s.io, [&s, sub] {
        if (std::erase(s.hub[index(Feed::alerts)], sub) > 0) {
          s.journal.change([&] { --s.journal.quic_clients; });
        }
      });
    };
    hooks.pong = [&s] { s.journal.change([&] { ++s.journal.quic_pongs; }); };
    hooks.drained = [&s] { s.notify_drained(); };
    hooks.closed_by_client = [&s](std::uint64_t code, const std::string& reason) {
      s.journal.change(
          [&] { s.journal.quic_closes.push_back(fmt::format("{} {}", code, reason)); });
    };
    s.quic.emplace(
        *s.io,
        QuicEndpointOptions{o.host, *o.quic_port, *o.tls_cert_file, *o.tls_key_file, o.require_key},
        std::move(hooks));
    auto quic_port = s.quic->start();
    if (!quic_port) {
      s.quic.reset();
      s.acceptor.reset();
      return std::unexpected(quic_port.error());
    }
    s.quic_bound_port = *quic_port;
  }

  MarketOptions mo;
  mo.seed = o.seed;
  mo.universe_size = std::max<std::size_t>(1, o.universe_size);
  mo.backfill_alerts = o.backfill_alerts;
  mo.backfill_articles = o.backfill_articles;
  s.market = std::make_unique<Market>(mo, now_utc());
  for (const auto& t : s.market->tickers()) {
    s.symbol_list.push_back(t.symbol);
    if (t.mover) s.mover_list.push_back(t.symbol);
  }
  for (const auto& sym : o.pattern_watchlist) {
    std::string up = sym;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(s.watchlist.begin(), s.watchlist.end(), up) == s.watchlist.end()) {
      s.watchlist.push_back(up);
    }
  }
  for (std::size_t i = 0; i < o.watchlist_movers && i < s.mover_list.size(); ++i) {
    if (std::find(s.watchlist.begin(), s.watchlist.end(), s.mover_list[i]) == s.watchlist.end()) {
      s.watchlist.push_back(s.mover_list[i]);
    }
  }
  s.timing_rng.seed(o.seed ^ 0x5eedULL);
  s.drain_timer.emplace(*s.io);

  auto log_escape = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      sim_log()->error("simulator task failed: {}", ex.what());
    }
  };
  asio::co_spawn(*s.io, s.accept_loop(), log_escape);
  if (o.day_speed > 0) {
    asio::co_spawn(*s.io, s.day_loop(), log_escape);
  } else if (o.alert_rate > 0) {
    asio::co_spawn(*s.io, s.alert_loop(), log_escape);
  }
  if (o.pattern_rate > 0) asio::co_spawn(*s.io, s.pattern_loop(), log_escape);
  if (o.news_rate > 0) asio::co_spawn(*s.io, s.news_loop(), log_escape);
  if (o.app_ping_interval.count() > 0) asio::co_spawn(*s.io, s.ping_loop(), log_escape);
  if (o.burst > 0) asio::co_spawn(*s.io, s.bench_start(), log_escape);

  s.running = true;
  s.thread = std::thread([&s] {
    for (;;) {
      try {
        s.io->run();
        return;
      } catch (const std::exception& e) {
        sim_log()->error("simulator I/O error: {}", e.what());
      }
    }
  });
  sim_log()->info("simulator listening on {}://{}:{} (key: {}, {} symbols, seed {})",
                  s.tls_ctx ? "https" : "http", o.host, s.bound_port,
                  o.require_key ? "required" : "open", s.symbol_list.size(), o.seed);
  if (s.quic) {
    sim_log()->info("QUIC alert endpoint on quic://{}:{}", o.host, s.quic_bound_port);
  } else if (o.quic_port) {
    sim_log()->warn("QUIC port {} not served: the QUIC endpoint needs a TLS certificate and key",
                    *o.quic_port);
  }
  return s.bound_port;
}

void Server::stop() {
  impl_->shutdown();
}

std::uint16_t Server::port() const {
  return impl_->bound_port;
}
bool Server::tls() const {
  return impl_->tls_ctx.has_value();
}

std::string Server::http_base() const {
  return fmt::format("{}://{}:{}", tls() ? "https" : "http", impl_->options.host, port());
}
std::string Server::ws_base() const {
  return fmt::format("{}://{}:{}", tls() ? "wss" : "ws", impl_->options.host, port());
}
std::string Server::ws_url(Feed feed) const {
  return ws_base() + std::string(feed_path(feed));
}
std::uint16_t Server::quic_port() const {
  return impl_->quic_bound_port;
}
std::string Server::quic_url() const {
  return fmt::format("quic://{}:{}", impl_->options.host, quic_port());
}
void Server::set_quic_auth_reply(std::optional<std::string> bytes) {
  impl_->run_sync([&] {
    if (impl_->quic) impl_->quic->set_auth_reply(std::move(bytes));
    return std::size_t{0};
  });
}
std::size_t Server::send_quic_stream(std::string bytes, QuicStreamEnd end) {
  return impl_->run_sync([&] { return impl_->quic ? impl_->quic->send_stream(bytes, end) : 0; });
}
std::size_t Server::release_quic_streams() {
  return impl_->run_sync([&] { return impl_->quic ? impl_->quic->release_held_streams() : 0; });
}
std::optional<QuicStreamCredit> Server::quic_stream_credit() const {
  std::optional<QuicStreamCredit> credit;
  impl_->run_sync([&] {
    if (impl_->quic) credit = impl_->quic->stream_credit();
    return std::size_t{0};
  });
  return credit;
}
bool Server::quic_flow_blocked() const {
  return impl_->run_sync([&] { return std::size_t{impl_->quic && impl_->quic->flow_blocked()}; }) !=
         0;
}
std::size_t Server::quic_clients() const {
  return impl_->journal.with([&] { return impl_->journal.quic_clients; });
}
std::size_t Server::quic_handshakes() const {
  return impl_->journal.with([&] { return impl_->journal.quic_handshakes; });
}
std::size_t Server::quic_pongs() const {
  return impl_->journal.with([&] { return impl_->journal.quic_pongs; });
}
std::vector<std::string> Server::quic_auth_lines() const {
  return impl_->journal.with([&] { return impl_->journal.quic_auth_lines; });
}
std::vector<std::string> Server::quic_closes() const {
  return impl_->journal.with([&] { return impl_->journal.quic_closes; });
}
bool Server::wait_for_quic_closes(std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.quic_closes.size() >= n; }, timeout);
}
bool Server::wait_for_quic_clients(std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.quic_clients >= n; }, timeout);
}
bool Server::wait_for_quic_handshakes(std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.quic_handshakes >= n; }, timeout);
}
bool Server::wait_for_quic_pongs(std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.quic_pongs >= n; }, timeout);
}
bool Server::wait_for_quic_auth_lines(std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.quic_auth_lines.size() >= n; }, timeout);
}

std::vector<std::string> Server::symbols() const {
  return impl_->symbol_list;
}
std::vector<std::string> Server::movers() const {
  return impl_->mover_list;
}

std::size_t Server::send_text(Feed feed, std::string text) {
  return impl_->run_sync([&] { return impl_->broadcast_text(feed, std::move(text)); });
}
std::size_t Server::send_binary(Feed feed, std::string bytes) {
  return impl_->run_sync([&] {
    return impl_->broadcast(feed, Outgoing{Outgoing::Kind::binary,
                                           std::make_shared<const std::string>(std::move(bytes)),
                                           {}});
  });
}
std::size_t Server::send_ping(Feed feed, std::string payload) {
  return impl_->run_sync([&] {
    return impl_->broadcast(feed, Outgoing{Outgoing::Kind::ping,
                                           std::make_shared<const std::string>(std::move(payload)),
                                           {}});
  });
}
std::size_t Server::send_app_ping(Feed feed) {
  return send_text(feed, to_json(ServerMessage{FeedPing{now_utc()}}));
}
std::size_t Server::send_status(Feed feed, bool connected) {
  return send_text(feed, to_json(ServerMessage{FeedStatus{connected, now_utc()}}));
}
std::size_t Server::send_close(Feed feed, std::optional<std::uint16_t> code, std::string reason) {
  return impl_->run_sync([&] {
    return impl_->broadcast(feed,
                            Outgoing{Outgoing::Kind::close,
                                     std::make_shared<const std::string>(std::move(reason)), code});
  });
}
std::size_t Server::send_raw(Feed feed, std::string bytes) {
  return impl_->run_sync([&] {
    return impl_->broadcast(
        feed,
        Outgoing{Outgoing::Kind::raw, std::make_shared<const std::string>(std::move(bytes)), {}});
  });
}
std::size_t Server::stop_reading(Feed feed) {
  return impl_->run_sync([&] {
    for (auto& s : impl_->hub[index(feed)]) s->stop_reading();
    return impl_->hub[index(feed)].size();
  });
}
std::size_t Server::drop(Feed feed) {
  return impl_->run_sync([&] {
    return impl_->broadcast(feed, Outgoing{Outgoing::Kind::drop, {}, {}});
  });
}
std::size_t Server::send_alerts(std::size_t count, std::optional<std::string> symbol) {
  return impl_->run_sync([&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      n = impl_->send_generated_alert(symbol ? std::optional<std::string_view>(*symbol)
                                             : std::nullopt);
    }
    return n;
  });
}
std::size_t Server::send_news_context(std::string symbol) {
  return impl_->run_sync([&]() -> std::size_t {
    auto ctx = impl_->market->news_context(symbol, now_utc());
    if (!ctx) return 0;
    return impl_->broadcast_text(Feed::alerts, to_json(ServerMessage{*ctx}));
  });
}
std::size_t Server::send_patterns(std::size_t count) {
  return impl_->run_sync([&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto p = impl_->market->next_pattern(impl_->watchlist, now_utc());
      if (!p) return std::size_t{0};
      n = impl_->broadcast_text(Feed::patterns, to_json(PatternServerMessage{*p}));
    }
    return n;
  });
}
std::size_t Server::send_articles(std::size_t count) {
  return impl_->run_sync([&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const SentArticle& a = impl_->market->next_article(now_utc());
      n = impl_->broadcast_text(Feed::news, to_json(NewsServerMessage{to_feed_article(a)}));
    }
    return n;
  });
}
std::size_t Server::send_burst(std::size_t count) {
  return impl_->run_sync([&] {
    asio::co_spawn(*impl_->io, impl_->burst(count), asio::detached);
    return impl_->hub[index(Feed::alerts)].size();
  });
}

void Server::set_http_override(std::string path, HttpOverride answer) {
  std::lock_guard lock(impl_->overrides_mu);
  impl_->overrides.emplace_back(std::move(path), std::move(answer));
}
void Server::clear_http_overrides() {
  std::lock_guard lock(impl_->overrides_mu);
  impl_->overrides.clear();
}

std::vector<std::string> Server::pattern_watchlist() const {
  if (!impl_->running) return impl_->watchlist;
  std::vector<std::string> out;
  impl_->run_sync([&] {
    out = impl_->watchlist;
    return out.size();
  });
  return out;
}

std::vector<RecordedRequest> Server::requests() const {
  return impl_->journal.with([&] { return impl_->journal.requests; });
}
std::vector<ClientFrame> Server::client_frames() const {
  return impl_->journal.with([&] { return impl_->journal.frames; });
}
std::size_t Server::clients(Feed feed) const {
  return impl_->journal.with([&] { return impl_->journal.clients[index(feed)]; });
}
std::size_t Server::connections_total(Feed feed) const {
  return impl_->journal.with([&] { return impl_->journal.total[index(feed)]; });
}
std::size_t Server::app_pongs(Feed feed) const {
  return impl_->journal.with([&] { return impl_->journal.app_pongs[index(feed)]; });
}
std::size_t Server::protocol_pongs(Feed feed) const {
  return impl_->journal.with([&] { return impl_->journal.protocol_pongs[index(feed)]; });
}
std::size_t Server::alerts_sent() const {
  return impl_->journal.with([&] { return impl_->journal.alerts_sent; });
}

bool Server::wait_for_clients(Feed feed, std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.clients[index(feed)] >= n; }, timeout);
}
bool Server::wait_for_connections_total(Feed feed, std::size_t n,
                                        std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.total[index(feed)] >= n; }, timeout);
}
bool Server::wait_for_app_pongs(Feed feed, std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.app_pongs[index(feed)] >= n; }, timeout);
}
bool Server::wait_for_protocol_pongs(Feed feed, std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.protocol_pongs[index(feed)] >= n; }, timeout);
}
bool Server::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return j.requests.size() >= n; }, timeout);
}
bool Server::wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                              std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return std::any_of(j.requests.begin(), j.requests.end(), match); }, timeout);
}
bool Server::wait_for_frame(const std::function<bool(const ClientFrame&)>& match,
                            std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return std::any_of(j.frames.begin(), j.frames.end(), match); }, timeout);
}

}  // namespace kestrune::sim
