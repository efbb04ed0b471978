#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The API key's entry in the desktop's Secret Service (default collection).
inline constexpr std::string_view kKeyringService = "kestrune-alert-monitor-gui";
inline constexpr std::string_view kKeyringUsername = "api-key";

// Upper bound for one call to the store. Unlocking may show the store's own prompt, so it is
// generous; it exists so that a store that never answers cannot stall the caller for ever.
inline constexpr std::chrono::seconds kKeyringCallTimeout{60};

// Replaces that bound for the calls that follow (for callers that cannot wait so long).
void set_keyring_call_timeout(std::chrono::milliseconds timeout);

// Stores the key as the entry's secret, replacing any earlier one. The error text never holds
// the key.
std::expected<void, std::string> keyring_set(std::string_view api_key);

// Removes the entry. Succeeds also when there was no entry.
std::expected<void, std::string> keyring_delete();

// Reads the entry's secret without logging: no entry is nothing, any failure of the store (also
// a secret that is not UTF-8) is its error text.
std::expected<std::optional<std::string>, std::string> keyring_read();

// Reads the entry's secret. No entry: nothing, silently. Any failure of the store: a WARN line
// "Failed to read API key from keyring: <reason>" and nothing.
std::optional<std::string> keyring_get();

}  // namespace kestrune
