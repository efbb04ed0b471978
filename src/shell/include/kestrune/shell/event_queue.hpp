#pragma once
// Events on their way from the core (any thread) to the page (main thread).

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct PageEvent {
  std::string name;
  std::string payload_json;
};

// The event that tells the page to read the alert list again ("get_alerts"): it stands in for
// the alert events dropped while the page was not keeping up.
inline constexpr std::string_view kAlertsResyncEvent = "alerts-resync";
// Its payload says whether a tier-A tone was among the events it stands in for, so the page can
// still sound one for the backlog.
inline constexpr std::string_view kResyncWithAudio = R"({"audio":true})";
inline constexpr std::string_view kResyncWithoutAudio = R"({"audio":false})";

// A queue that keeps emission order and wakes its consumer once per burst: `wake` runs (on the
// emitting thread) only when an event arrives while no drain is pending, so a burst of events
// costs one wake-up and is delivered by one `take_batch` call.
//
// Bounded: once `max_pending` events wait (the page has stalled), alert events are coalesced
// into one "alerts-resync" (the list they were stored in stays exact in the core), a newer
// connection status replaces the waiting one of the same name, and any other event beyond twice
// the bound is dropped and counted.
class EventQueue {
 public:
  explicit EventQueue(std::function<void()> wake, std::size_t max_batch = 1000,
                      std::size_t max_pending = 5000);

  void push(std::string name, std::string payload_json);

  std::size_t pending() const;
  // Events of other kinds dropped because the queue was full, since the start.
  std::size_t dropped() const;

  // Takes up to `max_batch` events in order. When more remain, `more` is set and the caller
  // should drain again on its next turn; otherwise the next push wakes it again.
  std::vector<PageEvent> take_batch(bool& more);

  // The batch as one JSON array of [name, payload] pairs. Names are escaped; payloads are JSON
  // already and go in unchanged.
  static std::string batch_json(const std::vector<PageEvent>& batch);

 private:
  void coalesce_locked();
  void fold_audio_locked();

  std::function<void()> wake_;
  std::size_t max_batch_;
  std::size_t max_pending_;
  mutable std::mutex mutex_;
  std::vector<PageEvent> pending_;
  bool drain_scheduled_ = false;
  bool resync_pending_ = false;  // an "alerts-resync" waits: alert events add nothing to it
  bool resync_audio_ = false;    // and it says a tone was folded into it
  std::size_t dropped_ = 0;
};

// JSON string literal for `text` (quotes included).
std::string json_quote(std::string_view text);

}  // namespace kestrune
