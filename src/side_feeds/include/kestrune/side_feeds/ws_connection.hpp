#pragma once
// One client WebSocket connection over ws:// or wss://, for a feed consumer.
//
// Reading and writing may overlap (one read and one write at a time, as the WebSocket stream
// allows); everything must run on one strand. Protocol pings are answered by the stream itself
// with a pong carrying the same payload; `on_ping` is told about each one first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kestrune/runtime/net_limits.hpp"

namespace kestrune {

struct WsConnectResult;

class WsConnection {
 public:
  struct Text {
    std::string text;
  };
  struct Binary {};
  struct Closed {
    std::string frame;  // the close frame in debug form, or "None" when it carried nothing
  };
  struct Ended {};
  struct Failed {
    std::string error;
  };
  using Item = std::variant<Text, Binary, Closed, Ended, Failed>;

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Opens the connection (TCP, TLS for wss:// with SNI and host-name verification against the
  // system roots or SSL_CERT_FILE, then the opening handshake without extra headers). `url` may
  // carry credentials: it is never part of an error text. On success also gives the handshake
  // answer's status, e.g. "101 Switching Protocols". Connect, TLS and upgrade together get
  // `open_limit`; the socket gets TCP keep-alive; messages are limited to kWsMessageLimit.
  static boost::asio::awaitable<std::expected<WsConnectResult, std::string>> connect(
      boost::asio::any_io_executor executor, std::string url,
      std::chrono::milliseconds open_limit = kWsOpenLimit);

  // The next data frame or the end of the connection. After Closed, Ended or Failed the
  // connection is finished.
  boost::asio::awaitable<Item> read();

  // Send results are reported but callers of the feeds ignore them: a broken connection shows
  // up on the reading side.
  boost::asio::awaitable<bool> send_text(std::string_view text);
  // A Close frame without code or reason; completes when the peer answers it, or after a
  // short limit, or when the connection fails.
  boost::asio::awaitable<bool> close();

  void on_ping(std::function<void()> callback);

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct WsConnectResult {
  std::shared_ptr<WsConnection> connection;
  std::string status;
};

}  // namespace kestrune
