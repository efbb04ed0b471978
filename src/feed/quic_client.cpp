// One QUIC connection to the alert service over ngtcp2 and GnuTLS: the handshake, packet I/O,
// timers, stream credit and the messages read from the server's streams. One file: ngtcp2's
// callbacks all work on the one connection state kept here, and splitting them would only move
// that state into a header of its own.
#include "quic_client.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "kestrune/quic/ngtcp2_common.hpp"

namespace kestrune::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Result = std::expected<void, std::string>;

namespace {

constexpr std::uint64_t kIdleTimeout = 30ull * NGTCP2_SECONDS;
constexpr std::size_t kMaxPacket = 1500;
// Server streams are handled one at a time in order, and the room they use comes back as the
// consumer takes them, so what waits behind a stalled stream is bounded: at most kMaxStreams
// streams (their credit comes back once taken) of at most kStreamWindow bytes each (a typical
// message fits; the stream whose turn it is gets room for its whole message). The connection's
// window leaves room for the largest message beside all of those, so the stream whose turn it
// is can always finish.
constexpr std::uint64_t kMaxStreams = 1000;
constexpr std::uint64_t kStreamWindow = 4 * 1024;
constexpr std::uint64_t kConnectionWindow = 8 * 1024 * 1024;
static_assert(kMaxStreams * kStreamWindow + kMaxMessage + 4 <= kConnectionWindow);

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

std::string gnutls_text(int rv) {
  return gnutls_strerror(rv);
}

using Roots = std::shared_ptr<gnutls_certificate_credentials_st>;

// The trusted roots: the system's (or SSL_CERT_FILE / SSL_CERT_DIR, like the other transports).
// Loading a whole store takes tens of milliseconds, which made most of a QUIC connection's set-up
// on loopback; it is done once and shared by the connections while those settings stay the same.
std::expected<Roots, std::string> trusted_roots() {
  static std::mutex mutex;
  static std::string loaded_for;
  static Roots loaded;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const bool own = (file && *file) || (dir && *dir);
  std::string key = own ? std::string(file ? file : "") + '\n' + (dir ? dir : "") : "system";
  std::lock_guard lock(mutex);
  if (loaded && key == loaded_for) return loaded;
  gnutls_certificate_credentials_t raw = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&raw);
  if (rv < 0) return std::unexpected("cannot load trusted certificates: " + gnutls_text(rv));
  Roots roots(raw, gnutls_certificate_free_credentials);
  if (own) {
    if (file && *file) rv = gnutls_certificate_set_x509_trust_file(raw, file, GNUTLS_X509_FMT_PEM);
    if (rv >= 0 && dir && *dir)
      rv = gnutls_certificate_set_x509_trust_dir(raw, dir, GNUTLS_X509_FMT_PEM);
  } else {
    rv = gnutls_certificate_set_x509_system_trust(raw);
  }
  if (rv < 0) return std::unexpected("cannot load trusted certificates: " + gnutls_text(rv));
  loaded = roots;
  loaded_for = std::move(key);
  return roots;
}

// One local socket and the path from it to the server. Kept (closed once left behind) for the
// connection's life, so the path the library copies stays valid.
struct PathSocket {
  PathSocket(asio::any_io_executor ex) : socket(ex) {}
  udp::socket socket;
  sockaddr_storage local_addr{};
  ngtcp2_path path{};

  bool is(const ngtcp2_addr& local) const {
    return local.addrlen == path.local.addrlen &&
           std::memcmp(local.addr, &local_addr, local.addrlen) == 0;
  }
};

// "address:port" of a local socket address, for the log.
std::string describe(const sockaddr_storage& addr) {
  udp::endpoint ep;
  const std::size_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(ep.data(), &addr, len);
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// A socket bound to `local` (any address when unspecified, a port of the system's choosing),
// connected to the server so only its datagrams reach it.
std::expected<std::unique_ptr<PathSocket>, std::string> open_path(asio::any_io_executor ex,
                                                                  const udp::endpoint& remote,
                                                                  sockaddr_storage& remote_addr,
                                                                  const asio::ip::address* local) {
  auto p = std::make_unique<PathSocket>(ex);
  boost::system::error_code ec;
  p->socket.open(remote.protocol(), ec);
  if (!ec) {
    p->socket.bind(local ? udp::endpoint(*local, 0) : udp::endpoint(remote.protocol(), 0), ec);
  }
  if (!ec) p->socket.connect(remote, ec);
  if (!ec) p->socket.non_blocking(true, ec);
  if (ec) return std::unexpected("cannot open UDP socket: " + ec.message());
  const auto bound = p->socket.local_endpoint(ec);
  if (ec) return std::unexpected("cannot open UDP socket: " + ec.message());
  std::memcpy(&p->local_addr, bound.data(), bound.size());
  p->path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&p->local_addr),
                   static_cast<ngtcp2_socklen>(bound.size())};
  p->path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr),
                    static_cast<ngtcp2_socklen>(remote.size())};
  return p;
}

}  // namespace

