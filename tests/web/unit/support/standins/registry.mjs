const slots = new Map();
const lists = new Map();
export function provide(name, impl) { slots.set(name, impl); }
export function capability(name) { return slots.get(name); }
export function contribute(name, item) { if (!lists.has(name)) lists.set(name, []); lists.get(name).push(item); }
export function contributions(name) { return lists.get(name) ?? []; }
