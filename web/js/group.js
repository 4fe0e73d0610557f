// How long ago something happened, for people.

import { t } from './core/i18n.js';

/** "just now", "5m ago", "3h ago", "2d ago" for `last` seen at `now` (both ms). */
export function relTime(last, now) {
  if (typeof last !== 'number' || !(last > 0)) return t('resume.relTime.unknown', undefined, 'unknown');
  const secs = Math.floor((now - last) / 1000);
  if (secs < 60) return t('resume.relTime.justNow', undefined, 'just now');
  const mins = Math.floor(secs / 60);
  if (mins < 60) return t('resume.relTime.minutesAgo', { mins }, '{mins}m ago');
  const hours = Math.floor(mins / 60);
  if (hours < 24) return t('resume.relTime.hoursAgo', { hours }, '{hours}h ago');
  return t('resume.relTime.daysAgo', { days: Math.floor(hours / 24) }, '{days}d ago');
}
