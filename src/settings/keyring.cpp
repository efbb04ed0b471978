#include "kestrune/settings/keyring.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "settings_log.hpp"

namespace kestrune {
namespace {

// Items are found by the two attributes alone, so an entry made by another client with the same
// attributes is the same entry.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {
      "org.kestrune.Monitor.ApiKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

const std::string& service_attr() {
  static const std::string value(kKeyringService);
  return value;
}

const std::string& username_attr() {
  static const std::string value(kKeyringUsername);
  return value;
}

std::atomic<std::chrono::milliseconds> call_timeout{kKeyringCallTimeout};

// Cancels the call it guards when the store has not answered in time. libsecret's blocking calls
// wait for prompts without a limit of their own.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit),
        cancellable_(g_cancellable_new()),
        watchdog_([this, limit](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    stop();
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }

  // The reason of a failed call, with the timeout named when the deadline caused it.
  std::string reason(GError* error) {
    stop();
    std::string text =
        expired_ ? fmt::format("the Secret Service did not answer within {} ms", limit_.count())
                 : std::string(error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return text;
  }

 private:
  void stop() {
    if (!watchdog_.joinable()) return;
    watchdog_.request_stop();
    watchdog_.join();
  }

  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool expired_ = false;
  std::jthread watchdog_;  // last: stops before the members it uses go away
};

}  // namespace

void set_keyring_call_timeout(std::chrono::milliseconds timeout) {
  call_timeout.store(timeout);
}

std::expected<void, std::string> keyring_set(std::string_view api_key) {
  const std::string secret(api_key);
  Deadline deadline(call_timeout.load());
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(
      api_key_schema(), SECRET_COLLECTION_DEFAULT, "kestrune Monitor API key", secret.c_str(),
      deadline.cancellable(), &error, "service", service_attr().c_str(), "username",
      username_attr().c_str(), nullptr);
  if (!stored) return std::unexpected(deadline.reason(error));
  return {};
}

std::expected<void, std::string> keyring_delete() {
  Deadline deadline(call_timeout.load());
  GError* error = nullptr;
  // FALSE without an error means nothing matched: the entry is gone either way.
  secret_password_clear_sync(api_key_schema(), deadline.cancellable(), &error, "service",
                             service_attr().c_str(), "username", username_attr().c_str(), nullptr);
  if (error != nullptr) return std::unexpected(deadline.reason(error));
  return {};
}

std::expected<std::optional<std::string>, std::string> keyring_read() {
  Deadline deadline(call_timeout.load());
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      api_key_schema(), deadline.cancellable(), &error, "service", service_attr().c_str(),
      "username", username_attr().c_str(), nullptr);
  if (error != nullptr) return std::unexpected(deadline.reason(error));
  if (value == nullptr) return std::optional<std::string>();  // no entry
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::expected<std::optional<std::string>, std::string> key;
  if (g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    key.emplace(std::string(data, length));
  } else {
    key = std::unexpected(std::string("the stored secret is not valid UTF-8"));
  }
  secret_value_unref(value);
  return key;
}

std::optional<std::string> keyring_get() {
  auto key = keyring_read();
  if (key) return std::move(*key);
  settings_detail::logger()->warn("Failed to read API key from keyring: {}", key.error());
  return std::nullopt;
}

}  // namespace kestrune
