// Served by the window's own scheme under the window's policy: runs the hostile bodies through
// the page's sanitiser and hands the report to the test through the bridge.
import { sanitizeArticle } from './js/panes/sanitize.js';
import { HOSTILE_BODIES, runSanitizerCases } from './hostile_bodies.mjs';

const bridge = window.__KESTRUNE__;
runSanitizerCases(sanitizeArticle, HOSTILE_BODIES)
  .then((report) => bridge.invoke('sanitize_report', report))
  .catch((err) => bridge.invoke('sanitize_report', { error: String(err && err.stack ? err.stack : err) }));
