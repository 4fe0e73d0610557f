// The extension registry: edition packs and feature modules fill named capability
// slots and append to named contribution lists; the application asks and leaves a
// feature out when its slot is empty. Nothing is ever removed.

const slots = new Map();
const lists = new Map();
const EMPTY = Object.freeze([]);

/** Put an implementation into a slot; a second call replaces the first. */
export function provide(name, impl) {
  slots.set(name, impl);
}

/** The implementation in a slot, or undefined when nobody provided one. */
export function capability(name) {
  return slots.get(name);
}

/** Append an item to a list, after everything contributed before it. */
export function contribute(name, item) {
  let list = lists.get(name);
  if (!list) {
    list = [];
    lists.set(name, list);
  }
  list.push(item);
}

/**
 * The items of a list in contribution order. This is the registry's own array:
 * copy it before sorting or filtering.
 */
export function contributions(name) {
  return lists.get(name) ?? EMPTY;
}
