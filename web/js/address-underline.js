// The underline of a long address across its rows, and the two buttons beside a
// web link's end: "Open address" and "Copy address". Both lie over the terminal's
// screen; only the grips and the buttons take the pointer.
import { el, icon } from '../vendor/ombrel-ui/markup.js';
import { t } from './core/i18n.js';

/** Spans {y, from, to} (0-based, inclusive) of a link range (1-based, end inclusive; an end column below 1 is the end of the row before). */
export function rangeSpans(range, cols) {
  let { x: ex, y: ey } = range.end;
  if (ex < 1) { ey -= 1; ex = cols; }
  const out = [];
  for (let y = range.start.y; y <= ey; y += 1) {
    out.push({ y: y - 1, from: y === range.start.y ? range.start.x - 1 : 0, to: y === ey ? ex - 1 : cols - 1 });
  }
  return out;
}

/** Boxes of the spans on screen, relative to the first row shown. */
export function underlineBoxes(spans, top, rows, cw, ch) {
  return spans.filter((s) => s.y >= top && s.y < top + rows).map((s) => ({
    left: s.from * cw, width: (s.to - s.from + 1) * cw, top: (s.y - top) * ch, height: ch,
  }));
}

/** Where the two buttons go: after the last span's end on its row, else above it (below on the first row). */
export function buttonsBox(span, top, cols, cw, ch) {
  const side = Math.max(18, Math.round(ch));
  const w = side * 2;
  const endX = (span.to + 1) * cw;
  const rowTop = (span.y - top) * ch;
  if (endX + w <= cols * cw) return { left: endX, top: rowTop + (ch - side) / 2, side };
  const left = Math.max(0, endX - w);
  return { left, top: span.y - top === 0 ? rowTop + ch : rowTop - side, side };
}

/** An RGB ink ("mode:colour" with an RGB mode) as a hex colour; otherwise null. */
export function inkColor(ink) {
  const m = /^(\d+):(\d+)$/.exec(String(ink ?? ''));
  if (!m || Number(m[1]) !== 0x3000000) return null;
  return `#${Number(m[2]).toString(16).padStart(6, '0')}`;
}

export class AddressUnderline {
  constructor(term) {
    this.term = term;
    this.layer = null;
    this.held = false;
    this.wantHide = false;
    this._endHold = null;
    this.screen = term.element?.querySelector('.xterm-screen') ?? null;
    this._wheel = () => this.hide();
    term.element?.addEventListener('wheel', this._wheel, { passive: true });
  }

  _metrics() {
    const r = this.screen.getBoundingClientRect();
    return { cw: r.width / this.term.cols, ch: r.height / this.term.rows, top: this.term.buffer.active.viewportY };
  }

  _layer() {
    this.layer?.remove();
    this.layer = el('div', { class: 'address-underline' });
    this.layer.style.cssText = 'position:absolute;inset:0;pointer-events:none;z-index:4;';
    this.screen.append(this.layer);
    return this.layer;
  }

  // A left press on a grip or a button holds the underline until the next
  // release or drag end. A grip's press keeps its default, which starts a
  // drag; a button's press takes no focus.
  _hold(e, { drag = false } = {}) {
    if (e.button !== 0) return;
    if (!drag) e.preventDefault();
    e.stopPropagation();
    this._stopHolding();
    this.held = true;
    // The press reaches the terminal's host, for the page's own handlers, as a
    // click into the terminal would; not the terminal itself, which would take
    // it as a press for a program that reads the mouse and never see its release.
    this.term.element?.parentElement?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    let timer = null;
    const unlisten = () => {
      document.removeEventListener('mouseup', end, true);
      document.removeEventListener('dragend', end, true);
    };
    // Forgets the hold: its listeners and a release not yet handled (a new press, dispose, or the release itself).
    const stop = () => {
      unlisten();
      clearTimeout(timer);
      if (this._endHold === stop) this._endHold = null;
    };
    const end = () => {
      unlisten();
      timer = setTimeout(() => {
        stop();
        this.held = false;
        if (this.wantHide) this.hide();
        this.term.focus?.();
      }, 0);
    };
    this._endHold = stop;
    document.addEventListener('mouseup', end, true);
    document.addEventListener('dragend', end, true);
  }

