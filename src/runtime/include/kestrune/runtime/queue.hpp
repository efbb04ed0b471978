#pragma once

// Bounded multi-producer queue whose senders wait while it is full (capacity 1 gives the
// single-slot queue). Built on asio's concurrent_channel.
//
// Ending: when the last sender is released, the receiver still gets the items already queued and
// then sees the end (std::nullopt). When the receiver is released (or close() is called), the
// queue closes: queued items are discarded, and pending and later sends fail (return false)
// instead of waiting forever.
//
// Two ways to receive:
//  - receive(): waits for and takes the next item (use it when it is the only thing awaited);
//  - try_receive() + ready(): ready() waits without taking anything, so it may lose a race
//    against other awaitables (`||`) without losing an item. Loop: try_receive, else await
//    ready() together with the other sources.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "kestrune/runtime/notify.hpp"

namespace kestrune {

inline constexpr std::size_t kSingleSlot = 1;

namespace detail {

template <class T>
struct QueueCore {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  QueueCore(boost::asio::any_io_executor ex, std::size_t capacity)
      : channel(ex, capacity), ready(ex) {}

  // Every operation is started under this mutex, so that close() can never leave a send
  // waiting on a closed channel. Completions are always posted, never run inline.
  std::mutex mutex;
  bool closed = false;
  bool senders_gone = false;
  Channel channel;
  Notify ready;
  // Further notifiers woken with `ready`, so that one task can wait on several sources at once.
  std::shared_ptr<Notify> also;

  void wake() {
    ready.notify();
    std::shared_ptr<Notify> other;
    {
      std::lock_guard lock(mutex);
      other = also;
    }
    if (other) other->notify();
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      channel.cancel();  // releases waiting senders (and receivers)
      channel.close();
    }
    wake();
  }

  void release_senders() {
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
    }
    wake();
  }
};

// Ends the queue when the last holder of this end lets go.
template <class T>
struct QueueEnd {
  std::shared_ptr<QueueCore<T>> core;
  bool sender;
  QueueEnd(std::shared_ptr<QueueCore<T>> c, bool is_sender)
      : core(std::move(c)), sender(is_sender) {}
  ~QueueEnd() {
    if (sender) {
      core->release_senders();
    } else {
      core->close();
    }
  }
  QueueEnd(const QueueEnd&) = delete;
  QueueEnd& operator=(const QueueEnd&) = delete;
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;

  // Waits for room; true once the item is in the queue, false when the queue is closed.
  // Cancellable: a cancelled send leaves nothing in the queue.
  boost::asio::awaitable<bool> send(T value) const {
    auto core = end_->core;
    // Started under the core's mutex so that close() cannot slip in between the check and the
    // send. (The initiation is a named local: g++ 12 mishandles some temporaries inside
    // co_await expressions.)
    auto initiate = [core](auto handler, T v) {
      std::unique_lock lock(core->mutex);
      if (core->closed) {
        lock.unlock();
        auto ex = boost::asio::get_associated_executor(handler, core->channel.get_executor());
        boost::asio::post(ex, [h = std::move(handler)]() mutable {
          std::move(h)(boost::system::error_code(boost::asio::experimental::error::channel_closed));
        });
        return;
      }
      core->channel.async_send(boost::system::error_code{}, std::move(v), std::move(handler));
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::tuple<boost::system::error_code> result =
        co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            std::move(initiate), token, std::move(value));
    const boost::system::error_code ec = std::get<0>(result);
    if (!ec) core->wake();
    co_return !ec;
  }

  // Puts the item in without waiting; false when full or closed.
  bool try_send(T value) const { return try_send_keep(value); }

  // As try_send, but the item is moved out only when it went in: on false it is still there for
  // a waiting send(). The common case of a queue with room costs no suspension.
  bool try_send_keep(T& value) const {
    auto& core = end_->core;
    bool sent;
    {
      std::lock_guard lock(core->mutex);
      sent = !core->closed && core->channel.try_send(boost::system::error_code{}, std::move(value));
    }
    if (sent) core->wake();
    return sent;
  }

  bool is_closed() const {
    std::lock_guard lock(end_->core->mutex);
    return end_->core->closed;
  }

  explicit operator bool() const { return end_ != nullptr; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(boost::asio::any_io_executor,
                                                                std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueEnd<T>> end) : end_(std::move(end)) {}
  std::shared_ptr<detail::QueueEnd<T>> end_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;

  // Waits for and takes the next item; std::nullopt once the queue has ended.
  boost::asio::awaitable<std::optional<T>> receive() const {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (is_ended()) co_return std::nullopt;
      co_await ready();
    }
  }

  // Takes the next item if one is there. Also moves a waiting sender's item into the queue.
  std::optional<T> try_receive() const {
    auto& core = end_->core;
    std::optional<T> out;
    std::lock_guard lock(core->mutex);
    if (core->closed) return out;
    core->channel.try_receive([&](boost::system::error_code ec, T v) {
      if (!ec) out.emplace(std::move(v));
    });
    return out;
  }

  // Waits until an item may be there or the queue ended; takes nothing.
  boost::asio::awaitable<void> ready() const {
    auto core = end_->core;
    co_await core->ready.notified();
  }

  // True when nothing more will come once try_receive() comes back empty: the queue was closed
  // or every sender is gone.
  bool is_ended() const {
    std::lock_guard lock(end_->core->mutex);
    return end_->core->closed || end_->core->senders_gone;
  }

  // Closes the queue now (as releasing the receiver would).
  void close() const { end_->core->close(); }

  // `notify` is also woken whenever ready() would be (an item, the end), so that a task waiting
  // on several sources can wait on one notifier. One such notifier per queue.
  void wake_also(std::shared_ptr<Notify> notify) const {
    std::lock_guard lock(end_->core->mutex);
    end_->core->also = std::move(notify);
  }

  explicit operator bool() const { return end_ != nullptr; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(boost::asio::any_io_executor,
                                                                std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueEnd<T>> end) : end_(std::move(end)) {}
  std::shared_ptr<detail::QueueEnd<T>> end_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor executor,
                                                       std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(std::move(executor), capacity);
  return {QueueSender<T>(std::make_shared<detail::QueueEnd<T>>(core, true)),
          QueueReceiver<T>(std::make_shared<detail::QueueEnd<T>>(core, false))};
}

}  // namespace kestrune
