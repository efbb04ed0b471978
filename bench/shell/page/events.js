// Counts the alerts the core pushes and reports each round when its end marker arrives; events
// keep their order, so the marker comes after every alert of the round.
const bridge = window.__KESTRUNE__;
let count = 0;
let symbolChars = 0;
bridge.listen('new-alert', (e) => {
  count += 1;
  symbolChars += e.payload.symbol.length;
});
bridge.listen('bench-end', () => {
  const report = { count, symbolChars };
  count = 0;
  symbolChars = 0;
  bridge.invoke('bench_finished', report);
});
bridge.invoke('bench_ready', {});
