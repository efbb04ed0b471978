#!/usr/bin/env node
// Renders the page with ~30 realistic alerts through the fake bridge and writes a PNG.
// Usage: node tests/ui/screenshot.mjs [out.png]

import { baseReplies, launch, makeAlert, openPage, startServer } from './harness.mjs';

const out = process.argv[2] ?? 'page.png';

const SYMBOLS = [
  ['NVDA', 'NVIDIA Corporation', 'Technology', 'Semiconductors', 'USA', 2_440_000_000],
  ['SOUN', 'SoundHound AI, Inc.', 'Technology', 'Software - Application', 'USA', 341_000_000],
  ['MULN', 'Mullen Automotive Inc.', 'Consumer Cyclical', 'Auto Manufacturers', 'USA', 4_200_000],
  ['HOLO', 'MicroCloud Hologram Inc.', 'Technology', 'Electronic Components', 'CHN', 820_000],
  ['GME', 'GameStop Corp.', 'Consumer Cyclical', 'Specialty Retail', 'USA', 305_000_000],
  ['BNAI', 'Brand Engagement Network', 'Technology', 'Software', 'USA', 7_600_000],
  ['TOP', 'TOP Financial Group', 'Financial Services', 'Capital Markets', 'HKG', 11_300_000],
  ['ASTS', 'AST SpaceMobile, Inc.', 'Communication Services', 'Telecom Services', 'USA', 180_000_000],
  ['CLOV', 'Clover Health Investments', 'Healthcare', 'Healthcare Plans', 'USA', 48_000_000],
  ['NKLA', 'Nikola Corporation', 'Industrials', 'Farm & Heavy Machinery', 'USA', 21_000_000],
  ['SHOP', 'Shopify Inc.', 'Technology', 'Software - Application', 'CAN', 1_190_000_000],
  ['ARM', 'Arm Holdings plc', 'Technology', 'Semiconductors', 'GBR', 105_000_000],
];
const TYPES = [
  ['hod_break', 'H'], ['lod_break', 'L'], ['volume_acceleration', 'V'], ['top_reversal', 'T'],
  ['bottom_reversal', 'B'], ['squeeze', 'S'], ['micro_squeeze', 'M'], ['open_momentum', 'O'],
  ['fade_entry', 'F'], ['hod_reversal', 'R'], ['lod_bounce', 'D'],
];
const fmt = (n) => (n >= 1e9 ? `${(n / 1e9).toFixed(1)}B` : n >= 1e6 ? `${(n / 1e6).toFixed(1)}M` : `${Math.round(n / 1e3)}K`);

function alerts() {
  const list = [];
  const now = Date.now();
  for (let i = 0; i < 30; i += 1) {
    const [symbol, company, sector, industry, country, float] = SYMBOLS[(i * 7) % SYMBOLS.length];
    const [type, code] = TYPES[(i * 5) % TYPES.length];
    const tier = ['A', 'B', 'C', 'C', 'B'][i % 5];
    const volume = 20_000 + ((i * 7919) % 480_000);
    const news = i % 6 === 1;
    list.push(
      makeAlert({
        timestamp: new Date(now - i * 47_000).toISOString(),
        bar_timestamp: new Date(now - i * 47_000 - 30_000).toISOString(),
        symbol, alert_type: type, alert_type_code: code, tier, tier_display: tier,
        price: 2 + ((i * 37) % 900) / 10, move_percent: ((i * 13) % 40) - 12, volume,
        volume_display: fmt(volume), volume_ratio: [1.1, 2.4, 6.8, 3.1, 0.9, 12.5][i % 6],
        details: ['new high of day', 'break of pre-market high', 'volume 3x average', 'rejected at VWAP'][i % 4],
        reversal_signals: type.includes('reversal') ? ['RSI div', 'wick'] : [],
        country, company_name: company, sector, industry, float_shares: float, float_display: fmt(float),
        reverse_split_date: i % 8 === 3 ? new Date(now - 12 * 86_400_000).toISOString() : null,
        data_source: 'sip', subscription_type: i % 3 === 0 ? 'pro' : undefined,
        break_count: code === 'H' || code === 'L' || code === 'O' ? 1 + (i % 6) : undefined,
        acceleration_ratio: code === 'H' ? 2.6 : undefined,
        session_volume_display: fmt(volume * 40),
        has_breaking_news: news,
        news_headline: news ? `${company} announces FDA clearance for its lead candidate` : undefined,
        news_sentiment: news ? 0.82 : undefined,
        latest_news_ts: news ? new Date(now - 4 * 60_000).toISOString() : undefined,
        breaking_news_keywords: news ? ['FDA', 'AI', 'Earnings', 'Guidance'] : [],
      }),
    );
  }
  return list;
}

const { server, url } = await startServer();
const browser = await launch();
try {
  const page = await openPage(browser, url, {
    timezoneId: 'America/New_York',
    replies: baseReplies({ get_alerts: { result: alerts() }, get_news_connection_status: { result: true } }),
  });
  await page.locator('#startup-tip').waitFor();
  await page.screenshot({ path: out });
  for (const line of page.consoleLines) if (/PAGEERROR|Failed to load/.test(line)) console.error(line);
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  server.close();
}
