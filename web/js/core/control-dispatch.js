// The hub's control events, handed to one handler each by their "ev". An event
// without a handler, or not an event at all, is ignored.
export const CONTROL_EVENTS = Object.freeze([
  'snapshot', 'runner_added', 'runner_removed', 'runner_online', 'runner_offline',
  'pending_added', 'pending_resolved', 'workspace', 'hub_exposure', 'hub_exposure_rejected',
]);

export function dispatchControlEvent(msg, handlers) {
  if (!msg || typeof msg !== 'object' || typeof msg.ev !== 'string') return false;
  if (!CONTROL_EVENTS.includes(msg.ev) || !Object.hasOwn(handlers, msg.ev)) return false;
  const fn = handlers[msg.ev];
  if (typeof fn !== 'function') return false;
  fn(msg);
  return true;
}

/** The exposure state an event carries: switches as booleans, the key only as text. */
export function exposureFrom(msg) {
  const out = {
    version: typeof msg.version === 'number' && Number.isFinite(msg.version) ? msg.version : 0,
    allow_remote_runners: msg.allow_remote_runners === true,
    advertise: msg.advertise === true,
    persisted: msg.persisted === true,
  };
  if (typeof msg.hub_key === 'string') out.hub_key = msg.hub_key;
  return out;
}
