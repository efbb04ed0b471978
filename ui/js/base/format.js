// Value formats and colour classes of the alert rows. Pure: no DOM, no page state, so the
// page tests can import this module straight into node.

export const MAX_HEADLINE = 120;

// alert_type -> label, badge class, counter id (in counter order) and colour.
export const ALERT_TYPES = {
  hod_break: { label: 'HOD Break', cls: 'type-hod' },
  lod_break: { label: 'LOD Break', cls: 'type-lod' },
  volume_acceleration: { label: 'Vol Accel', cls: 'type-vol' },
  top_reversal: { label: 'Top Rev', cls: 'type-top' },
  bottom_reversal: { label: 'Bot Rev', cls: 'type-bot' },
  squeeze: { label: 'Squeeze', cls: 'type-sq' },
  micro_squeeze: { label: 'μSQZ', cls: 'type-msq' },
  open_momentum: { label: 'OM', cls: 'type-om' },
  fade_entry: { label: 'Fade', cls: 'type-fade' },
  hod_reversal: { label: 'HODR', cls: 'type-hod-rev' },
  lod_bounce: { label: 'LODB', cls: 'type-lod-bnc' },
};

const own = (obj, key) => typeof key === 'string' && Object.hasOwn(obj, key);

export function isKnownType(alertType) {
  return own(ALERT_TYPES, alertType);
}

export function formatAlertType(alertType) {
  return isKnownType(alertType) ? ALERT_TYPES[alertType].label : String(alertType ?? '');
}

export function alertTypeClass(alertType) {
  return isKnownType(alertType) ? ALERT_TYPES[alertType].cls : null;
}

// Lower-cased tier letter when it is one the style sheet knows; anything else gets no class.
export function tierClass(tierDisplay) {
  const t = String(tierDisplay ?? '').toLowerCase();
  return t === 'a' || t === 'b' || t === 'c' ? `tier-${t}` : null;
}

// Classes of a type badge (`base`, e.g. 'type-badge small') and of a tier badge, with the
// colour class when there is one: the table rows and the dossier's history draw the same badges.
export function typeBadgeClass(alertType, base = 'type-badge') {
  const cls = alertTypeClass(alertType);
  return cls ? `${base} ${cls}` : base;
}

export function tierBadgeClass(tierDisplay) {
  const cls = tierClass(tierDisplay);
  return cls ? `tier-badge ${cls}` : 'tier-badge';
}

// Milliseconds since the epoch, or NaN for a missing or unreadable value.
export function parseInstant(value) {
  if (value === null || value === undefined || value === '') return NaN;
  return new Date(value).getTime();
}

const two = (n) => String(n).padStart(2, '0');