struct Client::Impl {
  Impl(asio::any_io_executor ex) : ex(ex), timer(ex) {}
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  // The socket of the path in use: the newest one still open.
  udp::socket& socket() {
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if ((*it)->socket.is_open()) return (*it)->socket;
    }
    return paths.back()->socket;
  }
  PathSocket* path_of(const ngtcp2_addr& local) {
    for (auto& p : paths) {
      if (p->is(local)) return p.get();
    }
    return nullptr;
  }

  asio::any_io_executor ex;
  // Every path the connection has used, the one in use last; after a move to a new network the
  // old socket is read until the new path is validated, then closed.
  std::vector<std::unique_ptr<PathSocket>> paths;
  asio::steady_timer timer;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  Roots cred;  // outlives the session, which points to it
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_storage remote_addr{};
  std::optional<MoveOutcome> moved;
  // A path to move back to, once the one moved to failed its validation (the library stays on
  // a failed path: an immediate move has nothing to fall back to).
  PathSocket* go_back_to = nullptr;
  std::array<std::uint8_t, 65536> rx{};
  // Control stream: bytes stay put until acknowledged (ngtcp2 keeps pointers to them).
  std::int64_t control_id = -1;
  std::deque<std::string> control_chunks;
  std::uint64_t control_base = 0;  // stream offset of control_chunks.front()
  std::uint64_t control_sent = 0;
  std::uint64_t control_end = 0;
  std::string verify_problem;
};

// The C callbacks: trampolines into the client.
struct Callbacks {
  static Client& self(void* user_data) { return *static_cast<Client*>(user_data); }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    self(user_data).handshake_completed_ = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    if (!ngtcp2_is_bidi_stream(id)) self(user_data).streams_.open(id);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len,
                              void* user_data, void*) {
    Client& c = self(user_data);
    const std::string_view bytes(reinterpret_cast<const char*>(data), len);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (id == c.impl_->control_id) {
      // The answer reader takes what it needs at once; room for more follows right away.
      if (c.answer_.feed(bytes) == AnswerReader::State::need_more && fin) c.control_ended_ = true;
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    } else {
      // A server stream's window holds one largest message and is never extended; the
      // connection's room comes back as the consumer takes the bytes (give_back_consumed).
      c.streams_.data(id, bytes, fin);
    }
    return 0;
  }

  // A server stream is over at its FIN with every byte, at a reset, or at the reset that answers
  // our stop-reading request. The library reports the close, but not for a stream reset before
  // any of its data arrived (1.11 keeps that one open), so the reset counts too; the stream set
  // counts each stream once, and its room comes back once the consumer has taken it
  // (Client::next_stream).
  static void stream_over(Client& c, std::int64_t id) { c.streams_.end(id); }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void*) {
    Client& c = self(user_data);
    if (id == c.impl_->control_id) {
      if (c.answer_.state() == AnswerReader::State::need_more) c.control_ended_ = true;
    } else if (!ngtcp2_is_bidi_stream(id)) {
      stream_over(c, id);
    }
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                          void* user_data, void*) {
    Client& c = self(user_data);
    if (id == c.impl_->control_id) {
      if (c.answer_.state() == AnswerReader::State::need_more) c.control_ended_ = true;
    } else if (!ngtcp2_is_bidi_stream(id)) {
      stream_over(c, id);
    }
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                   void* user_data, void*) {
    auto& impl = *self(user_data).impl_;
    if (id != impl.control_id) return 0;
    const std::uint64_t acked_to = offset + len;
    while (!impl.control_chunks.empty() &&
           impl.control_base + impl.control_chunks.front().size() <= acked_to) {
      impl.control_base += impl.control_chunks.front().size();
      impl.control_chunks.pop_front();
    }
    return 0;
  }

  // The outcome of validating a path we moved to: on success the sockets of the paths left
  // behind are closed. On failure the path's socket is closed and the connection goes back to
  // the newest path still open (step() moves it), which is then validated in turn.
  static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                             const ngtcp2_path*, ngtcp2_path_validation_result res,
                             void* user_data) {
    auto& impl = *self(user_data).impl_;
    PathSocket* tried = impl.path_of(path->local);
    if (!tried) return 0;
    const bool ok = res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS;
    boost::system::error_code ec;
    PathSocket* back = nullptr;
    if (ok) {
      for (auto& p : impl.paths) {
        if (p.get() != tried && p->socket.is_open()) p->socket.close(ec);
      }
    } else {
      tried->socket.close(ec);
      auto open = std::find_if(impl.paths.rbegin(), impl.paths.rend(),
                               [](const auto& p) { return p->socket.is_open(); });
      if (open != impl.paths.rend()) {
        back = open->get();
        // The path in use is the last one.
        auto it = std::prev(open.base());
        std::rotate(it, it + 1, impl.paths.end());
      }
    }
    impl.go_back_to = back;
    impl.moved = MoveOutcome{ok, describe(tried->local_addr), back != nullptr};
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Client*>(ref->user_data)->impl_->conn;
  }
};

