/*
 * Keeps at most one pending wake-up in a one-slot channel, so signals sent before a wait merge.
 */
#include "kestrune/runtime/notify.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace kestrune {

Notify::Notify(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

bool Notify::notify() {
  // False means a wake-up is already stored.
  return channel_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> Notify::notified() {
  co_await channel_.async_receive(boost::asio::use_awaitable);
}

bool Notify::try_take() {
  return channel_.try_receive([](boost::system::error_code) {});
}

}  // namespace kestrune
