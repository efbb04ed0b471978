// The simulator's QUIC side: one UDP socket, a connection per client over ngtcp2 and GnuTLS, the
// auth line, alerts sent as one stream each, pongs, and the hooks tests use to misbehave. One
// file: ngtcp2's callbacks all work on the one connection state kept here.
#include "quic_endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "kestrune/quic/ngtcp2_common.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune::sim {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Serves the alert feed to QUIC clients: receive_loop() reads a datagram, finds its QuicConn by
// connection id or makes one, and on_datagram() hands it to ngtcp2, whose callbacks read the auth
// line and track ids and streams. What is due then leaves through flush(), which push(),
// push_stream(), release_held() and the timer call as well. The connections share Impl's tables:
// conns owns them, by_cid only points at them, and finish() takes a connection out of both.
// Nothing here locks, so calls that reach a connection belong on the thread that runs the
// io_context.
constexpr std::string_view kAlpn = "kestrune-alerts";
constexpr std::size_t kMaxPacket = 1500;
constexpr std::string_view kPongLine = "{\"action\":\"pong\"}";
// Limit for the unfinished line only: on_control() checks it after the complete lines are taken
// out. A waiting part above the limit is thrown away, and the bytes that follow start a new line.
constexpr std::size_t kMaxControlLine = 64 * 1024;

std::shared_ptr<spdlog::logger> qlog() {
  return kestrune::logger("sim");
}

using quic::fill_random;
using quic::now_ts;

// The length of the connection ids this end gives out; a short header does not carry it.
constexpr std::size_t kCidLen = 16;

// Connection ids are binary and may hold zero bytes, so the key is built from pointer and length.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Length first, big-endian, and not counting its own four bytes: 300 bytes of text get the prefix
// 00 00 01 2C, and 304 bytes go out.
std::string framed(std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(text);
  return out;
}

// The key of an auth line, when it is one.
std::optional<std::string> auth_key(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(line).get(doc)) return std::nullopt;
  std::string_view action, key;
  // Indexing a document that is not an object, a missing field and a value that is not a string
  // all give an error here instead of throwing, so `[1]` and `{"action":5}` simply yield no key.
  if (doc["action"].get(action) || action != "auth") return std::nullopt;
  if (doc["api_key"].get(key)) return std::nullopt;
  // The view points into the parser's buffers, which end with this function, hence the copy.
  return std::string(key);
}

}  // namespace

class QuicConn;

// Shared ownership lets receive_loop() outlive the QuicEndpoint: closing the socket only aborts
// the pending receive, and the coroutine still has to resume and read `stopped`.
struct QuicEndpoint::Impl : std::enable_shared_from_this<QuicEndpoint::Impl> {
  Impl(asio::io_context& io, QuicEndpointOptions o, QuicHooks h)
      : io(io), options(std::move(o)), hooks(std::move(h)), socket(io) {}
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  asio::awaitable<void> receive_loop();
  void remove(const QuicConn* conn);

  asio::io_context& io;
  QuicEndpointOptions options;
  QuicHooks hooks;
  udp::socket socket;
  gnutls_certificate_credentials_t cred = nullptr;
  // The owner of each running connection, keyed by its address so that remove() can get from a
  // plain pointer to the shared_ptr.
  std::map<const QuicConn*, std::shared_ptr<QuicConn>> conns;
  // A datagram finds its connection by the connection id it is sent to, not by where it comes
  // from: a client that moves to another network keeps its connection.
  std::map<std::string, QuicConn*> by_cid;
  std::optional<std::string> auth_reply;
  bool stopped = false;
};

