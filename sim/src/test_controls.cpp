// What tests drive and read: scripted sends, drops and overrides, the recorded requests and
// frames, counters with waits, the QUIC endpoint's test hooks, and the silent server.
#include "server_impl.hpp"

namespace kestrune::sim {

// Listens on loopback without accepting. The kernel completes connections into the backlog, so a
// client connects and then hears nothing. If a step fails, port_ keeps its initial value.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  // sin_port stays zero from the initialiser, which asks the kernel for a free port; getsockname
  // then tells which one it chose.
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

// Builds one unmasked frame by hand, with no check that the opcode or the fragmentation is legal,
// so broken sequences can be made for send_raw. A final text frame "hi" becomes 0x81 0x02 'h' 'i'.
std::string ws_frame(bool fin, std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  const std::uint64_t n = payload.size();
  // Up to 125 the length fits the second byte. 126 there announces two length bytes, high byte
  // first: a payload of 300 gives 126, 1, 44.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    // 127 announces eight length bytes, highest first: 65536 gives 127, then 0 0 0 0 0 1 0 0.
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

// Header names match in any letter case; with repeated headers the first one recorded is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Unlike header names, query keys must match in exact case. The first of several equal keys wins.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The reply is moved on the I/O thread. Without a running server or a QUIC endpoint the call does
// nothing; the zero is there because run_sync carries a size_t.
void Server::set_quic_auth_reply(std::optional<std::string> bytes) {
  impl_->run_sync([&] {
    if (impl_->quic) impl_->quic->set_auth_reply(std::move(bytes));
    return std::size_t{0};
  });
}
// Returns the endpoint's own count, or 0 when the server is stopped or has no QUIC endpoint.
std::size_t Server::send_quic_stream(std::string bytes, QuicStreamEnd end) {
  return impl_->run_sync([&] { return impl_->quic ? impl_->quic->send_stream(bytes, end) : 0; });
}
std::size_t Server::release_quic_streams() {
  return impl_->run_sync([&] { return impl_->quic ? impl_->quic->release_held_streams() : 0; });
}
std::optional<QuicStreamCredit> Server::quic_stream_credit() const {
  // Filled in by the handler through a reference while this thread waits in run_sync. It stays
  // empty when the server is not running or has no QUIC endpoint.
  std::optional<QuicStreamCredit> credit;
  impl_->run_sync([&] {
    if (impl_->quic) credit = impl_->quic->stream_credit();
    return std::size_t{0};
  });
  return credit;
}
bool Server::quic_flow_blocked() const {
  // run_sync returns a size_t, so the flag crosses threads as 0 or 1 and is turned back into a
  // bool here. A stopped server reads as not blocked.
  return impl_->run_sync([&] { return std::size_t{impl_->quic && impl_->quic->flow_blocked()}; }) !=
         0;
}
// Journal readers take the journal's lock and skip run_sync, so they also give their values after
// the server has stopped.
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
// The count is compared with "at least", so a waiter that wakes late, after several closes, still
// succeeds. Closes from before the call count too.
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
  // Copied directly on the calling thread, with neither run_sync nor a lock, so the list must not
  // change while tests can call this.
  return impl_->symbol_list;
}
std::vector<std::string> Server::movers() const {
  return impl_->mover_list;
}

// Returns how many clients the text was queued for, 0 when the server is not running. The text is
// not checked, so malformed messages can be sent.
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
// The client's writer cuts the payload to what a ping frame can hold, 125 bytes.
std::size_t Server::send_ping(Feed feed, std::string payload) {
  return impl_->run_sync([&] {
    return impl_->broadcast(feed, Outgoing{Outgoing::Kind::ping,
                                           std::make_shared<const std::string>(std::move(payload)),
                                           {}});
  });
}
std::size_t Server::send_app_ping(Feed feed) {
  // The time is taken on the calling thread, before the hop to the I/O thread and the wait in each
  // client's queue.
  return send_text(feed, to_json(ServerMessage{FeedPing{now_utc()}}));
}
std::size_t Server::send_status(Feed feed, bool connected) {
  return send_text(feed, to_json(ServerMessage{FeedStatus{connected, now_utc()}}));
}
// Without a code the writer sends an empty Close and leaves the reason out, because a Close frame
// can carry a reason only after a code.
std::size_t Server::send_close(Feed feed, std::optional<std::uint16_t> code, std::string reason) {
  return impl_->run_sync([&] {
    return impl_->broadcast(feed,
                            Outgoing{Outgoing::Kind::close,
                                     std::make_shared<const std::string>(std::move(reason)), code});
  });
}
// The bytes skip the WebSocket layer, so they have to be whole frames already, as ws_frame makes
// them, unless a broken stream is wanted.
std::size_t Server::send_raw(Feed feed, std::string bytes) {
  return impl_->run_sync([&] {
    return impl_->broadcast(
        feed,
        Outgoing{Outgoing::Kind::raw, std::make_shared<const std::string>(std::move(bytes)), {}});
  });
}
// Applies to the clients connected now and returns their number. One that connects later is not
// affected.
std::size_t Server::stop_reading(Feed feed) {
  return impl_->run_sync([&] {
    for (auto& s : impl_->hub[index(feed)]) s->stop_reading();
    return impl_->hub[index(feed)].size();
  });
}
std::size_t Server::drop(Feed feed) {
  return impl_->run_sync([&] {
    // The drop takes its turn in each queue, so items pushed earlier are written first. It has no
    // data pointer, and the writer does not read one for this kind.
    return impl_->broadcast(feed, Outgoing{Outgoing::Kind::drop, {}, {}});
  });
}
// Returns the number of clients the last alert was queued for, not the number of alerts: 40 alerts
// to one client give 1, and a count of 0 gives 0. The loop is one handler, so the hub stays the
// same throughout.
std::size_t Server::send_alerts(std::size_t count, std::optional<std::string> symbol) {
  return impl_->run_sync([&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The view points into `symbol`, which outlives the handler because run_sync blocks until it
      // has finished.
      n = impl_->send_generated_alert(symbol ? std::optional<std::string_view>(*symbol)
                                             : std::nullopt);
    }
    return n;
  });
}
std::size_t Server::send_news_context(std::string symbol) {
  // Goes straight to the market, past the ten-minute limit of maybe_send_context, and leaves
  // context_sent as it was. The return type is spelled out because the plain 0 and the size_t
  // would not deduce to one type.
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
      // With no pattern to give, the result is 0 even if earlier rounds of this loop already sent
      // some.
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
      // `a` refers to the market's own record, so it is turned into JSON before next_article is
      // called again.
      const SentArticle& a = impl_->market->next_article(now_utc());
      n = impl_->broadcast_text(Feed::news, to_json(NewsServerMessage{to_feed_article(a)}));
    }
    return n;
  });
}
std::size_t Server::send_burst(std::size_t count) {
  return impl_->run_sync([&] {
    // Only starts the coroutine. The call returns the present number of alert clients while the
    // burst is still to be sent, so tests must read the alerts to know it is done.
    asio::co_spawn(*impl_->io, impl_->burst(count), asio::detached);
    return impl_->hub[index(Feed::alerts)].size();
  });
}

