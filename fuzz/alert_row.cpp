/*
 * Gives the same bytes to the single-row reader and the list reader, and holds each to the
 * round-trip check.
 */
#include "kestrune/model/alert_row.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_round_trip(
      input, [](std::string_view s) { return kestrune::alert_row_from_json(s); },
      [](const kestrune::AlertRow& r) { return kestrune::to_json(r); });
  fuzz_round_trip(
      input, [](std::string_view s) { return kestrune::alert_rows_from_json(s); },
      [](const std::vector<kestrune::AlertRow>& rows) {
        // The list is written through a span, so the vector the reader returned is wrapped first.
        return kestrune::to_json(std::span<const kestrune::AlertRow>(rows));
      });
  return 0;
}
