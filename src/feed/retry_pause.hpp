#pragma once
// The pause between a failed attempt and the next one, cut short by shutdown.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "kestrune/runtime/watch.hpp"

namespace kestrune {

// True when the pause has passed, or the shutdown flag changed but is still down (try again at
// once); false when the flag is raised or its owner is gone.
inline boost::asio::awaitable<bool> pause_before_retry(WatchReceiver<bool>& shutdown,
                                                       std::chrono::milliseconds pause) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  auto waiting = timer.async_wait(boost::asio::use_awaitable) || shutdown.changed();
  auto woke = co_await std::move(waiting);
  co_return woke.index() == 0 || (std::get<1>(woke) && !shutdown.get());
}

}  // namespace kestrune
