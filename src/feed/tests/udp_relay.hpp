#pragma once

// A UDP relay on loopback for QUIC under a poor network: every datagram between a client and the
// server passes through it, and each way drops a given share of them (chosen by a seeded random
// generator, so a run can be repeated) and delays the rest. Runs on a thread of its own.
//
//   test::UdpRelay relay({.server_port = sim.quic_port(), .to_server = {0.02, 20ms},
//                         .to_client = {0.02, 20ms}});
//   "quic://127.0.0.1:" + std::to_string(relay.port())   // what the client connects to

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace kestrune::test {

class UdpRelay {
 public:
  struct Way {
    double loss = 0;                     // share of datagrams dropped
    std::chrono::milliseconds delay{0};  // added to every datagram passed on
  };
  struct Options {
    std::uint16_t server_port = 0;  // on 127.0.0.1
    Way to_server;
    Way to_client;
    std::uint32_t seed = 1;
  };

  explicit UdpRelay(Options options)
      : options_(options),
        server_(boost::asio::ip::make_address("127.0.0.1"), options.server_port),
        front_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        rng_(options.seed) {
    receive_front();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpRelay() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      front_.close(ec);
      for (auto& [peer, back] : backs_) back->close(ec);
      work_.reset();
      io_.stop();
    });
    thread_.join();
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  std::uint16_t port() const { return front_.local_endpoint().port(); }
  // Datagrams passed on and dropped, both ways together.
  std::uint64_t passed() const { return passed_; }
  std::uint64_t dropped() const { return dropped_; }
  // From now on datagrams from a client address not seen before are dropped: a network the
  // client moves to that does not reach the server.
  void refuse_new_clients() { refuse_new_ = true; }
  // And from now on nothing from the clients seen so far passes either.
  void cut_off_known_clients() {
    refuse_new_ = true;
    cut_off_ = true;
  }

 private:
  using udp = boost::asio::ip::udp;
  using Bytes = std::shared_ptr<std::vector<std::uint8_t>>;

  // Drops the datagram, or sends it out of `socket` to `to` after the way's delay.
  void pass(const Way& way, udp::socket& socket, udp::endpoint to, Bytes bytes) {
    if (way.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < way.loss) {
      ++dropped_;
      return;
    }
    ++passed_;
    if (way.delay.count() == 0) {
      boost::system::error_code ec;
      socket.send_to(boost::asio::buffer(*bytes), to, 0, ec);
      return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, way.delay);
    timer->async_wait([&socket, to, bytes, timer](boost::system::error_code ec) {
      if (!ec && socket.is_open()) socket.send_to(boost::asio::buffer(*bytes), to, 0, ec);
    });
  }

  void receive_front() {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(65536);
    front_.async_receive_from(
        boost::asio::buffer(*bytes), from_,
        [this, bytes](boost::system::error_code ec, std::size_t n) {
          if (ec == boost::asio::error::operation_aborted || !front_.is_open()) return;
          if (!ec) {
            bytes->resize(n);
            // One socket towards the server per client address, so the server tells them apart
            // (and sees a new address when the client moves).
            if (cut_off_ || (refuse_new_ && !backs_.contains(from_))) {
              ++dropped_;
              receive_front();
              return;
            }
            auto& back = backs_[from_];
            if (!back) {
              back = std::make_unique<udp::socket>(io_, udp::endpoint(udp::v4(), 0));
              receive_back(*back, from_);
            }
            pass(options_.to_server, *back, server_, bytes);
          }
          receive_front();
        });
  }

  void receive_back(udp::socket& back, udp::endpoint client) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(65536);
    auto from = std::make_shared<udp::endpoint>();
    back.async_receive_from(
        boost::asio::buffer(*bytes), *from,
        [this, &back, client, bytes, from](boost::system::error_code ec, std::size_t n) {
          if (ec == boost::asio::error::operation_aborted || !back.is_open()) return;
          if (!ec) {
            bytes->resize(n);
            pass(options_.to_client, front_, client, bytes);
          }
          receive_back(back, client);
        });
  }

  Options options_;
  udp::endpoint server_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  udp::socket front_;
  udp::endpoint from_;
  std::map<udp::endpoint, std::unique_ptr<udp::socket>> backs_;
  std::mt19937 rng_;
  std::atomic<std::uint64_t> passed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> refuse_new_{false};
  std::atomic<bool> cut_off_{false};
  std::thread thread_;
};

}  // namespace kestrune::test
