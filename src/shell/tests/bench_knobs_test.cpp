/*
 * Runs comma-separated benchmark switches through the parser and checks which end up in the page's
 * query string and which become the shell's own flags.
 */
#include <gtest/gtest.h>

#include "kestrune/shell/bench_knobs.hpp"

namespace kestrune {
namespace {

// Only plain names reach the page's address; the shell's and WebKit's own names are taken out.
TEST(BenchKnobs, PlainNamesGoToThePageAndTheRestToTheShell) {
  struct Case {
    const char* off;
    const char* webkit;
    const char* probe;
    const char* page;
    bool no_delivery;
    unsigned pressure;
  };
  // In the fourth row, "flash,,delivery," leaves flash for the page, turns delivery off and skips
  // the empty items. The fifth row's names hold capitals or characters such as & and #, so none
  // reaches the address.
  const Case cases[] = {
      {"", "", "", "index.html", false, 0},
      {"flash,flags", "", "", "index.html?bench-off=flash,flags", false, 0},
      {"delivery", "", "", "index.html", true, 0},
      {"flash,,delivery,", "", "frames", "index.html?bench-off=flash&bench-probe=frames", true, 0},
      {"x&y=1,../a,Flash,a#b", "", "f%20", "index.html", false, 0},
      {"", "pressure=300", "", "index.html", false, 300},
      {"", "pressure=3x,pressure=", "", "index.html", false, 0},
  };
  for (const Case& c : cases) {
    const BenchKnobs k = parse_bench_knobs(c.off, c.webkit, c.probe);
    EXPECT_EQ(page_with_knobs("index.html", k), c.page) << c.off << " | " << c.probe;
    EXPECT_EQ(k.no_delivery, c.no_delivery) << c.off;
    EXPECT_EQ(k.pressure_limit_mb, c.pressure) << c.webkit;
  }
  // The unknown name at the end does not disturb the two before it.
  const BenchKnobs k = parse_bench_knobs("", "document-viewer,no-page-cache,other");
  EXPECT_TRUE(k.document_viewer_cache);
  EXPECT_TRUE(k.no_page_cache);
  EXPECT_FALSE(parse_bench_knobs("", "").any());
}

}  // namespace
}  // namespace kestrune
