// Short forms for people: the table of cases of the formatting functions.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  typeAcronym, baseName, pathSegments, shortenPath, parseTarget, formatBytes, formatEta, etaSeconds,
} from '../../../web/js/format.js';
import { relTime } from '../../../web/js/group.js';

test('parseTarget', () => {
  const rows = [
    ['git@host:2222', { user: 'git', host: 'host', port: '2222' }],
    ['[2001:db8::1]:22', { user: '', host: '[2001:db8::1]', port: '22' }],
    ['2001:db8::1', { user: '', host: '2001:db8::1', port: '' }],
    ['user@', null],
    ['  ann@box  ', { user: 'ann', host: 'box', port: '' }],
    ['a@b@host:7', { user: 'a@b', host: 'host', port: '7' }],
    ['@host', { user: '', host: 'host', port: '' }],
    ['host:port', { user: '', host: 'host:port', port: '' }],
    ['', null], ['   ', null], [undefined, null],
  ];
  for (const [input, want] of rows) assert.deepEqual(parseTarget(input), want, String(input));
});

test('paths', () => {
  const rows = [
    [shortenPath('/Users/ann/src/app/site'), '~/.../app/site'],
    [shortenPath('C:\\Users\\ann\\work\\proj'), '~\\work\\proj'],
    [shortenPath('/'), ''],
    [shortenPath('/home/ann/'), '~'],
    [shortenPath('/srv/a/b/c', 1), 'srv/.../c'],
    [shortenPath('/srv/a/b/c', 0), 'srv/.../c'],
    [shortenPath('\\\\?\\C:\\Users\\Ann\\x\\y\\z'), '~\\...\\y\\z'],
    [baseName('/a/b/c/'), 'c'],
    [baseName('C:\\x\\y'), 'y'],
    [baseName(''), ''],
    [baseName('\\\\?\\UNC\\srv\\share'), 'share'],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
  assert.deepEqual(pathSegments('\\\\?\\UNC\\srv\\share\\d'), ['srv', 'share', 'd']);
  assert.deepEqual(pathSegments('/home/ann/src'), ['~', 'src']);
});

test('byte counts, remaining times and type badges', () => {
  const rows = [
    [formatBytes(1023), '1023 B'], [formatBytes(1024), '1.0 kB'], [formatBytes(102400), '100 kB'],
    [formatBytes(0), '0 B'], [formatBytes(5 * 1024 ** 4), '5120 GB'], [formatBytes(-1), '—'],
    [formatBytes(NaN), '—'], [formatBytes(Infinity), '—'],
    [formatEta(4), 'a moment'], [formatEta(62), '1 min'], [formatEta(75), '1.5 min'], [formatEta(599), '10 min'],
    [formatEta(33), '35 s'], [formatEta(-1), ''], [formatEta(NaN), ''],
    [typeAcronym('my-tool'), 'MYT'], [typeAcronym('claude'), 'CLD'], [typeAcronym('codex'), 'CDX'],
    [typeAcronym('aider'), 'AID'], [typeAcronym('shell'), 'SH'], [typeAcronym(''), ''], [typeAcronym('x'), 'X'],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
});

test('etaSeconds', () => {
  const s = (t, bytes) => ({ t, bytes });
  assert.equal(etaSeconds([s(0, 0)], 100), null);
  assert.equal(etaSeconds([s(0, 0), s(1000, 10)], 0), null);
  assert.equal(etaSeconds([s(0, 0), s(1000, 100)], 100), 0);
  assert.equal(etaSeconds([s(0, 0), s(1000, 10)], 100), 9);
  // the base is the oldest sample inside the window before the last one
  assert.equal(etaSeconds([s(0, 0), s(10000, 50), s(12000, 70)], 170, 5000), 10);
  assert.equal(etaSeconds([s(0, 10), s(1000, 10)], 100), null);
  assert.equal(etaSeconds([s(1000, 0), s(1000, 10)], 100), null);
});

test('relTime', () => {
  const now = 1_700_000_000_000;
  const rows = [
    [relTime(now - 59_000, now), 'just now'], [relTime(now - 60_000, now), '1m ago'],
    [relTime(now - 3_600_000, now), '1h ago'], [relTime(now - 86_400_000 * 3, now), '3d ago'],
    [relTime(0, now), 'unknown'], [relTime(undefined, now), 'unknown'], [relTime(-5, now), 'unknown'],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
});
