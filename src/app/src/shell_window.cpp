#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "kestrune/app/startup.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;

class ShellWindowControl final : public WindowControl {
 public:
  ShellWindowControl(Shell& shell, UrlOpener opener) : shell_(shell), opener_(std::move(opener)) {}

  asio::awaitable<Outcome> set_always_on_top(bool on) override {
    return on_main([this, on] { return shell_.set_always_on_top(on); });
  }
  asio::awaitable<Outcome> close_window() override {
    return on_main([this] { return shell_.close_window(); });
  }
  asio::awaitable<Outcome> open_devtools() override {
    return on_main([this] { return shell_.open_inspector(); });
  }
  // GIO's launcher belongs to the GTK thread like every other desktop call.
  asio::awaitable<Outcome> open_url(std::string url) override {
    return on_main([this, url = std::move(url)] { return opener_(url); });
  }

 private:
  // Runs `op` on the GTK thread and resumes the caller on its own executor with the outcome.
  // Not a coroutine itself: g++ 12 destroys lambda captures held across a co_await in a
  // co_return twice.
  template <class Op>
  asio::awaitable<Outcome> on_main(Op op) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [this, op = std::move(op)](auto handler) mutable {
          using Handler = std::decay_t<decltype(handler)>;
          auto shared = std::make_shared<Handler>(std::move(handler));
          shell_.post([shared, op = std::move(op)]() mutable {
            Outcome outcome = op();
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, outcome = std::move(outcome)]() mutable {
              std::move (*shared)(std::move(outcome));
            });
          });
        },
        asio::use_awaitable);
  }

  Shell& shell_;
  UrlOpener opener_;
};

}  // namespace

std::shared_ptr<WindowControl> make_shell_window_control(Shell& shell, UrlOpener opener) {
  return std::make_shared<ShellWindowControl>(shell, std::move(opener));
}

}  // namespace kestrune
