#pragma once

// Wake-up notifier that stores at most one wake-up: notify() wakes one waiter, or, when nobody
// waits, is kept and wakes the next waiter at once. Any number of notify() calls before the next
// wait count as one. Thread-safe; waiting is cancellable.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace kestrune {

class Notify {
 public:
  explicit Notify(boost::asio::any_io_executor executor);

  // Returns false when a wake-up was already stored (this one merged into it).
  bool notify();
  // Waits for a wake-up and consumes it. Throws operation_aborted when cancelled.
  boost::asio::awaitable<void> notified();
  // Consumes a stored wake-up without waiting; returns whether there was one.
  bool try_take();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace kestrune
