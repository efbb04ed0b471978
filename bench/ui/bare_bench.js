// The bare engine's baseline for the page benchmark: three pages with nothing of the app in
// them, measured in the same window and run as the app's page, so its figures can be read as
// ratios to what the engine itself does on this machine at this moment.
//
// - idle: the frame clock with nothing to do;
// - cells: 30 rows of 10 text cells (fixed heights, `contain: strict`), every cell's text
//   changed in every frame, about what a table in a burst could at most have to redraw;
// - canvas: the same 300 texts drawn with fillText on one canvas in every frame.
//
// window.__bareBench.run({ seconds }) resolves to { idle, cells, canvas }, each the frame
// intervals' summary (count, median, p95, p99, max) and how many were over 50 ms.
(() => {
  const ROWS = 30;
  const CELLS = 10;
  const ROW_PX = 22;
  const FONT = '12px "DejaVu Sans Mono", "Liberation Mono", monospace';

  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const at = (s, q) => (s.length ? s[Math.min(s.length - 1, Math.floor(s.length * q))] : NaN);

  function summary(xs) {
    const s = sorted(xs);
    return {
      count: s.length,
      median: at(s, 0.5),
      p95: at(s, 0.95),
      p99: at(s, 0.99),
      max: s.at(-1) ?? NaN,
      over50: s.filter((x) => x > 50).length,
    };
  }

  // The text of one cell in frame `n`: a figure that changes in every frame, of a cell's width.
  const cellText = (n, r, c) => `${(((n * 31 + r * 7 + c * 13) % 9973) / 7).toFixed(2)} S${(n + r + c) % 400}`;

  // Calls `each(n)` in every animation frame for `seconds` and returns the frame intervals.
  function frames(seconds, each) {
    return new Promise((done) => {
      const intervals = [];
      let last = null;
      let n = 0;
      const end = performance.now() + seconds * 1000;
      const tick = (t) => {
        if (last !== null) intervals.push(t - last);
        last = t;
        if (t >= end) {
          done(summary(intervals));
          return;
        }
        each(n);
        n += 1;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  }

  function stage() {
    document.body.replaceChildren();
    Object.assign(document.body.style, { margin: '0', background: '#0d1117', color: '#c9d1d9', font: FONT });
    return document.body;
  }

  function cellsPage() {
    const body = stage();
    const table = document.createElement('div');
    Object.assign(table.style, { position: 'relative', height: `${ROWS * ROW_PX}px` });
    const cells = [];
    for (let r = 0; r < ROWS; r += 1) {
      const row = document.createElement('div');
      Object.assign(row.style, {
        position: 'absolute', left: '0', right: '0', top: `${r * ROW_PX}px`, height: `${ROW_PX}px`,
        display: 'flex', contain: 'strict',
      });
      for (let c = 0; c < CELLS; c += 1) {
        const cell = document.createElement('div');
        Object.assign(cell.style, { width: '10%', whiteSpace: 'nowrap', overflow: 'hidden', padding: '3px 6px', boxSizing: 'border-box' });
        cell.textContent = cellText(0, r, c);
        row.append(cell);
        cells.push(cell);
      }
      table.append(row);
    }
    body.append(table);
    return (n) => {
      for (let i = 0; i < cells.length; i += 1) cells[i].textContent = cellText(n, Math.floor(i / CELLS), i % CELLS);
    };
  }

  function canvasPage() {
    const body = stage();
    const canvas = document.createElement('canvas');
    const width = Math.max(1, document.documentElement.clientWidth);
    canvas.width = width;
    canvas.height = ROWS * ROW_PX;
    body.append(canvas);
    const g = canvas.getContext('2d');
    const step = width / CELLS;
    return (n) => {
      g.fillStyle = '#0d1117';
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.font = FONT;
      g.fillStyle = '#c9d1d9';
      g.textBaseline = 'top';
      for (let r = 0; r < ROWS; r += 1) {
        for (let c = 0; c < CELLS; c += 1) g.fillText(cellText(n, r, c), c * step + 6, r * ROW_PX + 4);
      }
    };
  }

  // The app's table in small: rows placed by transform, `perFrame` new rows a frame coming in
  // at the top and pushing the others down, the bottom ones refilled for them with texts, a
  // title and data attributes unique to each row, as alert rows are. `without` leaves out one
  // of these ('title', 'attrs', 'move', 'text') to see what a long run keeps of each.
  function rowsPage({ perFrame = 2, without = '' } = {}) {
    const body = stage();
    const table = document.createElement('div');
    Object.assign(table.style, { position: 'relative', height: `${ROWS * ROW_PX}px`, contain: 'strict' });
    const rows = [];
    for (let r = 0; r < ROWS; r += 1) {
      const row = document.createElement('div');
      Object.assign(row.style, { position: 'absolute', left: '0', right: '0', top: '0', height: `${ROW_PX}px`, display: 'flex', contain: 'strict' });
      for (let c = 0; c < CELLS; c += 1) {
        const cell = document.createElement('span');
        Object.assign(cell.style, { width: '10%', whiteSpace: 'nowrap', overflow: 'hidden', padding: '3px 6px', boxSizing: 'border-box' });
        row.append(cell);
      }
      table.append(row);
      rows.push(row);
    }
    body.append(table);
    let serial = 0;
    const fill = (row) => {
      serial += 1;
      if (!without.includes('attrs')) {
        row.setAttribute('data-ts', `2026-12-16T10:00:00.${serial}Z`);
        row.setAttribute('data-price', String(serial / 100));
        row.className = `row kind-${serial % 7}`;
      }
      let c = 0;
      for (const cell of row.children) {
        if (!without.includes('text')) cell.textContent = cellText(serial, 0, c);
        if (!without.includes('title') && c === 5) cell.title = `details of alert ${serial}: ${cellText(serial, 1, c)}`;
        c += 1;
      }
    };
    rows.forEach(fill);
    return () => {
      for (let k = 0; k < perFrame; k += 1) rows.unshift(rows.pop());
      for (let k = 0; k < perFrame; k += 1) fill(rows[k]);
      rows.forEach((row, i) => {
        if (!without.includes('move') || i < perFrame) row.style.transform = `translateY(${i * ROW_PX}px)`;
      });
    };
  }

  // Runs one page until the view is closed, for a memory soak: 'idle', 'cells', 'canvas' or
  // 'rows[:without]'.
  function soak(kind) {
    const [name, without = ''] = kind.split(':');
    const pages = { idle: () => () => {}, cells: cellsPage, canvas: canvasPage, rows: () => rowsPage({ without }) };
    const each = (pages[name] ?? pages.idle)();
    let n = 0;
    const tick = () => {
      each(n);
      n += 1;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }

  async function run({ seconds = 10 } = {}) {
    stage();
    const idle = await frames(seconds, () => {});
    const cells = await frames(seconds, cellsPage());
    const canvas = await frames(seconds, canvasPage());
    stage();
    return { engine: navigator.userAgent, idle, cells, canvas };
  }

  window.__bareBench = { run, soak };
})();
