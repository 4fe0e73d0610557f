const STANDINS = {
  '/js/core/registry.js': 'registry.mjs',
  '/js/core/i18n.js': 'i18n.mjs',
  '/js/group.js': 'group.mjs',
};

export async function resolve(specifier, context, next) {
  try {
    return await next(specifier, context);
  } catch (err) {
    if (err?.code !== 'ERR_MODULE_NOT_FOUND') throw err;
    for (const [tail, file] of Object.entries(STANDINS)) {
      if (specifier.endsWith(tail.split('/').pop()) && new URL(specifier, context.parentURL).pathname.endsWith(tail)) {
        return { url: new URL(`./standins/${file}`, import.meta.url).href, shortCircuit: true };
      }
    }
    throw err;
  }
}
