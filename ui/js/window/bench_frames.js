// Benchmark-only frame probe: every 5 s the log gets how many frames the page drew and how many
// came more than 50 and 100 ms after the one before, which the day benchmark lays over the
// day's phases.

const REPORT_MS = 5000;

export function startFrameProbe() {
  let last = null;
  let frames = 0;
  let over50 = 0;
  let over100 = 0;
  let longest = 0;
  const tick = (now) => {
    if (last !== null) {
      const gap = now - last;
      frames += 1;
      if (gap > 50) over50 += 1;
      if (gap > 100) over100 += 1;
      longest = Math.max(longest, gap);
    }
    last = now;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  setInterval(() => {
    console.info(
      `bench frames: ${frames} frames, ${over50} over 50 ms, ${over100} over 100 ms, longest ${Math.round(longest)} ms`,
    );
    frames = 0;
    over50 = 0;
    over100 = 0;
    longest = 0;
  }, REPORT_MS);
}
