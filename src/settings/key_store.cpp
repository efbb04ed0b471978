/*
 * Puts a blocking secret store behind one worker thread, so callers decide how long they wait for
 * it. They leave work in a one-slot `read` or a one-slot `put` of the shared state and wake the
 * worker, which takes the read first and calls the backend with the lock released. Reads and
 * writes both update `known`, which lets run() skip a write that would change nothing. Worker and
 * KeyStore own the state jointly, so it outlives a KeyStore destroyed in mid-call.
 */
#include "kestrune/settings/key_store.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "kestrune/settings/keyring.hpp"
#include "settings_log.hpp"

namespace kestrune {
namespace {

class SecretServiceBackend final : public SecretBackend {
 public:
  std::expected<void, std::string> store(const std::string& key) override {
    return keyring_set(key);
  }
  std::expected<void, std::string> remove() override { return keyring_delete(); }
  std::expected<std::optional<std::string>, std::string> read() override { return keyring_read(); }
};

// One start-up read and whoever waits for it.
struct ReadWait {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<KeyStore::ReadResult> result;
  // Guarded by `mutex` like `result`: whichever side locks first decides whether the answer goes
  // to the waiting caller or to `late`.
  bool abandoned = false;
  std::function<void(KeyStore::ReadResult)> late;
};

}  // namespace

std::shared_ptr<SecretBackend> secret_service_backend() {
  return std::make_shared<SecretServiceBackend>();
}

struct KeyStore::Shared {
  explicit Shared(std::shared_ptr<SecretBackend> b) : backend(std::move(b)) {}

  std::shared_ptr<SecretBackend> backend;
  std::mutex mutex;
  std::condition_variable wake;  // work arrived or stop
  std::condition_variable idle;  // nothing waiting or running
  std::shared_ptr<ReadWait> read;
  // Outer: a write is waiting; inner: the key it asks for (none: remove the entry).
  std::optional<std::optional<std::string>> put;
  // What the store is known to hold; unknown before a read and after a failed call.
  std::optional<std::optional<std::string>> known;
  // Set while run() works on something it has already taken out of its slot; without it wait_idle
  // would report idle during a backend call.
  bool running = false;
  bool stop = false;
};

KeyStore::KeyStore(std::shared_ptr<SecretBackend> backend)
    : shared_(std::make_shared<Shared>(std::move(backend))) {
  // Detached: a store that never answers must not hold up the end of the process.
  std::thread(run, shared_).detach();
}

KeyStore::~KeyStore() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
}

void KeyStore::run(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&] { return s->stop || s->read || s->put; });
    // Stop wins over waiting work: a put not yet taken is dropped, so a caller who needs it
    // written calls wait_idle before destruction.
    if (s->stop) return;
    s->running = true;
    if (auto wait = std::exchange(s->read, nullptr)) {
      lock.unlock();
      ReadResult result = s->backend->read();
      lock.lock();
      if (result) {
        s->known.emplace(*result);
      } else {
        s->known.reset();
      }
      lock.unlock();
      std::function<void(ReadResult)> late;
      {
        std::lock_guard waited(wait->mutex);
        if (wait->abandoned) {
          late = std::move(wait->late);
        } else {
          wait->result = result;
        }
      }
      wait->done.notify_all();
      // Runs on the worker thread with no lock held, so it may call put(). It can also run after
      // the KeyStore is gone, so what it captures must live that long.
      if (late) late(std::move(result));
      lock.lock();
    } else {
      std::optional<std::string> key = std::move(*s->put);
      s->put.reset();
      // With "k" known to be stored, put("k") makes no call, and neither does a removal when the
      // store is known to hold none.
      if (!(s->known.has_value() && *s->known == key)) {
        s->known.reset();  // unknown while the call runs
        lock.unlock();
        const auto done = key ? s->backend->store(*key) : s->backend->remove();
        lock.lock();
        if (done) {
          s->known.emplace(std::move(key));
        } else if (key) {
          settings_detail::logger()->warn("Failed to store API key in keyring: {}", done.error());
        } else {
          settings_detail::logger()->warn("Failed to delete API key from keyring: {}",
                                          done.error());
        }
      }
    }
    s->running = false;
    if (!s->read && !s->put) s->idle.notify_all();
  }
}

std::optional<KeyStore::ReadResult> KeyStore::read(std::chrono::milliseconds limit,
                                                   std::function<void(ReadResult)> late) {
  auto wait = std::make_shared<ReadWait>();
  wait->late = std::move(late);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->read = wait;
  }
  shared_->wake.notify_all();
  std::unique_lock lock(wait->mutex);
  if (!wait->done.wait_for(lock, limit, [&] { return wait->result.has_value(); })) {
    wait->abandoned = true;
    return std::nullopt;
  }
  return std::move(wait->result);
}

void KeyStore::put(std::optional<std::string> key) {
  // An empty key becomes a request to remove the entry.
  if (key && key->empty()) key.reset();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->put.emplace(std::move(key));
  }
  shared_->wake.notify_all();
}

bool KeyStore::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(
      lock, limit, [&] { return !shared_->running && !shared_->read && !shared_->put; });
}

}  // namespace kestrune
