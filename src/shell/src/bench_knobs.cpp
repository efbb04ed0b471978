/*
 * Turns comma-separated lists of names into benchmark switches and writes those meant for the page
 * back into its address. Names are filtered while parsing, which is what lets the address be put
 * together later without any encoding.
 */
#include "kestrune/shell/bench_knobs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace kestrune {
namespace {

// Empty items are skipped, so "a,,b" yields "a" and "b". Blanks are not trimmed, and `plain_name`
// then refuses " flash".
template <class Fn>
void for_each_name(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (!name.empty()) fn(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool plain_name(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace

BenchKnobs parse_bench_knobs(std::string_view off, std::string_view webkit,
                             std::string_view probe) {
  BenchKnobs k;
  for_each_name(probe, [&](std::string_view name) {
    if (!plain_name(name)) return;
    if (!k.page_probe.empty()) k.page_probe += ',';
    k.page_probe += name;
  });
  for_each_name(off, [&](std::string_view name) {
    if (name == "delivery") {
      k.no_delivery = true;
    } else if (plain_name(name)) {
      if (!k.page_off.empty()) k.page_off += ',';
      k.page_off += name;
    }
  });
  for_each_name(webkit, [&](std::string_view name) {
    constexpr std::string_view kPressure = "pressure=";
    if (name == "document-viewer") {
      k.document_viewer_cache = true;
    } else if (name == "no-page-cache") {
      k.no_page_cache = true;
    } else if (name.starts_with(kPressure)) {
      const std::string_view mb = name.substr(kPressure.size());
      unsigned v = 0;
      auto [end, ec] = std::from_chars(mb.data(), mb.data() + mb.size(), v);
      // The whole text must be a number that fits: "300" gives 300, while "300MB", an empty value
      // or an overflow leaves the limit as it was.
      if (ec == std::errc() && end == mb.data() + mb.size()) k.pressure_limit_mb = v;
    }
  });
  return k;
}

BenchKnobs bench_knobs_from_env() {
  const char* off = std::getenv("KESTRUNE_BENCH_OFF");
  const char* webkit = std::getenv("KESTRUNE_BENCH_WEBKIT");
  const char* probe = std::getenv("KESTRUNE_BENCH_PROBE");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return parse_bench_knobs(off != nullptr ? off : "", webkit != nullptr ? webkit : "",
                           probe != nullptr ? probe : "");
}

std::string page_with_knobs(std::string_view page, const BenchKnobs& knobs) {
  std::string out(page);
  char sep = '?';
  if (!knobs.page_off.empty()) {
    // `sep` becomes '&' once a first parameter is in, e.g.
    // index.html?bench-off=flash&bench-probe=frames. The std::string matters: a char plus a
    // literal would be pointer arithmetic.
    out += sep + std::string("bench-off=") + knobs.page_off;
    sep = '&';
  }
  if (!knobs.page_probe.empty()) out += sep + std::string("bench-probe=") + knobs.page_probe;
  return out;
}

}  // namespace kestrune
