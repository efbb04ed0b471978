#include <libspeechd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kestrune/runtime/log.hpp"
#include "kestrune/speech/speaker.hpp"
#include "kestrune/speech/speech_queue.hpp"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// A line whose end the service never reports (it died mid-line) frees the voice after this.
constexpr std::chrono::seconds kLineLimit{20};
// A refused connection is tried again on a later line, not on every one.
constexpr std::chrono::seconds kRetryGap{10};
constexpr std::chrono::seconds kStatusWait{3};

class SpdSpeaker;
// libspeechd's callbacks carry no user data: the one speaker of the process registers here.
std::mutex g_active_mutex;
SpdSpeaker* g_active = nullptr;

class SpdSpeaker final : public Speaker {
 public:
  explicit SpdSpeaker(std::string client_name) : client_name_(std::move(client_name)) {
    thread_ = std::thread([this] { run(); });
  }

  ~SpdSpeaker() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void say(std::string line) override {
    {
      std::lock_guard lock(mutex_);
      if (auto now = queue_.offer(std::move(line))) next_ = std::move(*now);
    }
    wake_.notify_all();
  }

  SpeechStatus status() override {
    std::unique_lock lock(mutex_);
    // A service started since the last refusal is found on the next look.
    if (conn_ == nullptr && tried_ && Clock::now() - last_try_ >= kRetryGap) tried_ = false;
    want_connect_ = true;
    wake_.notify_all();
    // Starting the service on first use may take a moment; the dialog asks again on its next
    // opening.
    if (!done_.wait_for(lock, kStatusWait, [this] { return tried_ || stop_; })) {
      return {false, "the speech service is starting"};
    }
    return status_;
  }

  // On libspeechd's own thread.
  void on_end(std::size_t msg_id) {
    {
      std::lock_guard lock(mutex_);
      ended_ = static_cast<int>(msg_id);
      if (ended_ != speaking_) return;
      line_ended_locked();
    }
    wake_.notify_all();
  }

 private:
  void line_ended_locked() {
    speaking_ = -1;
    if (auto next = queue_.finished()) next_ = std::move(*next);
  }

  void connect_locked(std::unique_lock<std::mutex>& lock) {
    last_try_ = Clock::now();
    lock.unlock();
    char* error = nullptr;
    // Autospawn: a desktop starts its speech service on first use.
    SPDConnection* conn =
        spd_open2(client_name_.c_str(), "alerts", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
    std::string why = error != nullptr ? error : "";
    std::free(error);
    if (conn != nullptr) {
      conn->callback_end =
          conn->callback_cancel = [](std::size_t msg, std::size_t, SPDNotificationType) {
            std::lock_guard active(g_active_mutex);
            if (g_active != nullptr) g_active->on_end(msg);
          };
      if (spd_set_notification_on(conn, SPD_END) != 0 ||
          spd_set_notification_on(conn, SPD_CANCEL) != 0) {
        spd_close(conn);
        conn = nullptr;
        why = "the speech service does not report the end of a line";
      }
    }
    lock.lock();
    conn_ = conn;
    tried_ = true;
    // The library's own text is long and technical: the log keeps it, the dialog says less.
    status_ = conn != nullptr
                  ? SpeechStatus{true, ""}
                  : SpeechStatus{false, "no speech service is running or could be started"};
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    if (conn == nullptr)
      logger("speech")->warn("Speech unavailable: {}", why.empty() ? status_.detail : why);
    done_.notify_all();
  }

  void close_locked(std::unique_lock<std::mutex>& lock) {
    SPDConnection* conn = std::exchange(conn_, nullptr);
    lock.unlock();
    spd_close(conn);
    lock.lock();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_until(lock, speaking_ >= 0 ? line_deadline_ : Clock::now() + std::chrono::hours(1),
                       [this] { return stop_ || next_ || (want_connect_ && !tried_); });
      if (stop_) break;
      if (speaking_ >= 0 && Clock::now() >= line_deadline_) line_ended_locked();
      const bool may_retry = !tried_ || Clock::now() - last_try_ >= kRetryGap;
      if ((want_connect_ && !tried_) || (next_ && conn_ == nullptr && may_retry)) {
        connect_locked(lock);
      }
      if (!next_) continue;
      std::string line = std::move(*next_);
      next_.reset();
      if (conn_ == nullptr) {
        // No voice: the line is dropped, and the queue is told it ended.
        line_ended_locked();
        continue;
      }
      SPDConnection* conn = conn_;
      lock.unlock();
      const int id = spd_say(conn, SPD_MESSAGE, line.c_str());
      lock.lock();
      if (id < 0) {
        logger("speech")->warn("The speech service refused a line; reconnecting on the next one");
        close_locked(lock);
        status_ = {false, "the speech service stopped answering"};
        line_ended_locked();
        continue;
      }
      logger("speech")->debug("Speaking: {}", line);
      speaking_ = id;
      line_deadline_ = Clock::now() + kLineLimit;
      // A short line may have ended before its id came back to us.
      if (ended_ == id) line_ended_locked();
    }
    if (conn_ != nullptr) close_locked(lock);
  }

  const std::string client_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  SpeechQueue queue_;
  std::optional<std::string> next_;
  SPDConnection* conn_ = nullptr;
  int speaking_ = -1;  // the id of the line being said
  int ended_ = -1;     // the id of the last line the service reported ended
  Clock::time_point line_deadline_{};
  Clock::time_point last_try_{};
  bool want_connect_ = false;
  bool tried_ = false;
  bool stop_ = false;
  SpeechStatus status_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Speaker> Speaker::start(std::string client_name) {
  auto speaker = std::make_shared<SpdSpeaker>(std::move(client_name));
  std::lock_guard active(g_active_mutex);
  g_active = speaker.get();
  return std::shared_ptr<Speaker>(speaker.get(), [speaker](Speaker*) mutable {
    {
      std::lock_guard active(g_active_mutex);
      if (g_active == speaker.get()) g_active = nullptr;
    }
    speaker.reset();
  });
}

}  // namespace kestrune
