#pragma once

// The simulator's QUIC alert endpoint: one UDP socket, many connections. A client opens a
// control stream and sends {"action":"auth","api_key":KEY} on one line; the endpoint answers
// one line and, once the key is accepted, the connection receives the alert feed: each text
// message on a unidirectional stream of its own, as a 4-byte big-endian length and the text.
// A binary item goes out as exactly its bytes on one stream (for malformed streams), a close
// item closes the connection with its code and reason, a drop closes it at once.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hub.hpp"
#include "kestrune/sim/server.hpp"

namespace kestrune::sim {

struct QuicHooks {
  // A connection finished its handshake.
  std::function<void()> handshake;
  // An auth line arrived; `accepted` tells whether the connection now gets the feed.
  std::function<void(const std::string& line, bool accepted)> auth;
  // An accepted connection joins or leaves the alert feed.
  std::function<void(std::shared_ptr<Subscriber>)> joined;
  std::function<void(const std::shared_ptr<Subscriber>&)> left;
  std::function<void()> pong;
  // The client closed the connection with this error code and reason.
  std::function<void(std::uint64_t code, const std::string& reason)> closed_by_client;
  // A connection's queue has room again (the burst waits for it).
  std::function<void()> drained;
};

struct QuicEndpointOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string cert_file;
  std::string key_file;
  std::optional<std::string> require_key;
};

class QuicEndpoint {
 public:
  QuicEndpoint(boost::asio::io_context& io, QuicEndpointOptions options, QuicHooks hooks);
  ~QuicEndpoint();
  // Loads the certificate, binds and starts receiving. Returns the bound port.
  std::expected<std::uint16_t, std::string> start();
  // Closes every connection and the socket. On the I/O thread.
  void stop();
  // Exact bytes to answer every auth line with from now on; none: the usual answer.
  void set_auth_reply(std::optional<std::string> bytes);
  // On the I/O thread, for the connections that get the feed: one stream with exactly these
  // bytes, ended as `end` says. Returns the number of connections.
  std::size_t send_stream(const std::string& bytes, QuicStreamEnd end);
  std::size_t release_held_streams();
  // The room for server streams that the first connection's client gives; none: no client.
  std::optional<QuicStreamCredit> stream_credit() const;
  // Something queued for some connection waits for its client to give room.
  bool flow_blocked() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::sim
