// Whether the page itself holds on to memory in a long stream: headless Chromium over the real
// ui/ files, new alerts at RATE a second with 1,000 held, and every INTERVAL seconds a forced
// garbage collection, then the live JavaScript heap and the page's element count.
//
//   node bench/ui/heap.mjs                    (MINUTES=5 RATE=50 INTERVAL=30)

import { baseReplies, launch, openPage, SETTINGS, startServer } from '../../tests/ui/harness.mjs';
import { makeAlerts } from './run.mjs';

const MINUTES = Number(process.env.MINUTES ?? 5);
const RATE = Number(process.env.RATE ?? 50);
const INTERVAL = Number(process.env.INTERVAL ?? 30);

const { server, url } = await startServer();
const browser = await launch();
try {
  const replies = baseReplies({
    get_alerts: { result: [] },
    get_settings: { result: { ...SETTINGS, max_alerts: 1000 } },
  });
  const page = await openPage(browser, url, { replies });
  const cdp = await page.context().newCDPSession(page);
  // ten batches a second, as the shell hands them over
  await page.evaluate(
    ({ templates, perBatch }) => {
      let i = 0;
      setInterval(() => {
        for (let k = 0; k < perBatch; k += 1) {
          const t = templates[i % templates.length];
          window.__fire('new-alert', { ...t, timestamp: new Date().toISOString() });
          i += 1;
        }
      }, 100);
    },
    { templates: makeAlerts(400, 7, Date.now()), perBatch: Math.max(1, Math.round(RATE / 10)) },
  );
  console.log(`${RATE} alerts/s for ${MINUTES} min, 1,000 held; after a forced collection:`);
  const used = [];
  for (let s = 0; s <= MINUTES * 60; s += INTERVAL) {
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
    used.push(heap.usedSize / 1e6);
    console.log(`  ${String(s).padStart(4)} s: live heap ${used.at(-1).toFixed(2)} MB, ${elements} elements`);
    if (s + INTERVAL <= MINUTES * 60) await new Promise((r) => setTimeout(r, INTERVAL * 1000));
  }
  console.log(`live heap from the first minute to the end: ${(used.at(-1) - used[Math.min(used.length - 1, Math.ceil(60 / INTERVAL))]).toFixed(2)} MB`);
} finally {
  await browser.close();
  server.close();
}
