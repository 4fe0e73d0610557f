// The notification sound set and its one player. The latest play wins: two
// sessions firing together give one sound. A Linux web view cannot stream a clip
// from the app's own scheme, so there the clip is fetched and played from a blob.

const BASE = './assets/sounds/';
let listing = null;
let counter = 0;
let audio = null;
const blobs = new Map();

export function loadSounds(fetchFn = globalThis.fetch) {
  if (listing) return listing;
  listing = (async () => {
    try {
      const res = await fetchFn(`${BASE}manifest.json`);
      if (!res.ok) return [];
      const doc = await res.json();
      return Array.isArray(doc?.sounds) ? doc.sounds.filter((s) => s && typeof s.id === 'string') : [];
    } catch {
      return [];
    }
  })();
  return listing;
}

export const soundUrl = (id) => `${BASE}${id}.ogg`;
export const iconUrl = (id) => `${BASE}${id}.svg`;

/** env: {platform or userAgent text, protocol of the page}. */
export function needsBlobAudio(env = {}) {
  const text = env.platform ?? `${globalThis.navigator?.platform ?? ''} ${globalThis.navigator?.userAgent ?? ''}`;
  const protocol = env.protocol ?? globalThis.location?.protocol ?? 'http:';
  return /Linux/.test(text) && !/Android/.test(text) && protocol !== 'http:' && protocol !== 'https:';
}

/** The playable address of a clip: its own, or an object URL fetched once per id. */
export function playableUrl(id, blob = needsBlobAudio(), fetchFn = globalThis.fetch) {
  const url = soundUrl(id);
  if (!blob) return Promise.resolve(url);
  let p = blobs.get(id);
  if (!p) {
    p = (async () => {
      const res = await fetchFn(url);
      if (!res.ok) throw new Error(`HTTP ${res.status} for ${url}`);
      return URL.createObjectURL(await res.blob());
    })();
    p.catch(() => blobs.delete(id));
    blobs.set(id, p);
  }
  return p;
}

export async function play(id, volume = 1) {
  if (!id) return;
  const mine = ++counter;
  audio?.pause();
  let url;
  try {
    url = await playableUrl(id);
  } catch (err) {
    console.error(`notif-sound: cannot load ${id}:`, err);
    return;
  }
  if (mine !== counter) return;
  audio ??= new Audio();
  audio.src = url;
  audio.volume = Math.min(1, Math.max(0, Number(volume) || 0));
  try {
    audio.currentTime = 0;
  } catch {
    // not seekable yet
  }
  try {
    await audio.play();
  } catch {
    // autoplay refused or the clip is missing: silence
  }
}
