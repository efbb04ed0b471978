// What WebKit itself keeps over a long run of one kind of page work, without the app: one page
// of bench/ui/bare_bench.js ('idle', 'cells', 'canvas' or 'rows[:without]') runs in every frame
// in a plain view of the app's window size (no compositing, as the app paints), while the page
// process's Pss and anonymous memory are read every `interval` seconds. Prints each reading and
// the trends from minute `from`. The page works far harder than the app in a burst (every cell,
// every frame), so a slope shows within minutes.
// Usage (under a display): bench_bare_soak BARE_JS KIND [minutes] [from] [interval seconds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bare_view.hpp"
#include "bench_process.hpp"

int main(int argc, char** argv) {
  using namespace kestrune;
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_bare_soak BARE_JS KIND [minutes] [from] [interval]\n");
    return 2;
  }
  const std::string script = bench::read_file(argv[1]);
  const std::string kind = argv[2];
  const double minutes = argc > 3 ? std::atof(argv[3]) : 10;
  const double from = argc > 4 ? std::atof(argv[4]) : 2;
  const double interval = argc > 5 ? std::atof(argv[5]) : 15;
  // the kind becomes part of the page script: plain names only
  if (script.empty() ||
      kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz:") != std::string::npos || minutes <= 0 ||
      interval <= 0) {
    std::fprintf(stderr, "bench_bare_soak: cannot read the script, or a bad argument\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_bare_soak: no display (run it under run_headless.sh or Xvfb)\n");
    return 1;
  }
  const bench::BareView bare = bench::open_bare_view(nullptr);
  bench::load_bare_page(bare.view, script, "window.__bareBench.soak('" + kind + "');");

  std::printf("bare soak: '%s' for %.1f minutes, page process memory every %.0f s\n", kind.c_str(),
              minutes, interval);
  bench::MemorySeries after;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (int i = 0;; ++i) {
    const auto due = start + std::chrono::duration<double>(i * interval);
    while (Clock::now() < due) {
      if (!g_main_context_iteration(nullptr, FALSE)) usleep(2000);
    }
    const double at = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    const bench::Memory m = bench::tree_pss(getpid());
    std::printf("minute %6.2f: page process Pss %.1f MB, anonymous %.1f MB\n", at, m.web_mb,
                m.web_anon_mb);
    std::fflush(stdout);
    if (at >= from) after.add(m);
    if (at >= minutes) break;
  }
  const double per_minute = 60 / interval;
  std::printf("trend from minute %.1f: page process Pss %+.2f MB a minute, anonymous %+.2f\n", from,
              bench::slope(after.web) * per_minute, bench::slope(after.web_anon) * per_minute);
  gtk_widget_destroy(bare.window);
  return 0;
}
