// The HTTP and WebSocket side of the simulator: accepting connections, TLS, the HTTP API and
// test overrides, and the upgrade of a feed path into a WebSocket client.
#include "ws_client.hpp"

namespace kestrune::sim {

// ---------------------------------------------------------------------------------------------
namespace {

// The match is exact on the decoded path, so "/api/ws/alerts/" is no feed and goes on to the HTTP
// API like any other path.
std::optional<Feed> feed_for_path(std::string_view path) {
  for (Feed f : kFeeds) {
    if (feed_path(f) == path) return f;
  }
  return std::nullopt;
}

// Copies everything into strings of its own, so the record may outlive the request and the url
// view into it. Path and query are percent-decoded: "/api/x?q=A%2FB" gives path "/api/x" and the
// pair q, "A/B". The status stays 0 until the caller fills it in.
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
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

// Ends only the sending side, so the peer sees the end of the data after the last answer. The
// socket itself closes when the caller's stream is destroyed. Errors are dropped because the peer
// may be gone already.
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
      // A cancelled or closed acceptor reports operation_aborted. Other errors cost one attempt
      // and the loop accepts again.
      if (stopping || ec == asio::error::operation_aborted) co_return;
      sim_log()->warn("accept failed: {}", ec.message());
      continue;
    }
    // Each connection is a coroutine of its own, so a slow client or a long forced delay does not
    // hold up the next accept.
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
  // The peer may have disconnected since the accept. The error code form then gives "?" as its
  // name in the log instead of throwing.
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
  // Limits the TLS handshake only; serve() sets a new deadline before each request.
  beast::get_lowest_layer(tls).expires_after(10s);
  auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::server, kUse);
  if (hs_ec) {
    sim_log()->info("TLS handshake with {} failed: {}", peer, hs_ec.message());
    co_return;
  }
  co_await serve(std::move(tls), std::move(peer));
}

// Handles one connection's requests in turn. It ends on a read or write error, a bad target, an
// answer without keep-alive, or an upgrade, which hands the stream to run_websocket().
template <typename Stream>
awaitable<void> Server::Impl::serve(Stream stream, std::string peer) {
  // Lives across requests because a read can take in bytes of the next one, which the next round
  // then parses first.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    // Covers the idle wait on a kept connection as well as the request itself.
    beast::get_lowest_layer(stream).expires_after(60s);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    if (ec) {
      // Parser errors share one category, which sets them apart from socket errors and timeouts;
      // those get no answer. The two exceptions are in that category too, but mean that the client
      // stopped sending, between requests or in the middle of one.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // Malformed request: a clean 400, then this connection ends; the server goes on.
        sim_log()->warn("malformed HTTP request from {}: {}", peer, ec.message());
        const unsigned status = ec == http::error::body_limit ? 413 : 400;
        // 11 means HTTP/1.1, used here because the request's own version may never have been
        // parsed. Keep-alive is off since the start of a next request can no longer be found.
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

    // Records the request before the answer is written, so a client that has its answer can count
    // on the record being there. It refers to req and must not be called once req has been moved.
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
    // With own_answer the override only adds its delay, and the request then goes through the key
    // check and routing as usual.
    const bool replaced = forced && !forced->own_answer;
    if (replaced) {
      record.status = forced->status;
      // Recorded before the delay, so a test can see the request while its client is still
      // waiting.
      journal.change([&] { journal.requests.push_back(record); });
      sim_log()->info("{} {} -> forced {} after {} ms", method, path, forced->status,
                      forced->delay.count());
    }
    if (forced && forced->delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // The 60 s deadline from the read would otherwise still count, and a longer delay would make
      // the write fail.
      beast::get_lowest_layer(stream).expires_never();
      timer.expires_after(forced->delay);
      co_await timer.async_wait(kUse);
    }
    // The order matters: a forced answer goes out even with a wrong key, and a wrong key gets 401
    // before the path is looked at, so an unknown path gives 401 too.
    if (replaced) {
      res = make_response(forced->status, forced->body, forced->content_type, req.version(),
                          req.keep_alive());
    } else if (!key_ok) {
      sim_log()->info("{} {} from {} refused: wrong or missing API key", method, path, peer);
      res = answer_now(401, "invalid or missing API key", "text/plain; charset=utf-8");
    } else if (feed && websocket::is_upgrade(req)) {
      // Stream and request are moved away here, so this loop must end. run_websocket() records the
      // request itself, as 101 or 400.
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
    // Follows the request: HTTP/1.1 stays open unless it asked to close, HTTP/1.0 closes unless it
    // asked for keep-alive.
    const bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, kUse);
    if (wec || !keep) {
      close_stream(stream);
      co_return;
    }
  }
}

// Owns the connection from the handshake until the client's reader ends, and keeps the hub and the
// journal's counts in step with it.
template <typename Stream>
awaitable<void> Server::Impl::run_websocket(Stream stream, http::request<http::string_body> req,
                                            Feed feed, std::string peer) {
  // The WebSocket layer has its own timeouts; the deadline left from the HTTP read would cut a
  // healthy connection after 60 s.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<Stream> ws(std::move(stream));
  // No automatic pings: tests decide when pings go out.
  ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kestrune-sim"); }));
  ws.read_message_max(1024 * 1024);

  // Parsed again because the earlier view did not come along with the moved request. serve() has
  // already accepted this same target, so the result is used unchecked.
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
  // The callback is stored inside the stream that the client owns. A shared pointer in it would be
  // a cycle that keeps the client alive for good.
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
        // The payload argument holds only the reason text, so the code is taken from the stream.
        // Close 1000 "bye" records 1000 and "bye"; an empty close frame records no code.
        const auto& cr = c->ws().reason();
        std::optional<std::uint16_t> code;
        if (cr.code != websocket::close_code::none) code = static_cast<std::uint16_t>(cr.code);
        c->record(ClientFrame::Kind::close, std::string(cr.reason.data(), cr.reason.size()), code);
        break;
      }
    }
  });
  // Joins the hub before the counts change, so whoever sees the new count finds the client there.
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
  // Queued before the writer starts and with no suspension since the client joined the hub, so no
  // other message gets ahead of the Status.
  if (options.status_on_join) {
    client->push(
        Outgoing{Outgoing::Kind::text, std::make_shared<const std::string>(status_text), {}});
  }

  asio::co_spawn(*io, client->writer(), asio::detached);
  // The connection lasts as long as the reader; the writer runs beside it.
  co_await client->reader();
  client->close_now();
  std::erase(hub[index(feed)], client);
  // Only the current count drops. After two connections and one departure, clients is 1 and total
  // is still 2.
  journal.change([&] { --journal.clients[index(feed)]; });
  sim_log()->info("{} client {} disconnected", feed_name(feed), id);
}

}  // namespace kestrune::sim
