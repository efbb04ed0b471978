// The live table's alerts as they pass the filters, in the table's order, saved as CSV or JSON
// through the desktop's save dialog. The page names the rows; the core writes them from its own
// list, so the file holds what the service sent.

import { invoke } from '../base/bridge.js';
import { filteredAlerts } from './table.js';
import { showNotice } from '../base/notice.js';

export const liveRowName = (a) => `${a.timestamp} ${a.symbol} ${a.alert_type}`;

export async function exportLiveTable(format) {
  const alerts = filteredAlerts().map(liveRowName);
  try {
    const done = await invoke('export_alerts', { alerts, format });
    if (done === null) return; // cancelled in the dialog
    showNotice(`Exported ${done.rows} ${done.rows === 1 ? 'alert' : 'alerts'} to ${done.path}`);
  } catch (err) {
    showNotice(`Export failed: ${err}`);
    console.error('Live table export failed:', err);
  }
}
