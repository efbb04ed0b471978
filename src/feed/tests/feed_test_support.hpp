#pragma once

// A small runtime for the feed tests: an io_context on two threads, tasks spawned on strands,
// and sample rows. Test bodies wait on conditions (sink, log, simulator), never on fixed sleeps.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/model/alert_row.hpp"

namespace kestrune::test {

class Runtime {
 public:
  Runtime() : work_(ctx_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs the task on a strand of its own; the future holds its end (or its exception).
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(ctx_), std::move(task),
                          [promise](std::exception_ptr e, auto... value) {
                            if (e) {
                              promise->set_exception(e);
                            } else {
                              promise->set_value(std::move(value)...);
                            }
                          });
    return future;
  }

  // Runs the task to its end and returns its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class T>
bool finishes_within(std::future<T>& f, std::chrono::milliseconds d) {
  return f.wait_for(d) == std::future_status::ready;
}

inline AlertRow sample_row(std::string symbol, QualityTier tier = QualityTier::B) {
  AlertRow row;
  row.timestamp =
      UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{14}};
  row.symbol = std::move(symbol);
  row.alert_type_display = "HOD Break";
  row.price = 4.25;
  row.volume_display = "1.2M";
  row.tier = tier;
  row.tier_display = std::string(wire_name(tier));
  row.details = "test row";
  row.reasoning = {"volume"};
  return row;
}

// A "new-alert" payload without the arrival stamp the intake adds, to compare with a row.
inline std::string without_arrival(const std::string& payload) {
  auto row = alert_row_from_json(payload);
  if (!row) return "unreadable: " + row.error();
  row->received_at.reset();
  return to_json(*row);
}

}  // namespace kestrune::test
