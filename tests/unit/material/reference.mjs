// Prints the tonal-spot roles of the reference colour library, standard contrast, as JSON:
// {"<seed>": {"dark": {"<role>": argb, ...}, "light": {...}}}.
// Usage: node reference.mjs PACKAGE_DIR < {"seeds": [argb, ...], "roles": ["primary", ...]}
import { readFileSync } from 'node:fs';
import { register } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// Some of the package's modules import their neighbours without the ".js" that plain node wants.
register('data:text/javascript,' + encodeURIComponent(`
export async function resolve(specifier, context, next) {
  try {
    return await next(specifier, context);
  } catch (e) {
    if (e.code !== 'ERR_MODULE_NOT_FOUND' || !specifier.startsWith('.') || specifier.endsWith('.js')) throw e;
    return next(specifier + '.js', context);
  }
}`));
const mcu = await import(pathToFileURL(join(process.argv[2], 'index.js')).href);
const { seeds, roles } = JSON.parse(readFileSync(0, 'utf8'));
const out = {};
for (const seed of seeds) {
  out[seed] = {};
  for (const dark of [false, true]) {
    const scheme = new mcu.SchemeTonalSpot(mcu.Hct.fromInt(seed), dark, 0.0);
    const table = {};
    for (const role of roles) {
      const argb = scheme[role];
      if (typeof argb !== 'number') throw new Error(`no role ${role}`);
      table[role] = argb >>> 0;
    }
    out[seed][dark ? 'dark' : 'light'] = table;
  }
}
process.stdout.write(JSON.stringify(out));
