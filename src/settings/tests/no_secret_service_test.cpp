// Runs on a session bus without a Secret Service, or with no session bus at all
// (keyring_session.sh no-service / no-bus).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/keyring.hpp"
#include "kestrune/settings/runtime_settings.hpp"
#include "test_home.hpp"

namespace kestrune {
namespace {

// Unlike the Keyring fixture it does no cleanup of the store, since keyring_delete is expected to
// fail here.
class NoSecretService : public testing::TempHome {};

TEST_F(NoSecretService, CallsFailWithoutCrashing) {
  LogCapture log;
  EXPECT_EQ(keyring_get(), std::nullopt);
  // The return value is the same nullopt as for a missing entry. Only this warning tells an
  // unreachable store from an empty one.
  EXPECT_EQ(log.count("WARN", "Failed to read API key from keyring: "), 1u) << log.dump();
  auto set = keyring_set("never-stored");
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  // The error text may be shown or logged by callers, so it must not quote the secret that could
  // not be stored.
  EXPECT_EQ(set.error().find("never-stored"), std::string::npos) << set.error();
  // With a working store, deleting a missing entry succeeds. Here nothing is known about the
  // entry, so the call has to report failure.
  EXPECT_FALSE(keyring_delete());
}

TEST_F(NoSecretService, StartupWarnsAndRunsWithoutKey) {
  write_settings(R"({"min_tier":"B","max_alerts":5,"audio_alerts":true})");
  LogCapture log;
  const RuntimeSettings s = load_settings_for_startup();
  EXPECT_EQ(s.min_tier, "B");
  EXPECT_EQ(s.api_key, std::nullopt);
  EXPECT_EQ(log.count("WARN", "Failed to read API key from keyring: "), 1u) << log.dump();
}

TEST_F(NoSecretService, KeyFromAnOlderFileIsUsedAndTheFileLeftAlone) {
  const std::string key = "legacy-key-456";
  const std::string text = R"({"api_key":")" + key +
                           R"(","min_tier":"C","max_alerts":1,"audio_alerts":true,
                              "websocket_url":"ws://h:1/api/ws/alerts"})";
  write_settings(text);
  LogCapture log;
  const RuntimeSettings s = load_settings_for_startup();
  EXPECT_EQ(s.api_key, key);
  EXPECT_EQ(s.api_url, "http://h:1");
  // The file is still the only place that holds the key, because moving it to the store failed.
  // Saving would write null for it and lose it, so the text must stay identical, and the derived
  // api_url lives in memory only.
  EXPECT_EQ(read_text(settings_file()), text);
  EXPECT_FALSE(log.contains("", "Settings saved to")) << log.dump();
  EXPECT_FALSE(log.contains("", key)) << log.dump();
}

// Owns the Secret Service's name on the session bus and never answers a call: the store that
// hangs. Uses its own connection, so only calls addressed to it are swallowed.
class SilentSecretService {
 public:
  // Does not throw: a failed step leaves its message in error_ and returns early, and an empty
  // error_ means the name is owned. The test has to check error() before relying on the silence.
  SilentSecretService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      // A private connection instead of the shared one from g_bus_get_sync, as the filter below
      // would otherwise see messages meant for other users of that connection. The message bus
      // flag makes GDBus send the initial Hello that the bus requires.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_ == nullptr) {
      error_ = error != nullptr ? error->message : "no connection";
      g_clear_error(&error);
      return;
    }
    // Installed before the name is requested, so there is no moment at which a call reaches this
    // connection and GDBus answers it with an error.
    g_dbus_connection_add_filter(connection_, &swallow_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      error_ = error->message;
      g_clear_error(&error);
      return;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // As queueing is refused, another reply code means that some other process keeps the name, and
    // calls would reach that one instead.
    if (code != 1) error_ = "name not owned";  // 1: primary owner
  }
  ~SilentSecretService() {
    if (connection_ == nullptr) return;
    // Closing the connection makes the bus release the name, so later tests again find no service.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  const std::string& error() const { return error_; }

 private:
  // GDBus runs filters on its worker thread, so this touches no members. A filter owns the message
  // it is given: it must either return it or unref it and return null, which drops it. Replies and
  // outgoing messages pass through, or the RequestName call itself would never complete.
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  std::string error_;
};

// Needs a session bus (not run in the no-bus variant).
TEST_F(NoSecretService, StoreThatNeverAnswersIsGivenUpOn) {
  SilentSecretService silent;
  ASSERT_EQ(silent.error(), "");
  // The test waits out this limit in each of the two calls below, so it is shortened. It stays in
  // force beyond this test unless it is put back.
  set_keyring_call_timeout(std::chrono::milliseconds(1500));
  LogCapture log;
  EXPECT_EQ(keyring_get(), std::nullopt);
  auto set = keyring_set("k");
  // Put back before the checks, because a failing ASSERT leaves the function and would pass the
  // short limit on to later tests.
  set_keyring_call_timeout(kKeyringCallTimeout);
  EXPECT_EQ(log.count("WARN",
                      "Failed to read API key from keyring: the Secret Service did not "
                      "answer within 1500 ms"),
            1u)
      << log.dump();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "the Secret Service did not answer within 1500 ms");
}

}  // namespace
}  // namespace kestrune
