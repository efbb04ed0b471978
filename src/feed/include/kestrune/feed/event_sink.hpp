#pragma once

// Where the core's events go: the window shell delivers them to the page (and to in-process
// listeners). emit() may be called from any thread; a failure to deliver is the sink's concern
// and is never reported back to the caller.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `json` is the payload as JSON text ("null" for none).
  virtual void emit(std::string_view name, std::string json) = 0;
};

// Emits and swallows whatever the sink throws: a lost event never stops a feed.
inline void emit_event(EventSink& sink, std::string_view name, std::string json) noexcept {
  try {
    sink.emit(name, std::move(json));
  } catch (...) {
  }
}

// Keeps every event in order; for tests and for listeners inside the process.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string json;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view name, std::string json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::move(json)});
    }
    changed_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of one name, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e.json);
    }
    return out;
  }
  std::size_t count(std::string_view name) const { return payloads(name).size(); }
  // Waits until at least `n` events of this name were emitted.
  bool wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t c = 0;
      for (const Event& e : events_) c += e.name == name ? 1 : 0;
      return c >= n;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace kestrune
