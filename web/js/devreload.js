// Reloads the page when a new build lands, during development only: it runs while
// localStorage holds "1" under `ombrel.devreload` and polls the build's stamp.

const KEY = 'ombrel.devreload';
const POLL_MS = 1000;
const STAMP_URL = new URL('../devreload.stamp', import.meta.url);

function enabled() {
  try {
    return globalThis.localStorage?.getItem(KEY) === '1';
  } catch {
    return false;
  }
}

async function readStamp() {
  try {
    const url = new URL(STAMP_URL);
    url.searchParams.set('_devreload', String(Date.now()));
    const res = await fetch(url, { cache: 'no-store' });
    if (!res.ok) return null;
    return (await res.text()).trim();
  } catch {
    return null;
  }
}

if (enabled()) {
  console.log(`[devreload] active (poll ${POLL_MS} ms); remove localStorage key ${KEY} to switch it off`);
  let kept = null;
  setInterval(async () => {
    const stamp = await readStamp();
    if (stamp === null || stamp === '') return;
    if (kept === null) {
      kept = stamp;
    } else if (stamp !== kept) {
      console.log(`[devreload] reload (build ${stamp})`);
      location.reload();
    }
  }, POLL_MS);
  readStamp().then((stamp) => {
    if (kept === null && stamp) kept = stamp;
  });
}
