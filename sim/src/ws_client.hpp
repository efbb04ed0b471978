/*
 * Items pushed by the server wait in a queue until the writer coroutine sends them in order, while
 * the reader coroutine turns incoming messages into journal entries. Both sleep on timers that are
 * set to the far future and cancelled when there is something to do. The two share closed_: once
 * it is set, pushes are ignored and both loops end at their next check. Nothing here is locked, so
 * the methods must be called on the I/O thread.
 */
#pragma once

#include "server_impl.hpp"

namespace kestrune::sim {

// One WebSocket client: a reader (records what the client sends) and one writer that drains the
// client's queue, so no two writes are ever in flight on the stream.
template <typename Stream>
class WsClient : public Subscriber, public std::enable_shared_from_this<WsClient<Stream>> {
 public:
  // The timers take their executor from the member ws_, since the parameter has been moved from by
  // then. This relies on ws_ being declared before them.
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
    // Ends the writer's sleep. If the writer is busy with a write instead, the cancel has no
    // effect and the item is found on its next round.
    wake_.cancel();
  }
  // A read already under way is not interrupted; the reader sees the flag once that read completes
  // and drops its message.
  void stop_reading() override { reading_stopped_ = true; }
  std::size_t queued() const override { return queue_.size(); }

  void close_now() {
    // Set before the timers are cancelled, so a coroutine they wake finds the client closed and
    // leaves its loop. The shutdown error is ignored because the peer may already be gone.
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    wake_.cancel();
    read_gate_.cancel();
  }

  websocket::stream<Stream>& ws() { return ws_; }

  awaitable<void> writer() {
    // Keeps the client alive while the coroutine is suspended, even if other owners release it.
    auto self = this->shared_from_this();
    while (!closed_) {
      if (queue_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kUse);
        continue;
      }
      // The item is moved out before the write, so its shared data outlives the co_await while
      // push adds to the queue.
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
          // Control frames carry at most 125 bytes, so a longer payload is cut to fit the
          // fixed-size ping_data.
          const auto part = p.substr(0, payload.max_size());
          payload.assign(part.data(), part.size());
          std::tie(ec) = co_await ws_.async_ping(payload, kUse);
          break;
        }
        case Outgoing::Kind::close: {
          websocket::close_reason cr;
          // With no code, `cr` stays empty and so does the Close body. A reason is cut to 123
          // bytes, what remains of 125 after the code.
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
      // When closed_ is already set, the error is the expected result of closing and needs no log
      // line or second close.
      if (ec && !closed_) {
        sim_log()->debug("{} client {}: write failed: {}", feed_name(feed_), id_, ec.message());
        close_now();
      }
      // Signals from three waiting items down, so whoever waits on the drain timer can refill
      // before the queue is empty.
      if (queue_.size() < 4) impl_.notify_drained();
    }
    // A closed client counts as drained; otherwise a sender pacing itself on the longest queue
    // could wait for one that nobody empties.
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
      // Worked out before the payload is moved into the journal. The frame is recorded before the
      // pong is counted, so a test woken by the count finds the frame there.
      const bool app_pong = text && payload == kTextPong;
      record(text ? ClientFrame::Kind::text : ClientFrame::Kind::binary, std::move(payload), {});
      if (app_pong) impl_.journal.change([&] { ++impl_.journal.app_pongs[index(feed_)]; });
    }
  }

  void record(ClientFrame::Kind kind, std::string payload, std::optional<std::uint16_t> code) {
    // Frame and pong count change under one lock, so no reader sees one without the other.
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

}  // namespace kestrune::sim
