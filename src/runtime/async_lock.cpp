/*
 * Implements the mutex as a one-place channel and the read-write lock as counters plus a queue of
 * waiters. A std::mutex guards the counters and the queue for short steps only. Each release calls
 * grant_waiters, which updates the state for the new holder before waking it, so a woken coroutine
 * already owns the lock.
 */
#include "kestrune/runtime/async_lock.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::detail {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

MutexCore::MutexCore(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

asio::awaitable<void> MutexCore::lock() {
  co_await channel_.async_send(boost::system::error_code{}, asio::use_awaitable);
}

bool MutexCore::try_lock() {
  return channel_.try_send(boost::system::error_code{});
}

void MutexCore::unlock() {
  channel_.try_receive([](boost::system::error_code) {});
}

// Shared by the queue and the waiting coroutine, so it outlives its removal from the queue.
struct RwLockCore::Waiter {
  Waiter(asio::any_io_executor ex, bool w) : writer(w), signal(std::move(ex), 1) {}
  bool writer;
  bool granted = false;
  Signal signal;
};

asio::awaitable<void> RwLockCore::lock_shared() {
  return acquire(false);
}
asio::awaitable<void> RwLockCore::lock() {
  return acquire(true);
}

asio::awaitable<void> RwLockCore::acquire(bool writer) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // A non-empty queue blocks even readers, so a reader arriving after a waiting writer queues
    // behind it.
    const bool free = queue_.empty() && !writer_ && (!writer || readers_ == 0);
    if (free) {
      if (writer) {
        writer_ = true;
      } else {
        ++readers_;
      }
    } else {
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, writer);
      queue_.push_back(waiter);
    }
  }
  if (!waiter) co_return;
  auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return;
  // Cancelled: give back what may have been granted meanwhile, or leave the queue.
  {
    std::lock_guard lock(mutex_);
    // The grant may have come just before the cancellation; the lock then counts this caller as a
    // holder and must be undone.
    if (waiter->granted) {
      if (writer) {
        writer_ = false;
      } else {
        --readers_;
      }
    } else {
      std::erase(queue_, waiter);
    }
    // If a waiting writer left the front, readers behind it may now enter.
    grant_waiters();
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

void RwLockCore::unlock_shared() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_waiters();
}

void RwLockCore::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_waiters();
}

void RwLockCore::grant_waiters() {
  while (!queue_.empty() && !writer_) {
    auto& next = queue_.front();
    if (next->writer) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    next->granted = true;
    // The channel has room for one signal, so a grant sent before the waiter starts to receive is
    // kept.
    next->signal.try_send(boost::system::error_code{});
    queue_.pop_front();
  }
}

}  // namespace kestrune::detail
