// The notice over a terminal whose session is being restarted, is about to be
// restarted by the runner, or was restarted by it.
import { notice, button, el, icon } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { beingRestartedText, plannedRestart, plannedWhy, plannedText, restartedByRunnerText, countDown, countEachSecond } from './restart-mark.js';

// Done-notices hidden for the life of the page: session key and restart time.
const hidden = new Set();

function focusTerm(host) {
  host.querySelector('.xterm-helper-textarea')?.focus();
}

export function syncRestartNotice(host, key, s, answers) {
  const old = host.querySelector(':scope > .restart-notice');
  const being = beingRestartedText(s);
  const plan = being ? null : plannedRestart(s);
  const by = being || plan ? '' : restartedByRunnerText(s);
  const doneAt = s?.restarted_by_runner?.at_ms;
  const showDone = !!by && !hidden.has(`${key}\n${doneAt}`);
  let sig = null;
  if (being) sig = ['being', being];
  else if (plan) sig = ['plan', plan.due_at, plan.why, !!answers];
  else if (showDone) sig = ['done', by];
  if (!sig) {
    old?.remove();
    return null;
  }
  const text = JSON.stringify(sig);
  if (old && old.dataset.sig === text) return old;
  let n;
  if (being) {
    n = notice({ title: being });
  } else if (plan) {
    const clock = el('span', { class: 'restart-notice__clock' });
    countDown(clock, plan.due_at);
    const status = el('span', { class: 'ov-sr-only', role: 'status', 'aria-live': 'polite', text: plannedText(plan.due_at) });
    const body = [plannedWhy(plan.why), t('session.restartPlan.typing', undefined, 'Typing into it calls the restart off.')].filter(Boolean).join(' ');
    const acts = answers ? [
      button({ label: t('session.restartPlan.notNow', undefined, 'Not now'), title: t('session.restartPlan.notNowTitle', undefined, 'Do not restart this session by itself until the set of plugins switched on changes'), size: 'sm', onClick: () => { answers.putOff(); focusTerm(host); } }),
      button({ label: t('session.restartPlan.now', undefined, 'Restart now'), title: t('session.restartPlan.nowTitle', undefined, 'Restart it right away'), size: 'sm', variant: 'primary', onClick: () => answers.restartNow() }),
    ] : [];
    n = notice({ tone: 'accent', solid: true, title: [t('session.restartPlan.title', undefined, 'The runner restarts this session in'), ' ', clock], body, actions: acts });
    // The countdown changes every second: screen readers hear the status beside it instead.
    const title = n.querySelector('.ov-notice__title');
    title.setAttribute('aria-hidden', 'true');
    title.after(status);
    countEachSecond(() => {
      if (!status.isConnected) return false;
      const now = plannedText(plan.due_at);
      if (status.textContent !== now) status.textContent = now;
      return true;
    });
  } else {
    const close = button({ iconOnly: true, variant: 'ghost', size: 'sm', icon: 'close', label: t('session.restartedByRunner.hide', undefined, 'Hide'),
      onClick: () => { hidden.add(`${key}\n${doneAt}`); n.remove(); focusTerm(host); } });
    // A small button's icon is 14 px; this one is drawn at 12.
    close.querySelector('.ov-icon')?.replaceWith(icon({ name: 'close', size: 12 }));
    n = notice({ title: by, actions: [close] });
  }
  n.classList.add('restart-notice');
  n.dataset.sig = text;
  if (old) old.replaceWith(n);
  else host.append(n);
  return n;
}
