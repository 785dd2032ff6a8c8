// Checks portal replies against the schemas beside this file:
//
//   node docs/portal/check-reply.mjs SCHEMA REPLY...
//
// SCHEMA is one of docs/portal/*.schema.json (its path or its file name), each REPLY a file holding
// one reply body. Prints "fits" or what differs for each, and exits 1 when any differs. The
// validator is Ajv, from the page's Node packages (make setup installs them).
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'frontend', 'package.json'));
const Ajv2020 = require('ajv/dist/2020').default;

/** Every schema of docs/portal, by file name, compiled once. */
export function loadSchemas() {
  const ajv = new Ajv2020({ allErrors: true, strict: true, strictRequired: false });
  const names = readdirSync(here).filter((name) => name.endsWith('.schema.json')).sort();
  for (const name of names) ajv.addSchema(JSON.parse(readFileSync(join(here, name), 'utf8')));
  const validators = new Map();
  for (const name of names) validators.set(name, ajv.getSchema(`https://duskmire.invalid/portal/${name}`));
  return validators;
}

/** What makes `value` differ from the schema `name`, one line each; empty when it fits. */
export function differences(validators, name, value) {
  const validate = validators.get(basename(name));
  if (!validate) throw new Error(`no schema ${name} in ${here}`);
  if (validate(value)) return [];
  return validate.errors.map((error) => `${error.instancePath || '(the reply)'} ${error.message}`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [schema, ...replies] = process.argv.slice(2);
  if (!schema || replies.length === 0) {
    console.error('usage: node docs/portal/check-reply.mjs SCHEMA REPLY...');
    process.exit(2);
  }
  const validators = loadSchemas();
  let differs = false;
  for (const reply of replies) {
    let found;
    try {
      // Whole, as the page reads news, status and gift answers (the launcher would pass over
      // anything after a manifest's first value; no portal needs to send any).
      found = differences(validators, schema, JSON.parse(readFileSync(reply, 'utf8')));
    } catch (error) {
      found = [`not a reply the launcher can read: ${error.message}`];
    }
    if (found.length === 0) {
      console.log(`${reply}: fits ${basename(schema)}`);
    } else {
      differs = true;
      console.log(`${reply}: differs from ${basename(schema)}:`);
      for (const line of found) console.log(`  ${line}`);
    }
  }
  process.exit(differs ? 1 : 0);
}
