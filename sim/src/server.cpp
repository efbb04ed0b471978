// The simulator's server: its feeds' paths and names, start-up (sockets, TLS, the QUIC endpoint,
// the feed loops on one I/O thread) and an orderly stop.
#include "server_impl.hpp"

namespace kestrune::sim {

// Starts and stops the simulator, whose acceptor, QUIC endpoint and feed loops share one
// io_context run by one thread. start() first does the steps that report an error, then builds the
// market and the watchlist, queues the loops and starts the thread last, so the set-up needs no
// locks. QUIC clients enter and leave the hub through hooks that run on that thread. shutdown()
// posts the closing work there, waits a limited time, then stops the io_context and joins the
// thread before it clears the hub.
std::string_view feed_path(Feed feed) {
  switch (feed) {
    case Feed::alerts:
      return "/api/ws/alerts";
    case Feed::patterns:
      return "/api/ws/patterns";
    case Feed::news:
      return "/api/ws/news";
  }
  return "";
}

std::string_view feed_name(Feed feed) {
  switch (feed) {
    case Feed::alerts:
      return "alerts";
    case Feed::patterns:
      return "patterns";
    case Feed::news:
      return "news";
  }
  return "";
}

void Server::Impl::shutdown() {
  // The exchange lets one caller through; later calls, and a stop before any start, return at
  // once. Not for the I/O thread, which would wait for work it has to do itself and then join
  // itself.
  if (!running.exchange(false)) return;
  stopping = true;
  std::promise<void> closed;
  auto done = closed.get_future();
  // Capturing the local promise by reference works because the thread is joined before this
  // function returns, even when the wait below runs out.
  asio::post(*io, [&] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (quic) quic->stop();
    for (auto& subs : hub) {
      // QUIC clients may still be in the hub, as their `left` hook only posts the removal. For
      // them this push does nothing, since they are already closed.
      for (auto& s : subs) s->push(Outgoing{Outgoing::Kind::drop, {}, {}});
    }
    closed.set_value();
  });
  done.wait_for(2s);
  io->stop();
  if (thread.joinable()) thread.join();
  for (auto& subs : hub) subs.clear();
  sim_log()->info("simulator stopped");
}

// ---------------------------------------------------------------------------------------------
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

