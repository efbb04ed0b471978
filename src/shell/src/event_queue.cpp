/*
 * Buffers a window's events between push and the drain that takes them in batches, and writes a
 * batch as JSON for the page. The first push into an idle queue calls wake once; further pushes
 * stay quiet until take_batch has emptied the queue. When the queue is full, push compacts it
 * before it drops anything. One mutex guards the list and its flags, and the methods ending in
 * _locked expect the caller to hold it.
 */
#include "kestrune/shell/event_queue.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <optional>

namespace kestrune {

namespace {

bool is_alert_event(std::string_view name) {
  return name == "new-alert" || name == "audio-alert";
}

bool is_status_event(std::string_view name) {
  return name.ends_with("connection-status");
}

}  // namespace

// A limit of 0 becomes 1: with a batch size of 0, take_batch would hand out nothing and report
// more forever.
EventQueue::EventQueue(std::function<void()> wake, std::size_t max_batch, std::size_t max_pending)
    : wake_(std::move(wake)),
      max_batch_(max_batch == 0 ? 1 : max_batch),
      max_pending_(max_pending == 0 ? 1 : max_pending) {}

// Makes room without losing state: the waiting alert events become one resync (where the first
// of them was), and of each connection status only the newest stays.
void EventQueue::coalesce_locked() {
  std::vector<bool> superseded(pending_.size(), false);
  // These views point into pending_, which stays untouched until the next loop starts moving
  // events out.
  std::vector<std::string_view> seen;
  // Walks from newest to oldest, so the first sighting of a full name is the one to keep.
  for (std::size_t i = pending_.size(); i-- > 0;) {
    const std::string_view name = pending_[i].name;
    if (!is_status_event(name)) continue;
    if (std::ranges::find(seen, name) != seen.end()) {
      superseded[i] = true;
    } else {
      seen.push_back(name);
    }
  }
  std::vector<PageEvent> kept;
  kept.reserve(pending_.size());
  std::optional<std::size_t> resync;
  bool audio = false;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    PageEvent& e = pending_[i];
    // An earlier resync is folded in too, so at most one waits. For example, status A, new-alert,
    // audio-alert, status A becomes a resync with audio, then the second status A.
    if (is_alert_event(e.name) || e.name == kAlertsResyncEvent) {
      audio = audio || e.name == "audio-alert" || e.payload_json == kResyncWithAudio;
      if (!resync) {
        resync = kept.size();
        kept.push_back({std::string(kAlertsResyncEvent), std::string(kResyncWithoutAudio)});
      }
    } else if (!superseded[i]) {
      kept.push_back(std::move(e));
    }
  }
  if (resync && audio) kept[*resync].payload_json = kResyncWithAudio;
  pending_ = std::move(kept);
  resync_pending_ = resync.has_value();
  resync_audio_ = audio;
}

// A tone folded into the waiting resync: the page plays one for the whole backlog.
void EventQueue::fold_audio_locked() {
  if (resync_audio_) return;
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->name == kAlertsResyncEvent) {
      it->payload_json = kResyncWithAudio;
      resync_audio_ = true;
      return;
    }
  }
}

std::size_t EventQueue::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::size_t EventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Compacting may free nothing, so the hard limit is twice max_pending_. With a limit of 4 and only
// ordinary events, the fifth to eighth are still appended and the ninth is dropped and counted.
void EventQueue::push(std::string name, std::string payload_json) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (resync_pending_ && is_alert_event(name)) {
      // Stored in the core's list already; the waiting resync brings it to the page.
      if (name == "audio-alert") fold_audio_locked();
    } else if (pending_.size() >= max_pending_) {
      coalesce_locked();
      // Asked again because the compaction may just have created the resync that covers this
      // event.
      if (resync_pending_ && is_alert_event(name)) {
        if (name == "audio-alert") fold_audio_locked();
      } else if (pending_.size() >= 2 * max_pending_) {
        ++dropped_;
      } else {
        pending_.push_back({std::move(name), std::move(payload_json)});
      }
    } else {
      pending_.push_back({std::move(name), std::move(payload_json)});
    }
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      wake = true;
    }
  }
  // Called after the lock is released, so a wake that comes straight back to the queue does not
  // block on it.
  if (wake && wake_) wake_();
}

// While more is true no push will wake anyone, so the caller must come back. With 250 waiting and
// a batch limit of 100, the calls give 100, 100 and 50, and only the last sets more to false.
std::vector<PageEvent> EventQueue::take_batch(bool& more) {
  std::lock_guard lock(mutex_);
  std::vector<PageEvent> batch;
  if (pending_.size() <= max_batch_) {
    batch.swap(pending_);
    more = false;
    drain_scheduled_ = false;
    resync_pending_ = false;
    resync_audio_ = false;
  } else {
    batch.assign(std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.begin() + static_cast<long>(max_batch_)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(max_batch_));
    // Once the resync has left with a batch, later alerts must be queued again, as nothing waiting
    // covers them.
    if (resync_pending_) {
      resync_pending_ = std::ranges::any_of(
          pending_, [](const PageEvent& e) { return e.name == kAlertsResyncEvent; });
      resync_audio_ = resync_audio_ && resync_pending_;
    }
    more = true;  // the drain stays scheduled: the caller comes back for the rest
  }
  return batch;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string EventQueue::batch_json(const std::vector<PageEvent>& batch) {
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += '[';
    out += json_quote(batch[i].name);
    out += ',';
    // The payload goes in unquoted, so it must already be valid JSON; an empty one would leave a
    // gap after the comma and break the whole batch.
    out += batch[i].payload_json.empty() ? "null" : batch[i].payload_json;
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace kestrune