Client::Client(asio::any_io_executor ex, const udp::endpoint& remote)
    : impl_(std::make_unique<Impl>(ex)), remote_(remote) {}

// Whatever ended the connection, the server hears of it now rather than at its idle timeout.
Client::~Client() {
  if (impl_->conn) close(0, {});
}

std::expected<std::unique_ptr<Client>, std::string> Client::create(asio::any_io_executor ex,
                                                                   const udp::endpoint& remote,
                                                                   const std::string& server_name,
                                                                   bool name_is_ip) {
  std::unique_ptr<Client> c(new Client(ex, remote));
  Impl& s = *c->impl_;
  std::memcpy(&s.remote_addr, remote.data(), remote.size());
  auto first = open_path(ex, remote, s.remote_addr, nullptr);
  if (!first) return std::unexpected(first.error());
  s.paths.push_back(std::move(*first));

  auto roots = trusted_roots();
  if (!roots) return std::unexpected(roots.error());
  s.cred = std::move(*roots);

  int rv = gnutls_init(&s.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv == 0) rv = gnutls_priority_set_direct(s.session, kTlsPriority, nullptr);
  if (rv == 0) rv = ngtcp2_crypto_gnutls_configure_client_session(s.session);
  if (rv == 0) rv = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.cred.get());
  if (rv == 0) {
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    rv = gnutls_alpn_set_protocols(s.session, &alpn, 1, 0);
  }
  if (rv == 0 && !name_is_ip) {
    rv = gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  if (rv != 0) return std::unexpected("cannot set up TLS: " + gnutls_text(rv));
  // Chain against the roots and the certificate's names against the server name (an IP
  // literal is matched against the certificate's IP addresses).
  gnutls_session_set_verify_cert(s.session, server_name.c_str(), 0);
  s.conn_ref = {Callbacks::get_conn, c.get()};
  gnutls_session_set_ptr(s.session, &s.conn_ref);

  ngtcp2_callbacks cb{};
  set_common_callbacks(cb);
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.acked_stream_data_offset = Callbacks::acked;
  cb.path_validation = Callbacks::path_validation;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // The library widens a window that fills within a few round trips; these stay the bounds.
  settings.max_window = kConnectionWindow;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Room for one largest message (and its length) per stream; many streams in flight.
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_uni = kMaxStreams;
  params.initial_max_streams_bidi = 0;
  params.max_idle_timeout = kIdleTimeout;
  // Spare connection ids from the server, so a move to a new network finds one unused.
  params.active_connection_id_limit = 4;

  ngtcp2_cid dcid, scid;
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = 8;
  fill_random(scid.data, scid.datalen);
  rv = ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &s.paths.back()->path, NGTCP2_PROTO_VER_V1,
                              &cb, &settings, &params, nullptr, c.get());
  if (rv != 0)
    return std::unexpected(std::string("cannot create QUIC connection: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(s.conn, s.session);
  return c;
}

void Client::send_packet(const std::uint8_t* data, std::size_t size, const ngtcp2_path* path) {
  boost::system::error_code ec;
  PathSocket* p = path ? impl_->path_of(path->local) : nullptr;
  udp::socket& socket = p ? p->socket : impl_->socket();
  if (!socket.is_open()) return;
  socket.send(asio::buffer(data, size), 0, ec);
  // A lost datagram is QUIC's business: it resends. Nothing else to do on a failure here.
}

void Client::arm_timer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(impl_->conn);
  if (expiry == UINT64_MAX) {
    impl_->timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    impl_->timer.expires_at(
        asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::nanoseconds(expiry))));
  }
}

