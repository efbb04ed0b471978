#pragma once

// The API key's store, kept off the task runtime and the GTK thread: every call to the Secret
// Service runs on one thread of its own, so a locked or silent keyring delays only the store.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

// The three blocking calls to a secret store. Each may take as long as the store does.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::expected<void, std::string> store(const std::string& key) = 0;
  virtual std::expected<void, std::string> remove() = 0;
  // No entry: nothing. A failure is an error text (never the key).
  virtual std::expected<std::optional<std::string>, std::string> read() = 0;
};

// The desktop's Secret Service through libsecret (keyring_set / keyring_delete / keyring_read).
std::shared_ptr<SecretBackend> secret_service_backend();

class KeyStore {
 public:
  // Result of the start-up read: the key (or none), or the store's error text.
  using ReadResult = std::expected<std::optional<std::string>, std::string>;

  explicit KeyStore(std::shared_ptr<SecretBackend> backend);
  // Does not wait for a call still in the store: that call finishes (or is given up by the
  // backend) on its own thread.
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Starts the read of the stored key and waits for it at most `limit`. Nothing when the store
  // has not answered by then; `late` is called on the store's thread once it does.
  std::optional<ReadResult> read(std::chrono::milliseconds limit,
                                 std::function<void(ReadResult)> late);

  // Makes the store hold `key` (none or empty: no entry) and returns at once. Nothing is sent
  // when the store is known to hold that already; a request still waiting is replaced by this
  // one, so the store ends with the last key asked for.
  void put(std::optional<std::string> key);

  // Waits until no request is waiting or running, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrune
