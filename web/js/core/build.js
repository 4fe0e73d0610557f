// What this build of the front end can serve, and which edition pack a start
// record asks for.

export const SUPPORTED_EDITIONS = Object.freeze(['ardu', 'zan', 'tavi', 'qel']);

/** The edition the hub claims: the record's `edition` when non-empty, else "qel". */
export function claimedEdition(config) {
  const edition = config?.edition;
  return typeof edition === 'string' && edition !== '' ? edition : 'qel';
}

/** The pack to load: ardu for every IPC page, tavi for a tavi hub, else qel. */
export function packFor(claimed, transport) {
  if (transport === 'ipc') return 'ardu';
  if (claimed === 'tavi') return 'tavi';
  return 'qel';
}

/** Whether this build serves the claimed edition; zan only runs over IPC. */
export function editionRuns(claimed, transport, supported = SUPPORTED_EDITIONS) {
  if (!supported.includes(claimed)) return false;
  return claimed !== 'zan' || transport === 'ipc';
}

/** The edition the window names: zan when the ardu pack serves a zan hub, else the pack. */
export function shownEdition(pack, claimed) {
  return pack === 'ardu' && claimed === 'zan' ? 'zan' : pack;
}
