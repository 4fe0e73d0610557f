#!/usr/bin/env node
// The first notification sound of a page in Chromium: the sound module's `play` of the
// default clip until its element reports "playing", beside a bare
// `new Audio(url).play()` of the same clip in a page of its own; each round in fresh
// pages, alternating which goes first (target: the module ≤ 1.5× the bare play). A
// second play of the same clip in the same page is shown beside it.
//
// usage: node bench/web/sound.e2e.mjs
import os from 'node:os';
import { openBrowser, openPage, ORIGIN } from '../../tests/web/e2e/serve_web.mjs';

const CLIP = 'synthetic-switch_001';
const ROUNDS = 9;
const PAGE = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>sound</title></head><body></body></html>';

console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`); if (!ok) failed = true; };

// Every media element that is asked to play reports when it plays.
const SPY = () => {
  const real = HTMLMediaElement.prototype.play;
  window.__played = [];
  HTMLMediaElement.prototype.play = function play(...a) {
    const at = performance.now();
    const src = this.src;
    this.addEventListener('playing', () => window.__played.push({ src, asked: at, playing: performance.now() }), { once: true });
    return real.apply(this, a);
  };
};

async function fresh(browser) {
  const page = await openPage(browser, {
    override: (p) => (p === '/__bench.html' ? { status: 200, contentType: 'text/html', body: PAGE } : null),
  });
  await page.addInitScript(SPY);
  await page.goto(`${ORIGIN}/__bench.html`);
  return page;
}

const viaModule = async (browser) => {
  const page = await fresh(browser);
  const r = await page.evaluate(async (id) => {
    const snd = await import('/js/core/notif-sound.js');
    const wait = (n) => new Promise((resolve, reject) => {
      const end = performance.now() + 10_000;
      const poll = () => (window.__played.length >= n ? resolve() : performance.now() > end ? reject(new Error('no "playing"')) : setTimeout(poll, 1));
      poll();
    });
    const t0 = performance.now();
    await snd.play(id);
    await wait(1);
    const first = window.__played[0].playing - t0;
    const t1 = performance.now();
    await snd.play(id);
    await wait(2);
    const second = window.__played[1].playing - t1;
    // The desktop's road on Linux: the clip fetched once into a blob address, then played.
    const other = 'synthetic-switch_002';
    const t2 = performance.now();
    const a = new Audio(await snd.playableUrl(other, true));
    const playing = new Promise((resolve) => a.addEventListener('playing', resolve, { once: true }));
    await a.play();
    await playing;
    return { first, second, blob: performance.now() - t2, src: window.__played[0].src };
  }, CLIP);
  await page.context().close();
  return r;
};

const bare = async (browser) => {
  const page = await fresh(browser);
  const r = await page.evaluate(async (id) => {
    const url = `./assets/sounds/${id}.ogg`;
    const t0 = performance.now();
    const a = new Audio(url);
    const playing = new Promise((resolve) => a.addEventListener('playing', resolve, { once: true }));
    await a.play();
    await playing;
    return { first: performance.now() - t0, src: a.src };
  }, CLIP);
  await page.context().close();
  return r;
};

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const browser = await openBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
try {
  const mod = [];
  const ref = [];
  for (let i = 0; i < ROUNDS; i++) {
    if (i % 2) { ref.push(await bare(browser)); mod.push(await viaModule(browser)); } else { mod.push(await viaModule(browser)); ref.push(await bare(browser)); }
  }
  const m = median(mod.map((x) => x.first));
  const b = median(ref.map((x) => x.first));
  const second = median(mod.map((x) => x.second));
  const blob = median(mod.map((x) => x.blob));
  console.log(`clip ${mod[0].src.replace(ORIGIN, '')}; module first plays ${mod.map((x) => x.first.toFixed(1)).join(', ')} ms; bare ${ref.map((x) => x.first.toFixed(1)).join(', ')} ms`);
  check(m <= 1.5 * b, `first play to "playing": module median ${m.toFixed(1)} ms, bare new Audio(url).play() median ${b.toFixed(1)} ms, ratio ${(m / b).toFixed(2)} (target ≤ 1.5×); a second play in the same page ${second.toFixed(1)} ms`);
  console.log(`  informative: another clip through a blob address (the Linux desktop's road), fetch to "playing": median ${blob.toFixed(1)} ms`);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
