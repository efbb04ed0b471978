#pragma once

// Asynchronous locks for shared state: waiting for a lock suspends the coroutine instead of
// blocking a runtime thread. AsyncMutex<T> and AsyncRwLock<T> hold the value they guard; the
// guards give access and release on destruction. Waiters are served first come, first served;
// a cancelled wait leaves the lock as it was.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune {

namespace detail {

// Exclusive lock: a token in a one-place channel. Locking puts the token in (waiting while it is
// there); unlocking takes it out, which lets the first waiting locker's token in.
class MutexCore {
 public:
  explicit MutexCore(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Many readers or one writer; a waiting writer holds back later readers.
class RwLockCore {
 public:
  boost::asio::awaitable<void> lock_shared();
  boost::asio::awaitable<void> lock();
  void unlock_shared();
  void unlock();

 private:
  struct Waiter;
  boost::asio::awaitable<void> acquire(bool writer);
  void grant_waiters();  // caller holds mutex_

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->core_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor ex, T value = T{})
      : core_(std::move(ex)), value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::MutexCore core_;
  T value_;
};

template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_) owner_->core_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_) owner_->core_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  explicit AsyncRwLock(T value = T{}) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await core_.lock();
    co_return WriteGuard(this);
  }

 private:
  detail::RwLockCore core_;
  T value_;
};

}  // namespace kestrune