export function formatTime(value) {
  const ms = parseInstant(value);
  if (Number.isNaN(ms)) return '';
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function formatDateTime(value) {
  const ms = parseInstant(value);
  if (Number.isNaN(ms)) return '';
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${formatTime(ms)}`;
}

export function formatSplitDate(value) {
  const ms = parseInstant(value);
  if (Number.isNaN(ms)) return '-';
  const d = new Date(ms);
  return `${two(d.getMonth() + 1)}/${two(d.getDate())}`;
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const present = (v) => v !== null && v !== undefined;

export function formatPrice(price) {
  return `$${isNum(price) ? price.toFixed(2) : '-'}`;
}

export function formatMove(movePercent) {
  if (!isNum(movePercent)) return '-';
  return `${movePercent >= 0 ? '+' : ''}${movePercent.toFixed(1)}%`;
}

export function moveClass(movePercent) {
  return isNum(movePercent) && movePercent < 0 ? 'negative' : 'positive';
}

export function formatRatio(ratio) {
  return `(${isNum(ratio) ? ratio.toFixed(1) : '-'}x)`;
}

// scheme "orange-magenta" -> -om, anything else -> -yr
export function volumeRatioClass(ratio, scheme) {
  const suffix = scheme === 'orange-magenta' ? '-om' : '-yr';
  if (isNum(ratio) && ratio >= 5.0) return `ratio-high${suffix}`;
  if (isNum(ratio) && ratio >= 2.0) return `ratio-medium${suffix}`;
  return 'ratio-normal';
}

// scheme "green-cyan-red" -> -gcr, anything else -> -gyr
export function floatClass(floatShares, scheme) {
  const suffix = scheme === 'green-cyan-red' ? '-gcr' : '-gyr';
  if (!isNum(floatShares) || floatShares === 0) return 'float-normal';
  if (floatShares < 1_000_000) return `float-tiny${suffix}`;
  if (floatShares < 10_000_000) return `float-low${suffix}`;
  if (floatShares > 50_000_000) return `float-high${suffix}`;
  return 'float-normal';
}

export function formatFloatText(floatDisplay) {
  return floatDisplay ? String(floatDisplay) : '-';
}

export function splitClass(splitDate, now = Date.now()) {
  const ms = parseInstant(splitDate);
  if (Number.isNaN(ms)) return 'split-old';
  const days = (now - ms) / 86_400_000;
  if (days <= 30) return 'split-recent';
  if (days <= 90) return 'split-medium';
  return 'split-old';
}

export function sentimentKind(sentiment) {
  const s = isNum(sentiment) ? sentiment : 0;
  if (s >= 0.7) return 'positive';
  if (s <= -0.7) return 'negative';
  return 'neutral';
}

export function formatSentiment(sentiment) {
  const s = isNum(sentiment) ? sentiment : 0;
  return `${s > 0 ? '+' : ''}${s.toFixed(2)}`;
}

// Cut by characters (code points), so an emoji is never split in half.
export function cutHeadline(headline) {
  const chars = Array.from(String(headline ?? ''));
  if (chars.length <= MAX_HEADLINE) return chars.join('');
  return `${chars.slice(0, MAX_HEADLINE - 3).join('')}...`;
}

export function hasHeadlineRow(alert) {
  return alert.has_breaking_news === true && !!alert.news_headline;
}

export function formatHeadline(alert) {
  let text = `⚡ ${cutHeadline(alert.news_headline)}`;
  const at = formatTime(alert.latest_news_ts);
  if (present(alert.latest_news_ts) && at) text += ` (${at})`;
  return text;
}

export function headlineClass(sentiment) {
  return `news-headline-${sentimentKind(sentiment)}`;
}

// The news icon after the symbol, or null when the alert carries no breaking news.
export function formatNewsIcon(alert, now = Date.now()) {
  if (alert.has_breaking_news !== true) return null;
  const newsMs = parseInstant(alert.latest_news_ts);
  const ageMinutes = Number.isNaN(newsMs) ? NaN : (now - newsMs) / 60_000;
  const dim = ageMinutes > 30;
  const label = dim ? 'Recent News' : 'Breaking News';
  const at = formatTime(alert.latest_news_ts);
  const keywords = Array.isArray(alert.breaking_news_keywords) ? alert.breaking_news_keywords : [];
  const tooltip = [
    present(alert.latest_news_ts) && at ? `${label} (${at})` : label,
    alert.news_headline ? String(alert.news_headline) : 'Breaking news available',
    keywords.length ? `Keywords: ${keywords.join(', ')}` : 'No keywords',
    `Sentiment: ${formatSentiment(alert.news_sentiment)}`,
  ].join('\n');
  return { icon: dim ? '📰' : '⚡', label, sentiment: sentimentKind(alert.news_sentiment), dim, tooltip };
}

const KEYWORD_CLASSES = {
  FDA: 'news-badge-fda',
  Crypto: 'news-badge-crypto',
  AI: 'news-badge-ai',
  'Prediction Market': 'news-badge-pred',
};

// { badges: [{text, cls}], more } or null when no badge is shown.
export function formatNewsKeywords(alert) {
  const keywords = Array.isArray(alert.breaking_news_keywords) ? alert.breaking_news_keywords : [];
  if (alert.has_breaking_news !== true || keywords.length === 0) return null;
  const badges = keywords.slice(0, 3).map((k) => {
    const text = String(k);
    const extra = Object.hasOwn(KEYWORD_CLASSES, text) ? KEYWORD_CLASSES[text] : 'news-badge-other';
    return { text, cls: `news-badge ${extra}` };
  });
  return { badges, more: Math.max(0, keywords.length - 3) };
}

const BREAK_TYPES = new Set(['hod_break', 'lod_break', 'open_momentum']);
const BREAK_CODES = new Set(['H', 'L', 'O']);

// The details text as a list of parts {text, cls?, title?}, to be joined by single blanks.
export function formatAlertDetails(alert) {
  const parts = [];
  const signals = Array.isArray(alert.reversal_signals) ? alert.reversal_signals : [];
  if (signals.length) {
    parts.push({ text: signals.join(', '), cls: 'reversal-signals', title: String(alert.details ?? '') });
  } else if (alert.details) {
    parts.push({ text: String(alert.details) });
  }
  if (BREAK_CODES.has(alert.alert_type_code) || BREAK_TYPES.has(alert.alert_type)) {
    const count = alert.break_count;
    if (isNum(count)) {
      const level = count >= 5 ? 'high' : count >= 3 ? 'medium' : 'normal';
      parts.push({ text: `#${count}`, cls: `break-count break-count-${level}` });
    }
    if (isNum(alert.acceleration_ratio)) {
      parts.push({
        text: `Accel:${alert.acceleration_ratio.toFixed(1)}x`,
        cls: `accel-ratio ${volumeRatioClass(alert.acceleration_ratio, 'yellow-red')}`,
      });
    }
    if (isNum(alert.break_velocity) && isNum(count) && count > 1) {
      parts.push({ text: `${alert.break_velocity.toFixed(1)}/min`, cls: 'break-velocity' });
    }
    if (isNum(alert.move_from_close)) {
      const up = alert.move_from_close >= 0;
      parts.push({
        text: `${up ? '+' : ''}${alert.move_from_close.toFixed(1)}%close`,
        cls: `move-from-close ${up ? 'positive' : 'negative'}`,
      });
    }
  }
  if (isNum(alert.volume) && alert.volume > 0) {
    parts.push({ text: `Bar:${alert.volume_display ?? ''}`, cls: 'bar-volume' });
  }
  if (alert.session_volume_display) {
    parts.push({ text: `Ses:${alert.session_volume_display}`, cls: 'session-volume' });
  }
  return parts;
}

