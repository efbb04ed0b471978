/*
 * Replays recorded alerts by reading the journal in pages of up to 500 entries and waiting on a
 * timer between them. The id of the last entry handled is the cursor for the next page, and an
 * empty page marks the end. Waiting suspends the coroutine, so its executor stays free for other
 * work.
 */
#include "journal_feed.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "kestrune/runtime/log.hpp"

namespace kestrune::sim {

namespace asio = boost::asio;

asio::awaitable<void> play_journal(RecordedJournal journal, double speed,
                                   std::function<void(AlertRow)> send,
                                   std::function<bool()> stopping) {
  auto log = logger("sim");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t after = 0;
  std::size_t played = 0;
  std::optional<UtcTime> previous;
  while (!stopping()) {
    auto page = journal.next(after, 500);
    if (!page) {
      log->error("journal feed: reading failed after {} alerts: {}", played, page.error());
      co_return;
    }
    if (page->empty()) {
      log->info("journal feed: played {} alerts to the end of the journal", played);
      co_return;
    }
    for (RecordedAlert& entry : *page) {
      after = entry.id;
      if (previous && entry.received_at > *previous) {
        // At speed 2, entries 90 seconds apart wait 45 seconds. At speed 1 the same gap is cut to
        // the 60-second limit. `speed` must be above 0.
        const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(entry.received_at - *previous) / speed);
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(gap, kLongestJournalGap));
        co_await timer.async_wait(asio::use_awaitable);
      }
      previous = entry.received_at;
      // A stop may be requested during the wait, so it is checked again before sending.
      if (stopping()) co_return;
      auto row = alert_row_from_json(entry.row);
      if (!row) {
        log->warn("journal feed: entry {} skipped: {}", entry.id, row.error());
        continue;
      }
      send(std::move(*row));
      ++played;
    }
  }
}

}  // namespace kestrune::sim
