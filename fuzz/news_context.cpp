/*
 * Holds the news context reader and writer to the round-trip check; rejected input must still give
 * a non-empty error text.
 */
#include "kestrune/model/news_context.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_round_trip(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](std::string_view s) { return kestrune::news_context_from_json(s); },
      [](const kestrune::NewsContext& c) { return kestrune::to_json(c); });
  return 0;
}