std::expected<std::uint16_t, std::string> Server::start() {
  Impl& s = *impl_;
  // A second start() while running changes nothing and returns the port in use.
  if (s.running) return s.bound_port;
  if (s.stopping) return std::unexpected("the simulator was stopped; make a new one");
  const auto& o = s.options;
  if (o.tls_cert_file.has_value() != o.tls_key_file.has_value()) {
    return std::unexpected("TLS needs both a certificate file and a key file");
  }
  if (o.tls_cert_file) {
    try {
      s.tls_ctx.emplace(ssl::context::tls_server);
      s.tls_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
      s.tls_ctx->use_certificate_chain_file(*o.tls_cert_file);
      s.tls_ctx->use_private_key_file(*o.tls_key_file, ssl::context::pem);
    } catch (const std::exception& e) {
      // Emptied again, because tls() and the URLs go by whether a context exists.
      s.tls_ctx.reset();
      return std::unexpected(fmt::format("cannot load TLS certificate or key: {}", e.what()));
    }
  }

  if (o.journal_file) {
    auto recorded = RecordedJournal::open(*o.journal_file);
    if (!recorded) return std::unexpected("journal feed: " + recorded.error());
    // Written as a negation so that NaN is refused too.
    if (!(o.journal_speed > 0)) return std::unexpected("journal feed: the speed must be above 0");
    s.recorded.emplace(std::move(*recorded));
  }

  beast::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) return std::unexpected(fmt::format("invalid host {}: {}", o.host, ec.message()));
  s.acceptor.emplace(*s.io);
  const tcp::endpoint ep(address, o.port);
  s.acceptor->open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so `ec` still holds the first failure. The
  // address option must be set before bind to have an effect.
  if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(ep, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.reset();
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", o.host, o.port, ec.message()));
  }
  s.bound_port = s.acceptor->local_endpoint().port();

  if (o.quic_port && o.tls_cert_file) {
    QuicHooks hooks;
    hooks.handshake = [&s] { s.journal.change([&] { ++s.journal.quic_handshakes; }); };
    hooks.auth = [&s](const std::string& line, bool) {
      s.journal.change([&] { s.journal.quic_auth_lines.push_back(line); });
    };
    hooks.joined = [&s](std::shared_ptr<Subscriber> sub) {
      if (s.options.status_on_join) {
        // Pushed before the client enters the hub, so the status comes ahead of any broadcast.
        sub->push(
            Outgoing{Outgoing::Kind::text,
                     std::make_shared<const std::string>(to_json(ServerMessage{FeedStatus{true}})),
                     {}});
      }
      s.hub[index(Feed::alerts)].push_back(std::move(sub));
      s.journal.change([&] { ++s.journal.quic_clients; });
    };
    hooks.left = [&s](const std::shared_ptr<Subscriber>& sub) {
      // Later: the hub may be in the middle of a broadcast that closed this connection.
      asio::post(*s.io, [&s, sub] {
        // The count goes down only if the client was really in the hub: one that closed before its
        // `joined` hook ran was never counted.
        if (std::erase(s.hub[index(Feed::alerts)], sub) > 0) {
          s.journal.change([&] { --s.journal.quic_clients; });
        }
      });
    };
    hooks.pong = [&s] { s.journal.change([&] { ++s.journal.quic_pongs; }); };
    hooks.drained = [&s] { s.notify_drained(); };
    hooks.closed_by_client = [&s](std::uint64_t code, const std::string& reason) {
      s.journal.change(
          [&] { s.journal.quic_closes.push_back(fmt::format("{} {}", code, reason)); });
    };
    s.quic.emplace(
        *s.io,
        QuicEndpointOptions{o.host, *o.quic_port, *o.tls_cert_file, *o.tls_key_file, o.require_key},
        std::move(hooks));
    auto quic_port = s.quic->start();
    if (!quic_port) {
      s.quic.reset();
      // The TCP port is given up as well, so a failed start leaves neither endpoint behind.
      s.acceptor.reset();
      return std::unexpected(quic_port.error());
    }
    s.quic_bound_port = *quic_port;
  }

  // No error is returned from here on, so the lists below are not filled twice when a failed
  // start() is tried again.
  MarketOptions mo;
  mo.seed = o.seed;
  mo.universe_size = std::max<std::size_t>(1, o.universe_size);
  mo.backfill_alerts = o.backfill_alerts;
  mo.backfill_articles = o.backfill_articles;
  s.market = std::make_unique<Market>(mo, now_utc());
  for (const auto& t : s.market->tickers()) {
    s.symbol_list.push_back(t.symbol);
    if (t.mover) s.mover_list.push_back(t.symbol);
  }
  for (const auto& sym : o.pattern_watchlist) {
    std::string up = sym;
    // toupper() is undefined for negative values, which a plain char can hold, hence the cast.
    // With `abc` and `ABC` both listed, the search below keeps one.
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(s.watchlist.begin(), s.watchlist.end(), up) == s.watchlist.end()) {
      s.watchlist.push_back(up);
    }
  }
  // Counts movers looked at, not added: with watchlist_movers 3 and one of the first three already
  // listed, two are added.
  for (std::size_t i = 0; i < o.watchlist_movers && i < s.mover_list.size(); ++i) {
    if (std::find(s.watchlist.begin(), s.watchlist.end(), s.mover_list[i]) == s.watchlist.end()) {
      s.watchlist.push_back(s.mover_list[i]);
    }
  }
  s.timing_rng.seed(o.seed ^ 0x5eedULL);
  s.drain_timer.emplace(*s.io);

  // Receives what ended a coroutine: null after a normal end, otherwise the exception, which is
  // logged so that a dead loop does not go unnoticed.
  auto log_escape = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      sim_log()->error("simulator task failed: {}", ex.what());
    }
  };
  asio::co_spawn(*s.io, s.accept_loop(), log_escape);
  // At most one source of alerts runs: a recorded journal goes before the simulated day, and that
  // before the plain alert rate.
  if (s.recorded) {
    asio::co_spawn(*s.io, s.journal_feed(std::move(*s.recorded)), log_escape);
    s.recorded.reset();
  } else if (o.day_speed > 0) {
    asio::co_spawn(*s.io, s.day_loop(), log_escape);
  } else if (o.alert_rate > 0) {
    asio::co_spawn(*s.io, s.alert_loop(), log_escape);
  }
  if (o.pattern_rate > 0) asio::co_spawn(*s.io, s.pattern_loop(), log_escape);
  if (o.news_rate > 0) asio::co_spawn(*s.io, s.news_loop(), log_escape);
  if (o.app_ping_interval.count() > 0) asio::co_spawn(*s.io, s.ping_loop(), log_escape);
  if (o.burst > 0) asio::co_spawn(*s.io, s.bench_start(), log_escape);

  s.running = true;
  s.thread = std::thread([&s] {
    // An exception from a handler leaves run(), which may be called again without a restart, so
    // one failing handler does not end the others. A normal return means stopped or out of work.
    for (;;) {
      try {
        s.io->run();
        return;
      } catch (const std::exception& e) {
        sim_log()->error("simulator I/O error: {}", e.what());
      }
    }
  });
  sim_log()->info("simulator listening on {}://{}:{} (key: {}, {} symbols, seed {})",
                  s.tls_ctx ? "https" : "http", o.host, s.bound_port,
                  o.require_key ? "required" : "open", s.symbol_list.size(), o.seed);
  if (s.quic) {
    sim_log()->info("QUIC alert endpoint on quic://{}:{}", o.host, s.quic_bound_port);
  } else if (o.quic_port) {
    // A QUIC port without a certificate does not fail the start; the other feeds are served
    // without it.
    sim_log()->warn("QUIC port {} not served: the QUIC endpoint needs a TLS certificate and key",
                    *o.quic_port);
  }
  return s.bound_port;
}

void Server::stop() {
  impl_->shutdown();
}

std::uint16_t Server::port() const {
  return impl_->bound_port;
}
bool Server::tls() const {
  return impl_->tls_ctx.has_value();
}

// Built from the bound port, so the URL is right even when the options asked for port 0.
std::string Server::http_base() const {
  return fmt::format("{}://{}:{}", tls() ? "https" : "http", impl_->options.host, port());
}
std::string Server::ws_base() const {
  return fmt::format("{}://{}:{}", tls() ? "wss" : "ws", impl_->options.host, port());
}
std::string Server::ws_url(Feed feed) const {
  return ws_base() + std::string(feed_path(feed));
}
std::uint16_t Server::quic_port() const {
  return impl_->quic_bound_port;
}
std::string Server::quic_url() const {
  return fmt::format("quic://{}:{}", impl_->options.host, quic_port());
}

}  // namespace kestrune::sim
