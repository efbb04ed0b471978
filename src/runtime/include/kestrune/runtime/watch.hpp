#pragma once

// Latest-value signal: one value that senders replace and any number of receivers read. A
// receiver waiting in changed() is woken by every send made after the value it last saw; when
// several sends happen before it looks, it sees the latest value. When the last sender is
// released, waiting receivers are woken and changed() reports false.
//
// changed() marks the value seen when it returns. When racing it against other awaitables, read
// the value (get()) at the top of each round: a changed() that completes but loses the race
// has already marked its value seen.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kestrune/runtime/notify.hpp"

namespace kestrune {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<Notify>> waiters;

  // Caller holds mutex.
  void wake_all() {
    std::erase_if(waiters, [](const std::weak_ptr<Notify>& w) {
      auto n = w.lock();
      if (!n) return true;
      n->notify();
      return false;
    });
  }
};

template <class T>
struct WatchSenderToken {
  std::shared_ptr<WatchState<T>> state;
  explicit WatchSenderToken(std::shared_ptr<WatchState<T>> s) : state(std::move(s)) {}
  ~WatchSenderToken() {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->wake_all();
  }
  WatchSenderToken(const WatchSenderToken&) = delete;
  WatchSenderToken& operator=(const WatchSenderToken&) = delete;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    state_ = other.state_;
    seen_ = other.seen_;
    notify_.reset();
    return *this;
  }
  WatchReceiver(WatchReceiver&&) = default;
  WatchReceiver& operator=(WatchReceiver&&) = default;

  // The current value (a copy).
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Whether every sender is gone (the value can no longer change).
  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // `notify` is woken by every later send and when the last sender goes, for a task that waits
  // on several sources with one notifier. The caller keeps it alive; it stays registered until
  // it is released.
  void wake_on_change(const std::shared_ptr<Notify>& notify) const {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(notify);
  }

  // Whether a value newer than the last one seen is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a value newer than the last one seen and marks it seen: true. False when every
  // sender is gone and no unseen value is left. Cancellable. One waiter per receiver object.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      if (auto done = check()) co_return *done;
      if (!notify_) {
        notify_ = std::make_shared<Notify>(co_await boost::asio::this_coro::executor);
        std::lock_guard lock(state_->mutex);
        state_->waiters.push_back(notify_);
        continue;  // look again now that sends will wake us
      }
      co_await notify_->notified();
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  std::optional<bool> check() {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->closed) return false;
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<Notify> notify_;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(T initial)
      : token_(std::make_shared<detail::WatchSenderToken<T>>(
            std::make_shared<detail::WatchState<T>>(std::move(initial)))) {}

  // Replaces the value and wakes every waiting receiver.
  void send(T value) const {
    auto& s = *token_->state;
    std::lock_guard lock(s.mutex);
    s.value = std::move(value);
    ++s.version;
    s.wake_all();
  }

  T get() const {
    std::lock_guard lock(token_->state->mutex);
    return token_->state->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(token_->state->mutex);
    return WatchReceiver<T>(token_->state, token_->state->version);
  }

  explicit operator bool() const { return token_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchSenderToken<T>> token_;
};

// A latest-value signal with its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// Completes once the flag is true or its sender is gone (a shutdown signal). Meant to be raced
// against other work with `||`. The receiver is taken by reference and the loop ends by its
// condition: g++ 12 miscompiles the by-value / co_return-in-loop forms of this coroutine.
inline boost::asio::awaitable<void> until_raised(WatchReceiver<bool>& flag) {
  bool sender_alive = !flag.sender_gone();
  while (sender_alive && !flag.get()) sender_alive = co_await flag.changed();
}

}  // namespace kestrune