  // Ends a hold at once: its listeners go, and nothing is focused.
  _stopHolding() {
    this._endHold?.();
    this.held = false;
  }

  show(spans, ink, link) {
    if (!this.screen) return;
    if (this.held) { this.wantHide = false; return; }
    const layer = this._layer();
    const { cw, ch, top } = this._metrics();
    const colour = inkColor(ink) ?? this.term.options?.theme?.foreground ?? 'currentColor';
    for (const b of underlineBoxes(spans, top, this.term.rows, cw, ch)) {
      layer.append(el('div', { class: 'address-underline__line', style: { position: 'absolute', left: `${b.left}px`, top: `${b.top + b.height - 3}px`, width: `${b.width}px`, height: '1px', background: colour } }));
      const grip = el('div', { class: 'address-underline__grip', draggable: 'true', style: { position: 'absolute', left: `${b.left}px`, top: `${b.top}px`, width: `${b.width}px`, height: `${b.height}px`, pointerEvents: 'auto', cursor: 'pointer' } });
      grip.addEventListener('mousedown', (e) => this._hold(e, { drag: true }));
      // The release that ends its press goes no further either: the terminal saw no press.
      grip.addEventListener('mouseup', (e) => { if (this.held && e.button === 0) e.stopPropagation(); });
      grip.addEventListener('click', () => link.open());
      grip.addEventListener('dragstart', (e) => {
        const url = link.url();
        if (!url) { e.preventDefault(); return; }
        e.dataTransfer.setData('text/uri-list', url);
        e.dataTransfer.setData('text/plain', url);
        e.dataTransfer.effectAllowed = 'copyLink';
      });
      layer.append(grip);
    }
    this._buttons(layer, spans, link);
  }

  buttons(spans, link) {
    if (!this.screen) return;
    if (this.held) { this.wantHide = false; return; }
    this._buttons(this._layer(), spans, link);
  }

  _buttons(layer, spans, link) {
    const { cw, ch, top } = this._metrics();
    const onScreen = spans.filter((s) => s.y >= top && s.y < top + this.term.rows);
    const last = onScreen.at(-1);
    if (!last) return;
    const box = buttonsBox(last, top, this.term.cols, cw, ch);
    const laidAt = top;
    const make = (name, label, act) => {
      const b = el('button', { type: 'button', class: 'address-buttons__btn', tabindex: '-1', 'aria-label': label, title: label,
        style: { width: `${box.side}px`, height: `${box.side}px`, pointerEvents: 'auto' } }, icon({ name, size: 14 }));
      b.addEventListener('mousedown', (e) => this._hold(e));
      b.addEventListener('click', () => { if (this.term.buffer.active.viewportY === laidAt) act(); });
      return b;
    };
    const group = el('div', { class: 'address-buttons', style: { left: `${box.left}px`, top: `${box.top}px` } },
      make('detach', t('common.openAddress', undefined, 'Open address'), () => link.open()),
      make('copy', t('common.copyAddress', undefined, 'Copy address'), () => link.copy()));
    // The terminal does not see the pointer over the buttons (its link would end), unless a button is down.
    for (const type of ['mousemove', 'mouseover', 'mouseout']) {
      group.addEventListener(type, (e) => { if (!(e.buttons && !this.held)) e.stopPropagation(); });
    }
    layer.append(group);
  }

  hide() {
    if (this.held) { this.wantHide = true; return; }
    this.wantHide = false;
    this.layer?.remove();
    this.layer = null;
  }

  dispose() {
    this._stopHolding();
    this.hide();
    this.term.element?.removeEventListener('wheel', this._wheel);
  }
}