// One client connection. Everything runs on the endpoint's I/O thread.
class QuicConn : public Subscriber, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(QuicEndpoint::Impl& ep, udp::endpoint peer) : ep_(ep), peer_(peer), timer_(ep.io) {}
  ~QuicConn() override {
    // Either handle can still be null when init() gave up half way.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  // Builds the ngtcp2 connection, then the TLS session, and ties the two together. On false the
  // object is half built and the caller must still call finish(), because the ids registered here
  // are already in by_cid and would be left pointing at a freed connection.
  bool init(const ngtcp2_pkt_hd& hd) {
    // The client's packets go to its chosen id until it learns ours.
    own_cid(hd.dcid.data, hd.dcid.datalen);
    const auto local = ep_.socket.local_endpoint();
    std::memcpy(&local_addr_, local.data(), local.size());
    std::memcpy(&remote_addr_, peer_.data(), peer_.size());
    // The path holds pointers into the two address members, so they must live as long as the
    // connection and the object must not be moved.
    path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_),
                   static_cast<ngtcp2_socklen>(local.size())};
    path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr_),
                    static_cast<ngtcp2_socklen>(peer_.size())};

    ngtcp2_callbacks cb{};
    quic::set_common_callbacks(cb);
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void* self) {
      fill_random(cid->data, cidlen);
      cid->datalen = cidlen;
      fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      // Registered at once, since the client may switch to the new id whenever it likes; packets
      // to an id that is not in by_cid find no connection.
      static_cast<QuicConn*>(self)->own_cid(cid->data, cid->datalen);
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* self) {
      static_cast<QuicConn*>(self)->drop_cid(cid->data, cid->datalen);
      return 0;
    };
    cb.path_validation = [](ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                            const ngtcp2_path*, ngtcp2_path_validation_result res, void* self) {
      // This only logs the move. The packets follow the client because flush() sends to the path
      // that ngtcp2 returns with each one.
      if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
        udp::endpoint to;
        if (path->remote.addrlen <= to.capacity()) {
          std::memcpy(to.data(), path->remote.addr, path->remote.addrlen);
          auto* conn = static_cast<QuicConn*>(self);
          qlog()->info("quic client {}: now at {}:{}", conn->peer_text(), to.address().to_string(),
                       to.port());
        }
      }
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* self) {
      static_cast<QuicConn*>(self)->on_handshake();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* self, void*) {
      static_cast<QuicConn*>(self)->on_control(
          id, std::string_view(reinterpret_cast<const char*>(data), len));
      // Hands the consumed bytes back as credit, for the stream and for the connection. Without
      // both calls the client would have to stop once it had used up the initial windows set
      // below.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* self,
                         void*) {
      static_cast<QuicConn*>(self)->forget_stream(id);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;  // the control stream
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    // The client compares this with the id it first sent to and breaks off the handshake if it is
    // missing or different.
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    params.stateless_reset_token_present = 1;
    fill_random(params.stateless_reset_token, sizeof params.stateless_reset_token);

    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    fill_random(scid.data, scid.datalen);
    own_cid(scid.data, scid.datalen);
    // The last argument comes back as `self` in the callbacks. It is a plain pointer and keeps
    // nothing alive.
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params,
                               nullptr, this) != 0) {
      return false;
    }
    // QUIC leaves out TLS's EndOfEarlyData message, so GnuTLS must not expect it.
    if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    // ALPN is mandatory: a client that offers only other protocols fails the handshake and never
    // gets as far as the auth line.
    if (gnutls_priority_set_direct(session_, quic::kTlsPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, ep_.cred) != 0 ||
        gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
      return false;
    }
    // ngtcp2's crypto helpers get from a TLS session to the connection through this reference.
    // GnuTLS stores only its address, so it is a member and not a local.
    conn_ref_ = {
        [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; },
        this};
    gnutls_session_set_ptr(session_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
  }

  // false: the connection is over. `from` may differ from the first peer once the client moved;
  // the library validates such a path and follows it.
  bool on_datagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    if (closed_) return false;
    sockaddr_storage from_addr{};
    std::memcpy(&from_addr, from.data(), from.size());
    // A copy, so that path_ keeps describing the first peer; from_addr only has to last for the
    // read below.
    ngtcp2_path path = path_;
    path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&from_addr),
                   static_cast<ngtcp2_socklen>(from.size())};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
    if (rv != 0) {
      // Draining means that the client sent a close: nothing may be sent any more, so it is only
      // reported. Other errors are answered with a close packet.
      if (rv == NGTCP2_ERR_DRAINING) {
        const ngtcp2_ccerr& err = *ngtcp2_conn_get_ccerr(conn_);
        const std::string reason(reinterpret_cast<const char*>(err.reason), err.reasonlen);
        qlog()->info("quic client {}: closed by the client (code {}, reason \"{}\")", peer_text(),
                     err.error_code, reason);
        if (ep_.hooks.closed_by_client) ep_.hooks.closed_by_client(err.error_code, reason);
      } else {
        close_with_liberr(rv);
      }
      // From here push() and close_app() do nothing. The clean-up is left to receive_loop(), which
      // calls finish() when it gets false.
      closed_ = true;
      return false;
    }
    // Taken after the read, which may have raised the limit, and before flush(), which uses
    // streams up: if the client raises the room to 5 and three items are waiting, the peak is 5
    // and not 2.
    most_streams_left_ = std::max(most_streams_left_, ngtcp2_conn_get_streams_uni_left(conn_));
    return flush();
  }

  // The loop holds a shared_ptr, so the connection lives at least until the loop sees closed_.
  // Call it once per connection, after the first flush() has armed the timer; an unset timer would
  // fire at once.
  void start_timer() { asio::co_spawn(ep_.io, timer_loop(shared_from_this()), asio::detached); }

  // --- Subscriber
  void push(Outgoing item) override {
    // Never waits for the client: the item goes into pending_, flush() sends what the limits
    // allow, and the rest leaves on a later datagram, push or timer run.
    if (closed_) return;
    switch (item.kind) {
      case Outgoing::Kind::text:
        pending_.push_back(OutStream{framed(*item.data)});
        break;
      case Outgoing::Kind::binary:
      case Outgoing::Kind::raw:  // WebSocket frames written by hand; on QUIC the bytes go as they
                                 // are
        pending_.push_back(OutStream{*item.data});
        break;
      case Outgoing::Kind::ping:
        return;  // the transport keeps itself alive; nothing to script here
      case Outgoing::Kind::close:
        qlog()->info("quic client {}: closing (code {})", peer_text(), item.code.value_or(0));
        close_app(item.code.value_or(0), item.data ? *item.data : std::string());
        return;
      case Outgoing::Kind::drop:
        close_app(0, {});
        return;
    }
    // A failed flush() has already tried to send a close for the error. Once that is out,
    // write_close() sees the closing period and stays silent, so close_app() only does the
    // clean-up.
    if (!flush()) close_app(0, {});
  }
  void stop_reading() override {}
  // Streams that have sent everything but are not yet acknowledged sit in out_ alone and do not
  // count.
  std::size_t queued() const override { return pending_.size() + sending_.size(); }

  // A stream scripted by a test: exactly these bytes, ended as `end` says.
  void push_stream(std::string bytes, QuicStreamEnd end) {
    if (closed_) return;
    OutStream out{std::move(bytes)};
    // A held stream is an ordinary FIN stream with a brake: of `abc`, `ab` goes out now, and after
    // release_held() `c` follows with the FIN. A held empty stream sends nothing until then.
    out.end = end == QuicStreamEnd::held ? QuicStreamEnd::fin : end;
    out.held = end == QuicStreamEnd::held;
    pending_.push_back(std::move(out));
    if (!flush()) close_app(0, {});
  }
  // The held streams send their last byte and their FIN.
  void release_held() {
    if (closed_) return;
    for (auto& [id, out] : out_) {
      if (out.held) {
        out.held = false;
        // flush() drops a held stream from sending_ once it has sent up to its limit, so it must
        // be queued again to be looked at.
        sending_.push_back(id);
      }
    }
    if (!flush()) close_app(0, {});
  }
  bool joined() const { return joined_ && !closed_; }
  // The client's room for more server streams, as this end sees it: now and the most so far.
  QuicStreamCredit stream_credit() const {
    return {ngtcp2_conn_get_streams_uni_left(conn_), most_streams_left_};
  }
  // What is queued waits for the client to give room: for more streams, or for more bytes on
  // the connection or on every stream being sent.
  bool flow_blocked() const {
    if (!pending_.empty() && ngtcp2_conn_get_streams_uni_left(conn_) == 0) return true;
    // Tested first because all_of is true for an empty list, which would report an idle connection
    // as blocked.
    if (sending_.empty()) return false;
    if (ngtcp2_conn_get_max_data_left(conn_) == 0) return true;
    return std::ranges::all_of(sending_, [&](std::int64_t id) {
      return ngtcp2_conn_get_max_stream_data_left(conn_, id) == 0;
    });
  }

  // Ends the connection at once with an application close; streams still queued or half sent are
  // not waited for. The closed_ test makes a second call harmless, so the `left` hook is not run
  // twice.
  void close_app(std::uint64_t code, std::string_view reason) {
    if (closed_) return;
    ngtcp2_ccerr err;
    ngtcp2_ccerr_set_application_error(
        &err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    write_close(err);
    finish();
  }

  std::string peer_text() const {
    return peer_.address().to_string() + ":" + std::to_string(peer_.port());
  }

 private:
  void on_handshake() {
    qlog()->info("quic client {}: handshake complete", peer_text());
    if (ep_.hooks.handshake) ep_.hooks.handshake();
  }

  // The stream is over (done, or stopped by the client): its bytes can go.
  void forget_stream(std::int64_t id) {
    out_.erase(id);
    std::erase(sending_, id);
  }

  void on_control(std::int64_t id, std::string_view bytes) {
    if (!ngtcp2_is_bidi_stream(id)) return;
    control_id_ = id;
    // Stream data arrives in pieces of any size, so lines are put together here: `{"action":"po`
    // and then `ng"}\n` make one line, while a single piece with two newlines makes two.
    control_in_.append(bytes);
    std::size_t lf;
    while ((lf = control_in_.find('\n')) != std::string::npos) {
      std::string line = control_in_.substr(0, lf);
      control_in_.erase(0, lf + 1);
      handle_line(line);
    }
    if (control_in_.size() > kMaxControlLine) control_in_.clear();
  }

  void handle_line(const std::string& line) {
    // The first line is the auth attempt whatever it holds, and there is no second one. A refused
    // connection stays open but does not join, and its later lines are only compared with the
    // pong.
    if (!auth_seen_) {
      auth_seen_ = true;
      const auto key = auth_key(line);
      std::string reply;
      bool accepted;
      if (ep_.auth_reply) {
        // A scripted reply decides the outcome as well: the client is accepted if the reply
        // contains `"ok"`, quotes included, whatever key it sent. The bytes go out unchanged, with
        // no newline added.
        reply = *ep_.auth_reply;
        accepted = reply.find("\"ok\"") != std::string::npos;
      } else {
        // With no required key any string in `api_key` will do, but a line without one is still
        // refused.
        accepted = key && (!ep_.options.require_key || *key == *ep_.options.require_key);
        reply = accepted ? R"({"status":"ok"})"
                           "\n"
                         : R"({"status":"error","message":"invalid or missing API key"})"
                           "\n";
      }
      qlog()->info("quic client {}: auth {}", peer_text(), accepted ? "accepted" : "refused");
      // Only queued, because this runs inside ngtcp2_conn_read_pkt(); on_datagram() flushes once
      // that call has returned.
      control_out_.push_back(std::move(reply));
      if (ep_.hooks.auth) ep_.hooks.auth(line, accepted);
      if (accepted) {
        joined_ = true;
        // Joined after this callback returns: the hub may push at once.
        asio::post(ep_.io, [self = shared_from_this()] {
          // The connection may have closed between the post and this call; it must not enter the
          // hub after it has left.
          if (!self->closed_ && self->ep_.hooks.joined) self->ep_.hooks.joined(self);
        });
      }
      return;
    }
    // An exact comparison: a pong with other spacing or further fields is ignored.
    if (line == kPongLine && ep_.hooks.pong) ep_.hooks.pong();
  }

  // Sends what is due; false when the connection failed.
  bool flush() {
    if (closed_) return false;
    // One new stream per queued item, while the client allows more streams.
    while (!pending_.empty()) {
      std::int64_t id;
      // Fails when the client's stream limit is used up. The items stay in pending_, in order,
      // until a later flush() finds room.
      if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
      // The move must come before any byte is sent. ngtcp2 keeps pointers into the string, a short
      // string stores its bytes inside the object, and a map entry keeps its address while others
      // come and go.
      out_[id] = std::move(pending_.front());
      pending_.pop_front();
      sending_.push_back(id);
    }
    std::array<std::uint8_t, kMaxPacket> buf;
    // Streams refused for lack of flow control during this call. Skipping them lets the others go
    // on and keeps the loop from picking the same one for ever.
    std::set<std::int64_t> blocked;
    // Each round writes one packet with data of at most one stream: the control reply first, then
    // the streams in the order of sending_.
    for (;;) {
      const ngtcp2_tstamp ts = now_ts();
      // With no stream chosen the write below still matters: it carries acknowledgements,
      // handshake data, resends and resets.
      std::int64_t sid = -1;
      ngtcp2_vec vec{};
      std::size_t veccnt = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      bool control = false;
      if (control_id_ >= 0 && control_sent_ < control_total()) {
        const auto [ptr, len] = control_unsent();
        vec = {const_cast<std::uint8_t*>(ptr), len};
        veccnt = 1;
        sid = control_id_;
        control = true;
      } else {
        // Collected and erased after the loop, since erasing from sending_ while walking it would
        // invalidate the iterator.
        std::vector<std::int64_t> done;
        for (auto id : sending_) {
          if (blocked.count(id)) continue;
          auto& s = out_.at(id);
          const std::size_t limit = s.limit();
          if (s.sent < limit) {
            vec = {reinterpret_cast<std::uint8_t*>(s.data.data()) + s.sent, limit - s.sent};
            veccnt = 1;
            sid = id;
            if (s.end == QuicStreamEnd::fin && !s.held) flags = NGTCP2_WRITE_STREAM_FLAG_FIN;
            break;
          }
          // Every byte it may send is out.
          if (s.held || s.fin_sent) {
            // A held stream leaves the queue but stays in out_, where release_held() finds it.
            done.push_back(id);
          } else if (s.end == QuicStreamEnd::reset) {
            // This only marks the stream. The reset frame leaves with a packet written later in
            // this loop.
            ngtcp2_conn_shutdown_stream_write(conn_, 0, id, 0);
            done.push_back(id);
          } else {
            // The FIN alone: after its bytes (fin_later: in a packet of its own), or of an
            // empty stream.
            sid = id;
            flags = NGTCP2_WRITE_STREAM_FLAG_FIN;
            break;
          }
        }
        for (auto id : done) std::erase(sending_, id);
      }
      // ngtcp2 fills in the address this packet must go to, which may be a new one while the
      // client is moving.
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_ssize written = -1;
      const auto n =
          ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf.data(), buf.size(), &written,
                                    flags, sid, veccnt ? &vec : nullptr, veccnt, ts);
      // These errors concern one stream, so the loop goes on without it; the other negative
      // results end the connection.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (control) {
          control_sent_ = control_total();  // the client is gone from that stream
        } else if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          blocked.insert(sid);
        } else {
          forget_stream(sid);
        }
        continue;
      }
      if (n < 0) {
        close_with_liberr(static_cast<int>(n));
        return false;
      }
      // -1 means that the packet had no room for this stream and nothing was taken; 0 is a real
      // result for a FIN sent alone.
      if (written >= 0 && sid >= 0) {
        if (control) {
          control_sent_ += static_cast<std::uint64_t>(written);
        } else if (auto it = out_.find(sid); it != out_.end()) {
          // Kept in out_ until the stream closes: ngtcp2 resends from these bytes.
          OutStream& s = it->second;
          s.sent += static_cast<std::size_t>(written);
          // The FIN flag is offered with all remaining bytes, but it counts only when the last of
          // them fit. If the first packet takes 1200 of 3000 bytes, sent is below the limit and
          // the stream stays queued for the next round.
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent == s.limit()) s.fin_sent = true;
          if (s.fin_sent) std::erase(sending_, sid);
        }
      }
      // Nothing more to write now: all is sent, or congestion control holds the rest back until
      // acknowledgements or the timer bring another flush().
      if (n == 0) break;
      send(buf.data(), static_cast<std::size_t>(n), &ps.path.remote);
    }
    // Reached by each successful flush() with fewer than four items queued, so the hook also fires
    // when nothing had been waiting.
    if (queued() < 4 && ep_.hooks.drained) ep_.hooks.drained();
    // Reading and writing both move ngtcp2's next deadline, so it is fetched anew each time.
    arm_timer();
    return true;
  }

  std::uint64_t control_total() const {
    std::uint64_t t = 0;
    for (const auto& c : control_out_) t += c.size();
    return t;
  }
  // Finds the reply that holds byte number control_sent_, counted over all replies. With the
  // 16-byte ok reply and 10 bytes sent, it returns offset 10 and length 6.
  std::pair<const std::uint8_t*, std::size_t> control_unsent() const {
    std::uint64_t base = 0;
    for (const auto& c : control_out_) {
      if (control_sent_ < base + c.size()) {
        const auto at = static_cast<std::size_t>(control_sent_ - base);
        return {reinterpret_cast<const std::uint8_t*>(c.data()) + at, c.size() - at};
      }
      base += c.size();
    }
    return {nullptr, 0};
  }

  // To `remote` (none: the client's address on the path in use).
  void send(const std::uint8_t* data, std::size_t len, const ngtcp2_addr* remote) {
    if (!remote) remote = &ngtcp2_conn_get_path(conn_)->remote;
    udp::endpoint to;
    if (remote->addrlen == 0 || remote->addrlen > to.capacity()) return;
    std::memcpy(to.data(), remote->addr, remote->addrlen);
    boost::system::error_code ec;
    // The error is not looked at: to QUIC a failed send is a lost packet, and loss recovery sends
    // its content again.
    ep_.socket.send_to(asio::buffer(data, len), to, 0, ec);
  }

  void arm_timer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // Setting the expiry cancels the wait in timer_loop(), which then waits for the new one.
    // UINT64_MAX means no deadline; converted to signed nanoseconds it would become -1, a time
    // long past, and fire at once. Other values are read as steady_clock time, so now_ts() must
    // count on that clock.
    timer_.expires_at(expiry == UINT64_MAX
                          ? asio::steady_timer::time_point::max()
                          : asio::steady_timer::time_point(
                                std::chrono::duration_cast<asio::steady_timer::duration>(
                                    std::chrono::nanoseconds(expiry))));
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<QuicConn> self) {
    while (!self->closed_) {
      auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      // finish() cancels the timer, so a closed connection wakes up here and the loop lets go of
      // it.
      if (self->closed_) break;
      if (ec) continue;  // re-armed: wait for the new expiry
      const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ts());
      // When the expiry itself fails, flush() is skipped and nothing is sent: an idle connection
      // ends silently.
      if (rv != 0 || !self->flush()) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          qlog()->info("quic client {}: idle timeout", self->peer_text());
        }
        self->finish();
      }
    }
  }

  // Sends the close but leaves the connection in the tables; the callers report false, and
  // finish() follows from there.
  void close_with_liberr(int liberr) {
    ngtcp2_ccerr err;
    ngtcp2_ccerr_set_liberr(&err, liberr, nullptr, 0);
    qlog()->info("quic client {}: connection ended: {}", peer_text(), ngtcp2_strerror(liberr));
    write_close(err);
  }

  void write_close(const ngtcp2_ccerr& err) {
    // While draining nothing may be sent, and in the closing period the close packet is already
    // out.
    if (ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
    std::array<std::uint8_t, kMaxPacket> buf;
    const auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf.data(),
                                                      buf.size(), &err, now_ts());
    if (n > 0) send(buf.data(), static_cast<std::size_t>(n), nullptr);
  }

 public:
  // Leaves the feed and the endpoint's table.
  void finish() {
    // Set first, so that the hook and the woken timer loop already find the connection closed.
    closed_ = true;
    timer_.cancel();
    if (joined_ && ep_.hooks.left) ep_.hooks.left(shared_from_this());
    joined_ = false;
    ep_.remove(this);
  }

  void own_cid(const std::uint8_t* data, std::size_t len) {
    cids_.push_back(cid_key(data, len));
    ep_.by_cid[cids_.back()] = this;
  }
  void drop_cid(const std::uint8_t* data, std::size_t len) {
    const std::string key = cid_key(data, len);
    // The owner is compared so that an entry which now belongs to another connection stays.
    if (auto it = ep_.by_cid.find(key); it != ep_.by_cid.end() && it->second == this) {
      ep_.by_cid.erase(it);
    }
    std::erase(cids_, key);
  }
  const std::vector<std::string>& cids() const { return cids_; }

 private:
  struct OutStream {
    std::string data;
    std::size_t sent = 0;
    QuicStreamEnd end = QuicStreamEnd::fin;
    bool held = false;  // the last byte and the FIN wait for release_held()
    bool fin_sent = false;
    // The test for empty data also keeps size() - 1 from wrapping round to a huge limit.
    std::size_t limit() const { return held && !data.empty() ? data.size() - 1 : data.size(); }
  };

  QuicEndpoint::Impl& ep_;
  udp::endpoint peer_;
  asio::steady_timer timer_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_addr_{};
  sockaddr_storage remote_addr_{};
  ngtcp2_path path_{};
  std::int64_t control_id_ = -1;
  std::string control_in_;
  std::deque<std::string> control_out_;  // kept whole: ngtcp2 points into it until acked
  // Counts bytes over all of control_out_, not within one reply.
  std::uint64_t control_sent_ = 0;
  std::uint64_t most_streams_left_ = 0;
  bool auth_seen_ = false;
  bool joined_ = false;
  bool closed_ = false;
  // An item waits here without a stream. Once one opens it moves to out_, with its id in sending_;
  // the id goes when all it may send is handed over, the bytes only when the stream closes.
  std::deque<OutStream> pending_;
  std::map<std::int64_t, OutStream> out_;
  std::deque<std::int64_t> sending_;
  std::vector<std::string> cids_;  // the ids the client may send to, in the endpoint's table
};

