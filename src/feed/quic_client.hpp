#pragma once

// One client QUIC connection (ngtcp2 + GnuTLS) on one connected UDP socket, with the expiry
// timer re-armed after every read and write. Driven from one coroutine: step() waits for the
// next datagrams or expiry and sends whatever is due. The protocol state it feeds (the answer
// line, the server's streams) is read by the caller between steps.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune/feed/quic_protocol.hpp"

struct ngtcp2_path;

namespace kestrune::quic {

// How validating the path of a move to a new network ended.
struct MoveOutcome {
  bool validated = false;
  std::string local;  // the tried path's local address and port
  // Not validated, and the connection is on its way back to the path it left, whose outcome
  // follows; false with `validated` false: no path is left to try.
  bool going_back = false;
};

class Client {
 public:
  // Binds the local socket and starts the handshake (nothing is sent until the first flush).
  // `server_name` is checked against the certificate; names (not IP literals) also go out as SNI.
  static std::expected<std::unique_ptr<Client>, std::string> create(
      boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& remote,
      const std::string& server_name, bool name_is_ip);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits for datagrams or the expiry, handles them, then sends. An error ends the connection.
  boost::asio::awaitable<std::expected<void, std::string>> step();
  // Sends every packet that is due now.
  std::expected<void, std::string> flush();

  bool handshake_completed() const { return handshake_completed_; }
  // The server chose our application protocol (TLS lets a server answer without one).
  std::expected<void, std::string> check_alpn() const;
  // Opens the control stream and queues `line` on it.
  std::expected<void, std::string> open_control(std::string line);
  // Queues bytes on the control stream (sent by the next flush).
  void write_control(std::string_view bytes);
  // The server's answer on the control stream; `control_ended` when it ended before a full line.
  AnswerReader& answer() { return answer_; }
  bool control_ended() const { return control_ended_; }
  // The oldest server stream's outcome once it is settled; the connection's flow-control room
  // taken by what the consumer is done with is given back (sent by the next flush).
  std::optional<StreamOutcome> next_stream();
  // Tells the server to stop sending on a stream whose rest is of no interest.
  void stop_reading(std::int64_t stream_id);

  // Moves the connection to a new local socket (bound to `local`, or to whatever address the
  // system's routes choose) without a new handshake; the server validates the new path and
  // follows it. The outcome comes later (take_move_outcome).
  std::expected<void, std::string> move_to_new_path(std::optional<boost::asio::ip::address> local);
  std::optional<MoveOutcome> take_move_outcome();
  // "address:port" of the socket in use.
  std::string local_address() const;

  // Closes with an application error code and reason; best effort.
  void close(std::uint64_t code, std::string_view reason);
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }

  struct Impl;

 private:
  Client(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& remote);
  std::expected<void, std::string> handle_datagram(const ngtcp2_path& path,
                                                   const std::uint8_t* data, std::size_t size);
  std::expected<void, std::string> fail_with(int liberr);
  // On the socket of `path` (none: the one in use).
  void send_packet(const std::uint8_t* data, std::size_t size, const ngtcp2_path* path);
  void arm_timer();

  std::unique_ptr<Impl> impl_;
  boost::asio::ip::udp::endpoint remote_;
  bool handshake_completed_ = false;
  bool control_ended_ = false;
  AnswerReader answer_;
  StreamSet streams_;

  friend struct Callbacks;
};

}  // namespace kestrune::quic
