// The page benchmark's measurements, run inside the page in either engine: headless Chromium
// (bench/ui/run.mjs, events fired through the page tests' fake bridge) and the real WebKitGTK
// window (bench/shell/bench_shell_page, events emitted by the shell). Only how the events are
// delivered differs; both call window.__pageBench.run(deliver) and get the same figures.
//
// deliver(rate, seconds) resolves once `rate` new-alert events per second have been handed to
// the page for `seconds`, each stamped with the wall-clock time at which it was sent.
(() => {
  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const at = (s, q) => (s.length ? s[Math.min(s.length - 1, Math.floor(s.length * q))] : NaN);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // the page's own modules, named from the page's address (a user script has none of its own)
  const mod = (path) => import(new URL(path, document.baseURI).href);

  function summary(xs) {
    const s = sorted(xs);
    return { count: s.length, median: at(s, 0.5), p95: at(s, 0.95), p99: at(s, 0.99), max: s.at(-1) ?? NaN };
  }

  // Time of one user change (filter, sort or grouping) with everything held: the change's own
  // script, then the style and layout it causes, forced at once; the median of `repeat`, and
  // the median of the script alone.
  async function changes(repeat) {
    const { drawNow } = await mod('./js/base/scheduler.js');
    const { state } = await mod('./js/base/state.js');
    const { sortBy, setGrouping } = await mod('./js/table/filters.js');
    const kinds = {
      filter: () => {
        state.filters.tier_c = !state.filters.tier_c;
        drawNow('alerts');
      },
      sort: () => sortBy(state.sortColumn === 'time' ? 'price' : 'time'),
      // the page keeps the orders last used; a column not sorted lately costs a whole sort
      coldSort: () => sortBy(COLD_COLUMNS[(coldAt += 1) % COLD_COLUMNS.length]),
      grouping: () => setGrouping(!state.groupingEnabled),
    };
    const COLD_COLUMNS = ['symbol', 'volume', 'float', 'type', 'split', 'tier'];
    let coldAt = 0;
    const out = {};
    for (const [name, act] of Object.entries(kinds)) {
      const times = [];
      const scripts = [];
      for (let i = 0; i < repeat + 4; i += 1) {
        await frame();
        await sleep(0);
        const t0 = performance.now();
        act();
        const t1 = performance.now();
        void document.body.offsetHeight;
        if (i >= 4) {
          times.push(performance.now() - t0);
          scripts.push(t1 - t0);
        }
      }
      // back to the view the burst starts from
      if (name === 'filter' && !state.filters.tier_c) kinds.filter();
      if (name === 'sort' && state.sortColumn !== 'time') kinds.sort();
      if (name === 'coldSort') sortBy('time');
      if (name === 'grouping' && state.groupingEnabled) kinds.grouping();
      if (state.sortDirection !== 'desc') sortBy('time');
      out[name] = { ...summary(times), script: summary(scripts).median };
    }
    return out;
  }

  // Frame intervals and wire-to-pixel times (an alert's timestamp to the frame in which its
  // first row is drawn) while `deliver` runs. With `withClicks`, twice a second a click on the
  // tier C filter pill is queued as a task, as an input event would be; its latency runs from
  // then to the first frame after its handler (the frame that draws the filtered table).
  async function burst(deliver, rate, seconds, withClicks = false) {
    const { setDrawProbe } = await mod('./js/table/table_view.js');
    const frames = [];
    const wire = [];
    const clicks = [];
    const clickFrames = [];
    const pill = document.querySelector('label[for="filter-tier-c"]');
    let click = null;
    let last = null;
    let running = true;
    const onFrame = (t) => {
      if (last !== null) frames.push(t - last);
      last = t;
      if (click) {
        click.frames += 1;
        if (click.handled) {
          clicks.push(performance.now() - click.queued);
          clickFrames.push(click.frames);
          click = null;
        }
      }
      if (running) requestAnimationFrame(onFrame);
    };
    const clicker = setInterval(() => {
      if (click || !withClicks) return;
      const probe = { queued: performance.now(), frames: 0, handled: false };
      click = probe;
      setTimeout(() => {
        pill.click();
        probe.handled = true;
      }, 0);
    }, 500);
    requestAnimationFrame(onFrame);
    setDrawProbe((alert) => {
      const sent = Date.parse(alert.timestamp);
      if (!Number.isNaN(sent)) wire.push(Date.now() - sent);
    });
    const before = Number(document.getElementById('stat-total-count').textContent);
    await deliver(rate, seconds);
    clearInterval(clicker);
    await sleep(300);
    running = false;
    // the table goes back to the view the next run starts from
    if (!document.getElementById('filter-tier-c').checked) pill.click();
    setDrawProbe(null);
    const f = summary(frames);
    return {
      rate,
      seconds,
      frames: f,
      over50: frames.filter((x) => x > 50).length,
      wire: summary(wire),
      clicks: { ...summary(clicks), frames: clickFrames.length ? Math.max(...clickFrames) : NaN },
      drawnRows: document.querySelectorAll('#alert-tbody tr').length,
      tableRows: (await mod('./js/table/table_view.js')).allLines().length,
      heldBefore: before,
      heldAfter: Number(document.getElementById('stat-total-count').textContent),
      domNodes: document.getElementsByTagName('*').length,
    };
  }

  async function run(deliver, { repeat = 20, seconds = 10, rates = [500, 100] } = {}) {
    document.getElementById('startup-tip')?.classList.add('hidden');
    const result = { engine: navigator.userAgent, changes: await changes(repeat), bursts: [] };
    for (const rate of rates) result.bursts.push(await burst(deliver, rate, seconds));
    // input during the fastest burst, in a run of its own so its redraws stay out of the above
    result.input = await burst(deliver, rates[0], Math.min(seconds, 5), true);
    return result;
  }

  window.__pageBench = { run };
})();