void QuicEndpoint::Impl::remove(const QuicConn* conn) {
  // Freed later: the caller may be inside the connection.
  for (const auto& key : conn->cids()) {
    if (auto c = by_cid.find(key); c != by_cid.end() && c->second == conn) by_cid.erase(c);
  }
  auto it = conns.find(conn);
  if (it == conns.end()) return;
  auto keep = it->second;
  conns.erase(it);
  asio::post(io, [keep] {});
}

asio::awaitable<void> QuicEndpoint::Impl::receive_loop() {
  auto self = shared_from_this();
  // Room for the largest UDP datagram, so none is cut short.
  std::array<std::uint8_t, 65536> buf;
  while (!stopped) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), peer,
                                                      asio::as_tuple(asio::use_awaitable));
    if (stopped) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;  // ICMP errors from clients that went away
    }
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kCidLen) != 0) continue;
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it == by_cid.end()) {
      ngtcp2_pkt_hd hd;
      // An unknown id starts a connection only with a valid first packet from a client; late
      // packets for a connection already removed are dropped here.
      if (ngtcp2_accept(&hd, buf.data(), n) != 0) continue;
      auto conn = std::make_shared<QuicConn>(*this, peer);
      if (!conn->init(hd)) {
        qlog()->warn("quic client {}: cannot set up the connection", conn->peer_text());
        conn->finish();
        continue;
      }
      conns.emplace(conn.get(), conn);
      // The timer starts once the first packet has set the connection's expiry.
      if (conn->on_datagram(peer, buf.data(), n)) {
        conn->start_timer();
      } else {
        conn->finish();
      }
      continue;
    }
    auto found = conns.find(it->second);
    if (found == conns.end()) continue;
    // by_cid keeps nothing alive, so this shared_ptr holds the connection through both calls
    // below.
    auto conn = found->second;
    if (!conn->on_datagram(peer, buf.data(), n)) conn->finish();
  }
}

