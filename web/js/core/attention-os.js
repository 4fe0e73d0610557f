// The dock sink: badge count and bounce through the desktop shell. It speaks only
// when the numbers change; `fresh` says that more sessions want the user out loud
// than before, which is what may bounce.

export const isFresh = (prev, next) => next > prev;

export function osAttentionSink(apply) {
  let lastCount = 0;
  let lastLoud = 0;
  let spoken = false;
  return {
    update(state) {
      const count = Number(state?.count) || 0;
      const loud = typeof state?.loud === 'number' ? state.loud : count;
      const fresh = isFresh(lastLoud, loud);
      if (spoken && count === lastCount && loud === lastLoud) return;
      spoken = true;
      lastCount = count;
      lastLoud = loud;
      apply(count, fresh, loud);
    },
    restate() {
      apply(lastCount, false, lastLoud);
    },
  };
}

/** An apply that calls `attention_rumble`; its answer and its failure are of no interest. */
export function rumbleCall(invoke) {
  return (unread, fresh, loud) => {
    try {
      Promise.resolve(invoke('attention_rumble', { unread, fresh, loud })).catch(() => {});
    } catch {
      // no bridge: nothing to tell
    }
  };
}