export function formatSectorIndustry(alert) {
  const text = [alert.sector, alert.industry].filter((v) => v).join(' / ');
  return text || '-';
}

export function formatSource(alert) {
  let text = alert.data_source ? String(alert.data_source) : '-';
  if (alert.subscription_type) text += ` [${alert.subscription_type}]`;
  return text.toUpperCase();
}

// ISO 3166-1 alpha-3 -> alpha-2 for the countries the service reports most.
export const ALPHA3_TO_ALPHA2 = {
  USA: 'US', GBR: 'GB', CAN: 'CA', CHN: 'CN', JPN: 'JP', DEU: 'DE', FRA: 'FR', AUS: 'AU',
  IND: 'IN', BRA: 'BR', KOR: 'KR', MEX: 'MX', ITA: 'IT', ESP: 'ES', NLD: 'NL', CHE: 'CH',
  SWE: 'SE', NOR: 'NO', DNK: 'DK', FIN: 'FI', IRL: 'IE', ISR: 'IL', SGP: 'SG', HKG: 'HK',
  TWN: 'TW', NZL: 'NZ', ZAF: 'ZA', RUS: 'RU', POL: 'PL', BEL: 'BE', AUT: 'AT', PRT: 'PT',
  GRC: 'GR', CZE: 'CZ', HUN: 'HU', TUR: 'TR', THA: 'TH', MYS: 'MY', IDN: 'ID', PHL: 'PH',
  VNM: 'VN', ARE: 'AE', SAU: 'SA', ARG: 'AR', CHL: 'CL', COL: 'CO', PER: 'PE', LUX: 'LU',
  BMU: 'BM', CYM: 'KY',
};

// The regions the page has a flag picture of (flags/<code>.svg): the ISO 3166-1 codes and nine
// more. Any other code would ask for a file that is not there and draw a broken image.
export const FLAG_CODES = new Set((
  'ac ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq br ' +
  'bs bt bv bw by bz ca cc cd cf cg ch ci ck cl cm cn co cp cr cu cv cw cx cy cz de dg dj dk dm do ' +
  'dz ea ec ee eg eh er es et eu fi fj fk fm fo fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt ' +
  'gu gw gy hk hm hn hr ht hu ic id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr ' +
  'kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu ' +
  'mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm pn pr ps pt pw py ' +
  'qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st sv sx sy sz ta tc td tf tg ' +
  'th tj tk tl tm tn to tr tt tv tw tz ua ug um un us uy uz va vc ve vg vi vn vu wf ws xk ye yt za ' +
  'zm zw'
).split(' '));

// { src, alt } of the flag image, or null. Only a code of the set above ever reaches the path,
// so a country value can never point the image anywhere but a picture in flags/.
export function countryToFlag(country) {
  if (!country) return null;
  let code = String(country).toUpperCase();
  if (code.length === 3 && Object.hasOwn(ALPHA3_TO_ALPHA2, code)) code = ALPHA3_TO_ALPHA2[code];
  const file = code.toLowerCase();
  if (!/^[a-z]{2}$/.test(file) || !FLAG_CODES.has(file)) return null;
  return { src: `flags/${file}.svg`, alt: code };
}

// Float limit in millions, written the shortest way: 10M, 2.5M.
export function formatFloatLimit(maxFloat) {
  return `${String(maxFloat / 1_000_000)}M`;
}

// What an empty list says about its start-up history: loading, or why it could not be had
// (`what` names the list: "alerts", "news").
export function historyText(history, what) {
  if (history?.status === 'loading') return `Loading recent ${what}...`;
  if (history?.status === 'failed') return `Recent ${what} could not be loaded: ${history.error}`;
  return '';
}
