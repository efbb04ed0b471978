#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Aborts (so libFuzzer records the input) when a property of the readers and writers breaks.
inline void fuzz_check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// For every reader: what we write must read back, and writing that again gives the same text.
// (The first write may differ from the input: a 32-bit value can overflow to a null, say.)
template <typename Read, typename Write>
void fuzz_round_trip(std::string_view input, Read read, Write write) {
  auto first = read(input);
  if (!first) {
    fuzz_check(!first.error().empty(), "error without a text");
    return;
  }
  const std::string once = write(*first);
  auto second = read(once);
  fuzz_check(second.has_value(), "written text does not read back", once);
  const std::string twice = write(*second);
  auto third = read(twice);
  fuzz_check(third.has_value() && write(*third) == twice, "writing is not stable", twice);
}
