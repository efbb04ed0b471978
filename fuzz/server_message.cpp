/*
 * Requires that a server message which parses can be written, read back and written again to the
 * same text.
 */
#include "kestrune/model/server_message.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries the length, so zero bytes inside the input reach the reader too.
  fuzz_round_trip(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](std::string_view s) { return kestrune::server_message_from_json(s); },
      [](const kestrune::ServerMessage& m) { return kestrune::to_json(m); });
  return 0;
}
