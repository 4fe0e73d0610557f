// A terminal picture shown large in the page, or opened outside it: in the
// desktop app through the shell's `open_picture` (the system's picture viewer),
// preferring the picture's source file on the runner when it can open that.
import { isDesktopShell } from './core/platform.js';
import { invoke } from './transport/ipc.js';

let shown = null;

export function showPicture(image) {
  shown?.();
  const doc = globalThis.document;
  const layer = doc.createElement('div');
  layer.className = 'picture-view';
  layer.style.cssText = 'position:fixed;inset:0;z-index:2147483000;background:rgba(0,0,0,0.82);display:flex;align-items:center;justify-content:center;cursor:zoom-out;';
  const canvas = doc.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  canvas.getContext('2d')?.drawImage(image, 0, 0);
  canvas.style.cssText = 'max-width:96vw;max-height:96vh;object-fit:contain;';
  layer.append(canvas);
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    close();
  };
  function close() {
    doc.removeEventListener('keydown', onKey, true);
    layer.remove();
    if (shown === close) shown = null;
  }
  layer.addEventListener('pointerdown', (e) => { e.preventDefault(); close(); });
  doc.addEventListener('keydown', onKey, true);
  doc.body.append(layer);
  shown = close;
  return close;
}

async function pngOf(image) {
  const canvas = globalThis.document.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  canvas.getContext('2d').drawImage(image, 0, 0);
  const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
  if (!blob) throw new Error('the picture could not be encoded');
  return blob;
}

export async function openPicture(image) {
  const blob = await pngOf(image);
  if (isDesktopShell()) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    await invoke('open_picture', { png: btoa(bin) });
    return;
  }
  const url = URL.createObjectURL(blob);
  const a = globalThis.document.createElement('a');
  a.href = url;
  a.download = 'picture.png';
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/** The source file on the runner first when an opener exists and answers true; the picture itself otherwise. */
export async function openPictureOrSource(image, sha256, opener) {
  if (sha256 && typeof opener === 'function') {
    let done = false;
    try { done = await opener(sha256); } catch { done = false; }
    if (done === true) return;
  }
  await openPicture(image);
}
