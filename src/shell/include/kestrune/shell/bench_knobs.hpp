#pragma once
// Benchmark-only switches for the soak's ablation runs: parts of the page or of the shell turned
// off, and WebKit's memory knobs turned on, from the environment. Never a user setting: the app
// reads them at start-up only when KESTRUNE_BENCH_OFF or KESTRUNE_BENCH_WEBKIT is set.
//
//   KESTRUNE_BENCH_OFF=flash,flags,delivery   page activities off (handed to the page as
//                                             ?bench-off=...); "delivery" off in the shell:
//                                             batches are taken and dropped
//   KESTRUNE_BENCH_PROBE=frames               page measurements on (?bench-probe=...)
//   KESTRUNE_BENCH_WEBKIT=document-viewer,no-page-cache,pressure=300
//                                             cache model, page cache, the page process's
//                                             memory-pressure limit in MB

#include <string>
#include <string_view>

namespace kestrune {

struct BenchKnobs {
  // Page activity names, comma-separated, only [a-z-] in each; empty for none.
  std::string page_off;
  // Page measurements switched on, in the same form.
  std::string page_probe;
  // The page's event batches are taken from the queue and dropped, never evaluated in the page.
  bool no_delivery = false;
  bool document_viewer_cache = false;
  bool no_page_cache = false;
  // WebKit's memory-pressure handler in the page's process: its limit in MB (0: WebKit's own).
  unsigned pressure_limit_mb = 0;

  bool any() const {
    return !page_off.empty() || !page_probe.empty() || no_delivery || document_viewer_cache ||
           no_page_cache || pressure_limit_mb > 0;
  }
};

// Unknown or malformed names are left out, so nothing odd reaches the page's address.
BenchKnobs parse_bench_knobs(std::string_view off, std::string_view webkit,
                             std::string_view probe = {});
BenchKnobs bench_knobs_from_env();

// "index.html" with "?bench-off=...&bench-probe=..." when the page has switches.
std::string page_with_knobs(std::string_view page, const BenchKnobs& knobs);

}  // namespace kestrune
