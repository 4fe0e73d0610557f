// The page's modal dialogs, stacked: Escape concerns only the dialog in front,
// and a dialog that must be decided cannot be dismissed (it reopens if the system
// closes it).
import { modal } from '../../vendor/ombrel-ui/markup.js';
import { hydrate } from '../../vendor/ombrel-ui/ui.js';

const stack = [];

export function openStack() {
  return stack.slice();
}

export function openDialog(options = {}) {
  const had = document.activeElement;
  let d = options.element;
  if (!d) {
    d = modal({ title: options.title ?? '', body: options.body, actions: options.actions ?? [], code: options.code, wide: options.wide });
    if (!options.title) d.querySelector('.ov-modal__title')?.remove();
  }
  if (options.className) d.classList.add(...String(options.className).split(/\s+/).filter(Boolean));
  if (options.role === 'alertdialog') d.setAttribute('role', 'alertdialog');
  const mustDecide = () => (typeof options.mustDecide === 'function' ? !!options.mustDecide() : !!options.mustDecide);
  let finished = false;

  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    const front = e.target instanceof Node && e.target !== document.body && e.target !== document.documentElement
      ? stack.slice().reverse().find((x) => x.contains(e.target)) ?? stack.at(-1)
      : stack.at(-1);
    if (front !== d) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (options.escape && !mustDecide()) dismiss();
  };
  const onCancel = (e) => {
    e.preventDefault();
    if (options.escape && !mustDecide()) dismiss();
  };
  const onPress = (e) => {
    if (e.target === d && mustDecide()) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  };
  const onClose = () => {
    if (finished) return;
    if (!d.isConnected) {
      finish();
      return;
    }
    if (!mustDecide()) {
      dismiss();
      return;
    }
    d.showModal();
    const i = stack.indexOf(d);
    if (i >= 0) stack.splice(i, 1);
    stack.push(d);
    options.focus?.focus?.();
  };

  function finish() {
    if (finished) return;
    finished = true;
    document.removeEventListener('keydown', onKey, true);
    d.removeEventListener('cancel', onCancel);
    d.removeEventListener('pointerdown', onPress, true);
    d.removeEventListener('close', onClose);
    const i = stack.indexOf(d);
    if (i >= 0) stack.splice(i, 1);
    if (d.open) d.close();
    d.remove();
    if (had && had.isConnected) had.focus?.({ preventScroll: true });
    options.onClose?.();
  }
  function dismiss() {
    if (finished) return;
    finish();
    options.onDismiss?.();
  }

  document.body.append(d);
  if (options.backdrop && options.mustDecide !== true) hydrate(d);
  d.showModal();
  stack.push(d);
  document.addEventListener('keydown', onKey, true);
  d.addEventListener('cancel', onCancel);
  d.addEventListener('pointerdown', onPress, true);
  d.addEventListener('close', onClose);
  options.focus?.focus?.();
  return { el: d, inner: d.querySelector('.ov-modal__body') ?? d, close: finish };
}
