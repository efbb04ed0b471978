// The float-filter banner above the table, refreshed with every full table render.

import { state } from '../base/state.js';
import { bannerText, countFloatHidden } from '../base/filter_logic.js';

export function refreshBanner() {
  const banner = document.getElementById('active-filter-banner');
  const limit = state.filters.max_float;
  if (limit > 0 && !state.bannerDismissed) {
    document.getElementById('filter-banner-text').textContent = bannerText(
      limit,
      countFloatHidden(state.alerts, limit),
    );
    banner.classList.remove('hidden');
  } else {
    banner.classList.add('hidden');
  }
}
