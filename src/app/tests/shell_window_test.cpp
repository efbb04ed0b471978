// Window operations reach GTK and the desktop's opener on the GTK thread only, whatever runtime
// thread the command runs on. Under Xvfb (run_headless.sh).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "kestrune/app/startup.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ShellWindow, OpenerRunsOnTheGtkThread) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Shell shell(ShellConfig{});
  const auto gtk_thread = std::this_thread::get_id();
  std::thread::id opener_thread;
  auto window = make_shell_window_control(shell, [&](const std::string& url) {
    opener_thread = std::this_thread::get_id();
    return url == "https://example.org/x" ? std::expected<void, std::string>{}
                                          : std::unexpected(std::string("unexpected address"));
  });

  asio::io_context io;
  auto busy = asio::make_work_guard(io);  // the answer comes back from the GTK thread
  auto result = asio::co_spawn(io, window->open_url("https://example.org/x"), asio::use_future);
  std::thread runtime([&] { io.run(); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (result.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  busy.reset();
  runtime.join();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  EXPECT_EQ(opener_thread, gtk_thread);
}

}  // namespace
}  // namespace kestrune