void Server::set_http_override(std::string path, HttpOverride answer) {
  std::lock_guard lock(impl_->overrides_mu);
  // Appended even if the path is already there; find_override looks from the back, so this one
  // takes over. It works before the server runs as well.
  impl_->overrides.emplace_back(std::move(path), std::move(answer));
}
void Server::clear_http_overrides() {
  std::lock_guard lock(impl_->overrides_mu);
  impl_->overrides.clear();
}

std::vector<std::string> Server::pattern_watchlist() const {
  // run_sync would skip the lambda when the server is not running and leave `out` empty, so the
  // list is read directly then.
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

// Succeeds once at least n clients are counted, so n = 0 is true at once. It can wait for arrivals
// but not for departures.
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
// Looks at all requests recorded so far, again after each journal change. `match` runs with the
// journal locked, so it must not call readers such as requests(), which would deadlock.
bool Server::wait_for_request(const std::function<bool(const RecordedRequest&)>& match,
                              std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return std::any_of(j.requests.begin(), j.requests.end(), match); }, timeout);
}
// The same scan over client frames, and the same rule: `match` may use its argument but not the
// server's journal readers.
bool Server::wait_for_frame(const std::function<bool(const ClientFrame&)>& match,
                            std::chrono::milliseconds timeout) {
  auto& j = impl_->journal;
  return j.wait([&] { return std::any_of(j.frames.begin(), j.frames.end(), match); }, timeout);
}

}  // namespace kestrune::sim