Result Client::fail_with(int liberr) {
  Impl& s = *impl_;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    const ngtcp2_ccerr& err = *ngtcp2_conn_get_ccerr(s.conn);
    std::string text = "connection closed by server (code " + std::to_string(err.error_code);
    if (err.reasonlen > 0) {
      text += ", reason \"" +
              std::string(reinterpret_cast<const char*>(err.reason), err.reasonlen) + "\"";
    }
    return std::unexpected(text + ")");
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) return std::unexpected(std::string("idle timeout"));
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
    const unsigned status = gnutls_session_get_verify_cert_status(s.session);
    if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text = "certificate verification failed: " +
               std::string(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
    }
    if (text.empty()) {
      text = "TLS handshake failed";
      if (const std::uint8_t alert = ngtcp2_conn_get_tls_alert(s.conn); alert != 0) {
        text += ": " +
                std::string(gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
      }
    }
  } else {
    text = ngtcp2_strerror(liberr);
  }
  // Tell the server, so it does not wait for the idle timeout.
  ngtcp2_ccerr err;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&err, ngtcp2_conn_get_tls_alert(s.conn), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&err, liberr, nullptr, 0);
  }
  std::array<std::uint8_t, kMaxPacket> buf;
  const auto n = ngtcp2_conn_write_connection_close(s.conn, nullptr, nullptr, buf.data(),
                                                    buf.size(), &err, now_ts());
  if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n), nullptr);
  return std::unexpected(text);
}

Result Client::handle_datagram(const ngtcp2_path& path, const std::uint8_t* data,
                               std::size_t size) {
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(impl_->conn, &path, &pi, data, size, now_ts());
  if (rv != 0) return fail_with(rv);
  return {};
}

Result Client::flush() {
  Impl& s = *impl_;
  std::array<std::uint8_t, kMaxPacket> buf;
  for (;;) {
    const ngtcp2_tstamp ts = now_ts();
    std::int64_t stream_id = -1;
    ngtcp2_vec vec{};
    std::size_t vec_count = 0;
    if (s.control_id >= 0 && s.control_sent < s.control_end) {
      // The chunk holding the first unsent byte.
      std::uint64_t base = s.control_base;
      for (const auto& chunk : s.control_chunks) {
        if (s.control_sent < base + chunk.size()) {
          const std::size_t at = static_cast<std::size_t>(s.control_sent - base);
          vec.base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + at;
          vec.len = chunk.size() - at;
          vec_count = 1;
          stream_id = s.control_id;
          break;
        }
        base += chunk.size();
      }
    }
    // While a new path is validated the library sends on both: each packet says its path.
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(s.conn, &ps.path, nullptr, buf.data(), buf.size(),
                                             &written, NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id,
                                             vec_count ? &vec : nullptr, vec_count, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The control stream cannot take more now; send the rest without it.
        const auto m =
            ngtcp2_conn_writev_stream(s.conn, &ps.path, nullptr, buf.data(), buf.size(), nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        if (m < 0) return fail_with(static_cast<int>(m));
        if (m == 0) break;
        send_packet(buf.data(), static_cast<std::size_t>(m), &ps.path);
        continue;
      }
      return fail_with(static_cast<int>(n));
    }
    if (written > 0) s.control_sent += static_cast<std::uint64_t>(written);
    if (n == 0) break;
    send_packet(buf.data(), static_cast<std::size_t>(n), &ps.path);
  }
  arm_timer();
  return {};
}

