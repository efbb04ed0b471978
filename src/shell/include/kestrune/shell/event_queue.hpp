#pragma once
// Events on their way from the core (any thread) to the page (main thread).

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

struct PageEvent {
  std::string name;
  std::string payload_json;
};

// A queue that keeps emission order and wakes its consumer once per burst: `wake` runs (on the
// emitting thread) only when an event arrives while no drain is pending, so a burst of events
// costs one wake-up and is delivered by one `take_batch` call.
class EventQueue {
 public:
  explicit EventQueue(std::function<void()> wake, std::size_t max_batch = 1000);

  void push(std::string name, std::string payload_json);

  // Takes up to `max_batch` events in order. When more remain, `more` is set and the caller
  // should drain again on its next turn; otherwise the next push wakes it again.
  std::vector<PageEvent> take_batch(bool& more);

  // The batch as one JSON array of [name, payload] pairs. Names are escaped; payloads are JSON
  // already and go in unchanged.
  static std::string batch_json(const std::vector<PageEvent>& batch);

 private:
  std::function<void()> wake_;
  std::size_t max_batch_;
  std::mutex mutex_;
  std::vector<PageEvent> pending_;
  bool drain_scheduled_ = false;
};

// JSON string literal for `text` (quotes included).
std::string json_quote(std::string_view text);

}  // namespace kestrune
