#pragma once

// The alert feed played from a recorded session journal instead of the generated market: each
// alert at the pace it arrived (divided by a speed factor), so a recorded day becomes a demo or
// a benchmark input.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "kestrune/journal/recorded.hpp"
#include "kestrune/model/alert_row.hpp"

namespace kestrune::sim {

// Longest wait between two alerts, after the speed factor: a night or a closed app in the
// recording does not stall the feed.
inline constexpr std::chrono::seconds kLongestJournalGap{60};

// Plays every alert of `journal` in the order it arrived, calling `send` with each, until the
// end of the journal or until `stopping()` says so. An entry that no longer reads as an alert is
// skipped with a warning; a failing read ends the play with an error in the log.
boost::asio::awaitable<void> play_journal(RecordedJournal journal, double speed,
                                          std::function<void(AlertRow)> send,
                                          std::function<bool()> stopping);

}  // namespace kestrune::sim
