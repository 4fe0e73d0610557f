const fill = (text, params) => String(text).replace(/\{(\w+)\}/g, (m, k) => (params && k in params ? String(params[k]) : m));
export function t(key, params, fallback) { return fill(fallback ?? key, params); }
export function tn(key, count, params, fallback) {
  const form = new Intl.PluralRules('en').select(count);
  return fill(fallback?.[form] ?? fallback?.other ?? key, params);
}
export function fmtNumber(n, opts) { return new Intl.NumberFormat('en', opts).format(n); }
export function getLocale() { return 'en'; }
