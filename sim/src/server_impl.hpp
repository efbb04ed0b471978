/*
 * Sends travel one way and observations the other. A call from a test thread enters through
 * run_sync, which runs it on the I/O thread, where broadcast pushes one Outgoing into the queue of
 * each subscriber of a feed. What clients do in return is written to the Journal, whose mutex and
 * condition variable let other threads read it or wait on it without touching the hub. HTTP
 * overrides have a mutex of their own. The hub, market and watchlist have no lock, so a running
 * server's copies must be reached through run_sync.
 */
#pragma once
// The simulator's server inside: the client journal tests read, the state the I/O thread owns,
// and the helpers the server's files share. Private to sim/src.

#include "kestrune/sim/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "http_api.hpp"
#include "hub.hpp"
#include "journal_feed.hpp"
#include "kestrune/model/envelope.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/pattern.hpp"
#include "kestrune/model/server_message.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/sim/day_shape.hpp"
#include "kestrune/sim/market.hpp"
#include "quic_endpoint.hpp"

namespace kestrune::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// With this token a failed operation hands back its error code in a tuple, so coroutines test `ec`
// where plain use_awaitable would throw.
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kFeedCount = 3;
inline constexpr std::array<Feed, kFeedCount> kFeeds = {Feed::alerts, Feed::patterns, Feed::news};

// The result is used as a slot in the hub and in the journal's per-feed arrays, so a Feed's
// numeric value must stay below kFeedCount.
inline std::size_t index(Feed f) {
  return static_cast<std::size_t>(f);
}

// The process logger's "sim" source: same line format and NO_COLOR rule as the rest.
inline std::shared_ptr<spdlog::logger> sim_log() {
  return kestrune::logger("sim");
}

inline UtcTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the cast
           // to unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// What clients did, readable and awaitable from any thread.
class Journal {
 public:
  // The `auto` return type drops references, so the caller receives a copy made under the lock and
  // may keep it after the lock is gone.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }
  template <typename F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    // Waiters hold different conditions on one variable, so all are woken to test their own. The
    // lock is released first, so they can take it at once.
    cv_.notify_all();
  }
  // `cond` runs with mu_ held. It must read the fields directly: calling with() or change() from
  // it would lock the same non-recursive mutex twice. On timeout the result is the condition's
  // last value.
  bool wait(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, cond);
  }

  std::vector<RecordedRequest> requests;
  std::vector<ClientFrame> frames;
  std::array<std::size_t, kFeedCount> clients{};
  std::array<std::size_t, kFeedCount> total{};
  std::array<std::size_t, kFeedCount> app_pongs{};
  std::array<std::size_t, kFeedCount> protocol_pongs{};
  std::size_t alerts_sent = 0;
  std::size_t quic_clients = 0;
  std::size_t quic_handshakes = 0;
  std::size_t quic_pongs = 0;
  std::vector<std::string> quic_auth_lines;
  std::vector<std::string> quic_closes;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// ---------------------------------------------------------------------------------------------
struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}
  ~Impl() { shutdown(); }

  // --- on the I/O thread
  std::size_t broadcast(Feed feed, const Outgoing& item) {
    // The count is of subscribers offered the item, not of deliveries: a client already closed
    // ignores the push but counts while it is in the hub.
    auto& subs = hub[index(feed)];
    for (auto& s : subs) s->push(item);
    return subs.size();
  }
  std::size_t broadcast_text(Feed feed, std::string text) {
    // The text is stored once and shared by all the queues through the pointer, so a large message
    // is not copied per client.
    return broadcast(
        feed,
        Outgoing{Outgoing::Kind::text, std::make_shared<const std::string>(std::move(text)), {}});
  }
  std::size_t send_alert_message(const AlertRow& row) {
    const auto n = broadcast_text(Feed::alerts, to_json(ServerMessage{row}));
    // Counted once per alert, whatever the number of clients, even with none connected.
    journal.change([&] { ++journal.alerts_sent; });
    return n;
  }
  // The context first, when the symbol has news and none was sent for it lately.
  void maybe_send_context(const std::string& symbol, UtcTime now) {
    auto it = context_sent.find(symbol);
    // Sent at 10:00, a symbol's context is skipped at 10:09 and looked up again at 10:10. The time
    // is stored only when a context was found, so a symbol without news is asked about at its next
    // alert.
    if (it != context_sent.end() && now - it->second < 10min) return;
    if (auto ctx = market->news_context(symbol, now)) {
      context_sent[symbol] = now;
      broadcast_text(Feed::alerts, to_json(ServerMessage{*ctx}));
    }
  }
  std::size_t send_generated_alert(std::optional<std::string_view> symbol) {
    const UtcTime now = now_utc();
    const SentAlert& a = market->next_alert(now, symbol);
    maybe_send_context(a.row.symbol, now);
    return send_alert_message(a.row);
  }
  std::size_t max_queued(Feed feed) const {
    std::size_t m = 0;
    for (const auto& s : hub[index(feed)]) m = std::max(m, s->queued());
    return m;
  }
  void notify_drained() { drain_timer->cancel(); }

  awaitable<void> burst(std::size_t count);
  awaitable<void> alert_loop();
  awaitable<void> day_loop();
  awaitable<void> pattern_loop();
  awaitable<void> news_loop();
  awaitable<void> ping_loop();
  awaitable<void> bench_start();
  awaitable<void> journal_feed(RecordedJournal recorded);
  awaitable<void> first_alert_client();
  awaitable<void> accept_loop();
  awaitable<void> handle_connection(tcp::socket socket);
  template <typename Stream>
  awaitable<void> serve(Stream stream, std::string peer);
  template <typename Stream>
  awaitable<void> run_websocket(Stream stream, http::request<http::string_body> req, Feed feed,
                                std::string peer);

  std::optional<HttpOverride> find_override(std::string_view path, std::string_view method) {
    std::lock_guard lock(overrides_mu);
    // Searched from the back, so the newest override for a path wins. One without a method matches
    // any method. The caller gets a copy and holds no lock while answering.
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
      if (it->first == path && (!it->second.method || *it->second.method == method)) {
        return it->second;
      }
    }
    return std::nullopt;
  }

  // Runs `f` on the I/O thread and returns its result; 0 when the server is not running.
  template <typename F>
  std::size_t run_sync(F&& f) {
    if (!running) return 0;
    // Already on the I/O thread, `f` must run in place: posting it and then blocking on the future
    // would wait for a handler this same thread has to run.
    if (io->get_executor().running_in_this_thread()) return f();
    std::promise<std::size_t> done;
    auto result = done.get_future();
    // Capturing locals by reference works because this frame stays blocked in result.get() until
    // the handler has set the value.
    asio::post(*io, [&] { done.set_value(f()); });
    return result.get();
  }

  void shutdown();

  ServerOptions options;
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<Market> market;
  std::vector<std::string> watchlist;
  std::map<std::string, UtcTime> context_sent;
  std::mt19937_64 timing_rng{0};
  Journal journal;
  std::mutex overrides_mu;
  std::vector<std::pair<std::string, HttpOverride>> overrides;
  std::array<std::vector<std::shared_ptr<Subscriber>>, kFeedCount> hub;
  std::uint64_t next_client_id = 1;
  // Atomic because run_sync reads it on the caller's thread before any hop to the I/O thread.
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::uint16_t bound_port = 0;
  std::vector<std::string> symbol_list;
  std::vector<std::string> mover_list;
  // Declared last: destroyed first, with the coroutines it still holds, while the members
  // above are alive.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  // These are optional because a timer and an acceptor need the io_context to be constructed.
  // Declared after `io`, they are destroyed before it.
  std::optional<asio::steady_timer> drain_timer;
  std::optional<tcp::acceptor> acceptor;
  std::optional<QuicEndpoint> quic;
  std::optional<RecordedJournal> recorded;  // with --journal: the session the alert feed plays
  std::uint16_t quic_bound_port = 0;
  std::thread thread;
};

}  // namespace kestrune::sim
