#include "kestrune/shell/event_queue.hpp"

#include <cstdio>
#include <utility>

namespace kestrune {

EventQueue::EventQueue(std::function<void()> wake, std::size_t max_batch)
    : wake_(std::move(wake)), max_batch_(max_batch == 0 ? 1 : max_batch) {}

void EventQueue::push(std::string name, std::string payload_json) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back({std::move(name), std::move(payload_json)});
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
}

std::vector<PageEvent> EventQueue::take_batch(bool& more) {
  std::lock_guard lock(mutex_);
  std::vector<PageEvent> batch;
  if (pending_.size() <= max_batch_) {
    batch.swap(pending_);
    more = false;
    drain_scheduled_ = false;
  } else {
    batch.assign(std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.begin() + static_cast<long>(max_batch_)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(max_batch_));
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
    out += batch[i].payload_json.empty() ? "null" : batch[i].payload_json;
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace kestrune
