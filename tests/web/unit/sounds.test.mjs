import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const DIR = path.join(ROOT, 'web/assets/sounds');
const manifest = JSON.parse(readFileSync(path.join(DIR, 'manifest.json'), 'utf8'));

test('the set: 87 entries by category, every clip and tile there, tiles drawn as the kit expects', () => {
  assert.equal(manifest.v, 1);
  const counts = {};
  for (const s of manifest.sounds) counts[s.category] = (counts[s.category] ?? 0) + 1;
  assert.deepEqual(counts, { synthetic: 50, kitchen_household: 11, human: 10, cars: 7, animals: 5, nature: 4 });
  const ids = manifest.sounds.map((s) => s.id);
  assert.equal(new Set(ids).size, 87);
  assert.ok(ids.includes('synthetic-switch_001') && ids.includes('animals-crow_caw'));
  assert.deepEqual(manifest.sounds.find((s) => s.id === 'animals-crow_caw'), { id: 'animals-crow_caw', category: 'animals', label: 'Crow Caw' });
  for (const s of manifest.sounds) {
    assert.ok(s.id.startsWith(`${s.category}-`), s.id);
    assert.ok(existsSync(path.join(DIR, `${s.id}.ogg`)), s.id);
    const svg = readFileSync(path.join(DIR, `${s.id}.svg`), 'utf8');
    assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="64" height="64" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1\.75" stroke-linecap="round" stroke-linejoin="round"><title>[a-z0-9 ]+<\/title>/);
  }
});

let ogginfo = true;
try { execFileSync('ogginfo', ['-h'], { stdio: 'ignore' }); } catch (err) { ogginfo = err.code !== 'ENOENT'; }

test('every clip is Ogg Vorbis at 44.1 kHz and at most 5 s (ogginfo)', { skip: !ogginfo && 'no ogginfo' }, () => {
  for (const s of manifest.sounds) {
    const out = execFileSync('ogginfo', [path.join(DIR, `${s.id}.ogg`)], { encoding: 'utf8' });
    assert.match(out, /vorbis/i, s.id);
    assert.match(out, /Rate: 44100/, s.id);
    const m = /Playback length: (\d+)m:([\d.]+)s/.exec(out);
    assert.ok(m && Number(m[1]) * 60 + Number(m[2]) <= 5, `${s.id} ${m?.[0]}`);
  }
});

test('loading and playing: a missing or odd manifest is an empty set; a failed clip is fetched again', async () => {
  const mod = () => import(`../../../web/js/core/notif-sound.js?${Math.random()}`);
  for (const answer of [{ ok: false }, { ok: true, json: async () => ({ v: 1 }) }, null]) {
    const { loadSounds } = await mod();
    const fetchFn = async () => { if (!answer) throw new Error('offline'); return answer; };
    assert.deepEqual(await loadSounds(fetchFn), []);
  }
  const { playableUrl, soundUrl, needsBlobAudio } = await mod();
  assert.equal(soundUrl('x'), './assets/sounds/x.ogg');
  assert.equal(await playableUrl('x', false), './assets/sounds/x.ogg');
  assert.deepEqual([
    needsBlobAudio({ platform: 'Linux x86_64', protocol: 'ombrel:' }),
    needsBlobAudio({ platform: 'Linux x86_64', protocol: 'http:' }),
    needsBlobAudio({ platform: 'MacIntel', protocol: 'ombrel:' }),
  ], [true, false, false]);
  let calls = 0;
  const failing = async () => { calls += 1; return { ok: false, status: 404 }; };
  await assert.rejects(playableUrl('gone', true, failing), /HTTP 404 for \.\/assets\/sounds\/gone\.ogg/);
  await assert.rejects(playableUrl('gone', true, failing));
  assert.equal(calls, 2);
});