QuicEndpoint::QuicEndpoint(asio::io_context& io, QuicEndpointOptions options, QuicHooks hooks)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(hooks))) {}

QuicEndpoint::~QuicEndpoint() = default;

std::expected<std::uint16_t, std::string> QuicEndpoint::start() {
  Impl& s = *impl_;
  int rv = gnutls_certificate_allocate_credentials(&s.cred);
  if (rv == 0) {
    rv = gnutls_certificate_set_x509_key_file(s.cred, s.options.cert_file.c_str(),
                                              s.options.key_file.c_str(), GNUTLS_X509_FMT_PEM);
  }
  // Loading the files may return a positive number on success, so only a negative value is an
  // error.
  if (rv < 0) {
    return std::unexpected(std::string("cannot load the QUIC certificate or key: ") +
                           gnutls_strerror(rv));
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(s.options.host, ec);
  if (ec) return std::unexpected("invalid host " + s.options.host + ": " + ec.message());
  const udp::endpoint ep(address, s.options.port);
  s.socket.open(ep.protocol(), ec);
  if (!ec) s.socket.bind(ep, ec);
  if (ec) {
    return std::unexpected("cannot bind QUIC port " + std::to_string(s.options.port) + ": " +
                           ec.message());
  }
  // Read back from the socket, because for port 0 the system picks one.
  const auto port = s.socket.local_endpoint().port();
  asio::co_spawn(s.io, s.receive_loop(), asio::detached);
  return port;
}

void QuicEndpoint::stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  // A copy, since close_app() ends in remove(), which erases from the table being walked. The
  // socket is closed last so that the close packets can still go out.
  auto conns = s.conns;
  for (auto& [peer, conn] : conns) conn->close_app(0, "server stopping");
  boost::system::error_code ec;
  s.socket.close(ec);
}

void QuicEndpoint::set_auth_reply(std::optional<std::string> bytes) {
  impl_->auth_reply = std::move(bytes);
}

std::size_t QuicEndpoint::send_stream(const std::string& bytes, QuicStreamEnd end) {
  std::size_t n = 0;
  // Walks a copy: a stream that cannot be sent closes its connection, which erases it from conns.
  for (auto& [peer, conn] : std::map(impl_->conns)) {
    if (!conn->joined()) continue;
    conn->push_stream(bytes, end);
    ++n;
  }
  return n;
}

std::size_t QuicEndpoint::release_held_streams() {
  std::size_t n = 0;
  for (auto& [peer, conn] : std::map(impl_->conns)) {
    if (!conn->joined()) continue;
    conn->release_held();
    ++n;
  }
  return n;
}

std::optional<QuicStreamCredit> QuicEndpoint::stream_credit() const {
  for (const auto& [peer, conn] : impl_->conns) {
    if (conn->joined()) return conn->stream_credit();
  }
  return std::nullopt;
}

bool QuicEndpoint::flow_blocked() const {
  for (const auto& [peer, conn] : impl_->conns) {
    if (conn->joined() && conn->flow_blocked()) return true;
  }
  return false;
}

}  // namespace kestrune::sim
