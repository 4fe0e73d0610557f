// The per-session sound modes: "sound", "nosound" (only this session is silent)
// and "sleep" (muted on its runner: it neither counts nor sounds).

export function nextSoundMode(mode, maySleep = true) {
  if (!maySleep) {
    if (mode === 'sleep') return 'sleep';
    return mode === 'sound' ? 'nosound' : 'sound';
  }
  if (mode === 'sound') return 'nosound';
  if (mode === 'nosound') return 'sleep';
  return 'sound';
}

export const soundRingsLocally = (mode, globalOn) => (mode === 'sleep' || mode === 'nosound' ? false : !!globalOn);

export const soundRingsWhere = (whenActive, appActive) => !!whenActive || !appActive;
