#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::testing {

// The desktop's own command-line client of the Secret Service: an independent reader and writer
// of the API key's entry.
inline std::optional<std::string> secret_tool_lookup() {
  std::FILE* p =
      ::popen("secret-tool lookup service kestrune-alert-monitor-gui username api-key", "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

inline bool secret_tool_store(std::string_view secret) {
  std::FILE* p = ::popen(
      "secret-tool store --label=test service kestrune-alert-monitor-gui username api-key", "w");
  if (p == nullptr) return false;
  std::fwrite(secret.data(), 1, secret.size(), p);
  return ::pclose(p) == 0;
}

}  // namespace kestrune::testing
