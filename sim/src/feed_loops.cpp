// What the simulator sends unasked: the paced alert, pattern and news feeds, application pings,
// bursts for benchmarks and a recorded session played again.
#include "server_impl.hpp"

namespace kestrune::sim {

// ---------------------------------------------------------------------------------------------
awaitable<void> Server::Impl::burst(std::size_t count) {
  sim_log()->info("burst: sending {} alerts at full speed", count);
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer wait(*io);
  for (std::size_t i = 0; i < count && !stopping; ++i) {
    while (max_queued(Feed::alerts) >= 8 && !stopping) {
      drain_timer->expires_after(20ms);
      co_await drain_timer->async_wait(kUse);
    }
    // Stamped when it is handed to the writers, so receivers can measure latency.
    SentAlert a = market->next_alert(now_utc());
    a.row.timestamp = now_utc();
    send_alert_message(a.row);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sim_log()->info("burst: {} alerts queued in {:.3f} s", count, secs);
}

awaitable<void> Server::Impl::alert_loop() {
  asio::steady_timer timer(*io);
  std::exponential_distribution<double> gap(options.alert_rate);
  std::uniform_real_distribution<double> unit(0, 1);
  while (!stopping) {
    timer.expires_after(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(gap(timing_rng), 60.0) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    std::size_t n = 1;
    if (options.occasional_bursts && unit(timing_rng) < 0.01) {
      n = 10 + static_cast<std::size_t>(unit(timing_rng) * 30);
      sim_log()->info("market burst: {} alerts", n);
    }
    for (std::size_t i = 0; i < n; ++i) send_generated_alert(std::nullopt);
  }
}

awaitable<void> Server::Impl::day_loop() {
  asio::steady_timer timer(*io);
  while (!stopping && hub[index(Feed::alerts)].empty()) {
    timer.expires_after(10ms);
    co_await timer.async_wait(kUse);
  }
  const DayShape day(options.day_speed, options.alert_rate, options.storm_rate,
                     options.storm_length);
  sim_log()->info("day: 16 hours at {}x, {:.0f} s", options.day_speed, day.length().count());
  const auto began = std::chrono::steady_clock::now();
  std::string_view phase;
  bool storm = false;
  std::size_t sent = 0;
  // Short waits, so the rate follows the day; a gap longer than one wait is drawn again (the
  // exponential gap has no memory, so this keeps the rate).
  constexpr double kMostWait = 0.25;
  while (!stopping) {
    const DayPoint p = day.at(std::chrono::steady_clock::now() - began);
    if (p.phase != phase || p.storm != storm) {
      const int minutes = static_cast<int>(p.market_hour * 60);
      sim_log()->info("day: {}{} at {:02}:{:02}, {:.1f} alerts/s, {} alerts sent so far",
                      p.phase, p.storm ? " (news storm)" : "", minutes / 60, minutes % 60, p.rate,
                      sent);
      phase = p.phase;
      storm = p.storm;
    }
    if (p.phase == "over") break;
    const double gap =
        p.rate > 0 ? std::exponential_distribution<double>(p.rate)(timing_rng) : kMostWait * 2;
    timer.expires_after(
        std::chrono::microseconds(static_cast<std::int64_t>(std::min(gap, kMostWait) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    if (gap > kMostWait) continue;
    send_generated_alert(std::nullopt);
    ++sent;
  }
  sim_log()->info("day: over, {} alerts sent", sent);
}

awaitable<void> Server::Impl::pattern_loop() {
  asio::steady_timer timer(*io);
  std::exponential_distribution<double> gap(options.pattern_rate);
  while (!stopping) {
    timer.expires_after(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(gap(timing_rng), 600.0) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    if (auto p = market->next_pattern(watchlist, now_utc())) {
      broadcast_text(Feed::patterns, to_json(PatternServerMessage{*p}));
    }
  }
}

awaitable<void> Server::Impl::news_loop() {
  asio::steady_timer timer(*io);
  std::exponential_distribution<double> gap(options.news_rate);
  while (!stopping) {
    timer.expires_after(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(gap(timing_rng), 600.0) * 1e6)));
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    const SentArticle& a = market->next_article(now_utc());
    broadcast_text(Feed::news, to_json(NewsServerMessage{to_feed_article(a)}));
  }
}

awaitable<void> Server::Impl::ping_loop() {
  asio::steady_timer timer(*io);
  while (!stopping) {
    timer.expires_after(options.app_ping_interval);
    co_await timer.async_wait(kUse);
    if (stopping) co_return;
    const std::string ping = to_json(ServerMessage{FeedPing{now_utc()}});
    for (Feed f : kFeeds) broadcast_text(f, ping);
  }
}

// Returns once an alert client is connected (or the simulator stops).
awaitable<void> Server::Impl::first_alert_client() {
  asio::steady_timer timer(*io);
  while (!stopping && hub[index(Feed::alerts)].empty()) {
    timer.expires_after(10ms);
    co_await timer.async_wait(kUse);
  }
}

awaitable<void> Server::Impl::bench_start() {
  co_await first_alert_client();
  asio::steady_timer timer(*io);
  // Let the client settle on the connection (it reads the Status first).
  timer.expires_after(200ms);
  co_await timer.async_wait(kUse);
  if (!stopping) co_await burst(options.burst);
}

// A recorded session starts once someone listens, so a demo or a benchmark sees all of it.
awaitable<void> Server::Impl::journal_feed(RecordedJournal recorded) {
  co_await first_alert_client();
  // Each alert leaves as if it happened now: its recorded times shifted to the moment it is sent.
  std::function<void(AlertRow)> send = [this](AlertRow row) {
    const UtcTime now = floor<std::chrono::milliseconds>(now_utc());
    if (row.bar_timestamp) *row.bar_timestamp += now - row.timestamp;
    row.timestamp = now;
    const SentAlert& a = market->record_alert(std::move(row));
    send_alert_message(a.row);
  };
  std::function<bool()> stop = [this] { return stopping.load(); };
  auto play = play_journal(std::move(recorded), options.journal_speed, std::move(send),
                           std::move(stop));
  co_await std::move(play);
}

}  // namespace kestrune::sim