asio::awaitable<Result> Client::step() {
  Impl& s = *impl_;
  auto got = co_await (
      s.socket().async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
      s.timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  (void)got;
  // Every datagram waiting now on every open socket (a path left behind may still bring some),
  // then one round of sending. (No co_return inside the loop: g++ 12 miscompiles that form when
  // the coroutine is started inside `||`.)
  Result result;
  for (std::size_t i = 0; i < s.paths.size() && result; ++i) {
    PathSocket& p = *s.paths[i];
    const bool in_use = i + 1 == s.paths.size();
    bool more = p.socket.is_open();
    while (more && result) {
      boost::system::error_code ec;
      const std::size_t n = p.socket.receive(asio::buffer(s.rx), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        more = false;
      } else if (!in_use && ec) {
        more = false;  // an old network's socket: its errors no longer matter
      } else if (ec == asio::error::connection_refused) {
        // The host answered that nothing listens on that port: no use waiting for a timeout.
        result = std::unexpected(std::string("connection refused (nothing listens on that port)"));
      } else if (ec) {
        result = std::unexpected("UDP receive error: " + ec.message());
      } else {
        result = handle_datagram(p.path, s.rx.data(), n);
      }
    }
  }
  // The expiry is served whenever it is due, also after a read: in a burst the socket is always
  // ready and would win every race against the timer, holding back acknowledgements,
  // retransmissions and flow-control updates until the burst ends.
  if (result) {
    const ngtcp2_tstamp now = now_ts();
    if (ngtcp2_conn_get_expiry(s.conn) <= now) {
      const int rv = ngtcp2_conn_handle_expiry(s.conn, now);
      if (rv != 0) result = fail_with(rv);
    }
  }
  if (PathSocket* back = std::exchange(s.go_back_to, nullptr); back && result) {
    // No spare connection id, say: then there is no path left to try.
    if (ngtcp2_conn_initiate_immediate_migration(s.conn, &back->path, now_ts()) != 0 && s.moved) {
      s.moved->going_back = false;
    }
  }
  if (!result) co_return result;
  co_return flush();
}

Result Client::check_alpn() const {
  gnutls_datum_t chosen{};
  if (gnutls_alpn_get_selected_protocol(impl_->session, &chosen) != 0 ||
      std::string_view(reinterpret_cast<const char*>(chosen.data), chosen.size) != kAlpn) {
    return std::unexpected("the server did not accept the application protocol " +
                           std::string(kAlpn));
  }
  return {};
}

Result Client::open_control(std::string line) {
  Impl& s = *impl_;
  const int rv = ngtcp2_conn_open_bidi_stream(s.conn, &s.control_id, nullptr);
  if (rv != 0)
    return std::unexpected(std::string("cannot open control stream: ") + ngtcp2_strerror(rv));
  write_control(line);
  return {};
}

void Client::write_control(std::string_view bytes) {
  Impl& s = *impl_;
  s.control_chunks.emplace_back(bytes);
  s.control_end += bytes.size();
}

std::optional<StreamOutcome> Client::next_stream() {
  auto out = streams_.next();
  ngtcp2_conn* conn = impl_->conn;
  if (const std::uint64_t bytes = streams_.take_consumed(); bytes > 0) {
    ngtcp2_conn_extend_max_offset(conn, bytes);
  }
  if (const std::size_t streams = streams_.take_done(); streams > 0) {
    ngtcp2_conn_extend_max_streams_uni(conn, streams);
  }
  if (auto room = streams_.take_head_room(kStreamWindow)) {
    ngtcp2_conn_extend_max_stream_offset(conn, room->first, room->second);
  }
  return out;
}

void Client::stop_reading(std::int64_t stream_id) {
  ngtcp2_conn_shutdown_stream_read(impl_->conn, 0, stream_id, 0);
}

void Client::close(std::uint64_t code, std::string_view reason) {
  Impl& s = *impl_;
  if (ngtcp2_conn_in_closing_period(s.conn) || ngtcp2_conn_in_draining_period(s.conn)) return;
  ngtcp2_ccerr err;
  ngtcp2_ccerr_set_application_error(
      &err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::array<std::uint8_t, kMaxPacket> buf;
  const auto n = ngtcp2_conn_write_connection_close(s.conn, nullptr, nullptr, buf.data(),
                                                    buf.size(), &err, now_ts());
  if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n), nullptr);
}

Result Client::move_to_new_path(std::optional<asio::ip::address> local) {
  Impl& s = *impl_;
  auto next = open_path(s.ex, remote_, s.remote_addr, local ? &*local : nullptr);
  if (!next) return std::unexpected(next.error());
  // Immediate: the old network may already be gone, so everything goes out on the new path at
  // once while the library validates it.
  const int rv = ngtcp2_conn_initiate_immediate_migration(s.conn, &(*next)->path, now_ts());
  if (rv != 0) {
    return std::unexpected(std::string("cannot move the connection: ") + ngtcp2_strerror(rv));
  }
  s.paths.push_back(std::move(*next));
  return flush();
}

std::optional<MoveOutcome> Client::take_move_outcome() {
  return std::exchange(impl_->moved, std::nullopt);
}

std::string Client::local_address() const {
  return describe(impl_->paths.back()->local_addr);
}

}  // namespace kestrune::quic
