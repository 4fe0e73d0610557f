// Lets the unit tests load front-end modules whose neighbours (the registry,
// the text catalogues, the formatting helpers) live in other parts of the
// page: the real module is used when it is there, a small stand-in otherwise.
import { register } from 'node:module';

register(new URL('./fallback-hooks.mjs', import.meta.url));
