/*
 * Checks that a time which parses comes back as the same value after formatting.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "kestrune/model/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto t = kestrune::parse_rfc3339(input);
  if (!t) return 0;
  const std::string text = kestrune::format_rfc3339(*t);
  auto back = kestrune::parse_rfc3339(text);
  // Times are compared, not texts, since RFC 3339 can spell one instant with different offsets.
  fuzz_check(back.has_value() && *back == *t, "formatted time does not read back", text);
  return 0;
}
