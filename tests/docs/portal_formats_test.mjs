// docs/portal.md and its schemas stay true: the demo portal's real replies, fetched over HTTP from
// the program itself, and every example in the page fit the documented forms; and the schemas
// refuse what the launcher or the page cannot read, so that fitting them says something.
//
// Run by ctest (tests/docs/CMakeLists.txt) with DUSKMIRE_DEMO_PORTAL, DUSKMIRE_MANIFEST_TOOL,
// DUSKMIRE_SIGNING_KEY (a secret key kept for tests) and DUSKMIRE_WORK (a scratch folder).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { differences, loadSchemas } from '../../docs/portal/check-reply.mjs';

const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const validators = loadSchemas();

function setting(name) {
  const value = process.env[name];
  assert.ok(value, `${name} is not set (ctest sets it)`);
  return value;
}

function assertFits(schema, value, what) {
  assert.deepEqual(differences(validators, schema, value), [], `${what} does not fit ${schema}`);
}

// The demo portal on a port the system picks, serving a demo client and `manifest`; resolves with
// its base address once it says it listens.
function startPortal(work, manifest) {
  return new Promise((resolve, reject) => {
    const portal = spawn(setting('DUSKMIRE_DEMO_PORTAL'),
      ['--port', '0', '--client', join(work, 'client'), '--manifest', manifest], { stdio: ['ignore', 'ignore', 'pipe'] });
    let said = '';
    portal.stderr.setEncoding('utf8');
    portal.stderr.on('data', (text) => {
      said += text;
      const listening = /serving on (http:\/\/127\.0\.0\.1:\d+)\//.exec(said);
      if (listening) resolve({ base: listening[1], stop: () => portal.kill('SIGTERM') });
    });
    portal.on('exit', (status) => reject(new Error(`the demo portal ended with status ${status}: ${said}`)));
  });
}

async function fetchJson(address) {
  const reply = await fetch(address);
  const text = await reply.text();
  assert.equal(reply.status, 200, `${address} answered ${reply.status}: ${text}`);
  try {
    return JSON.parse(text);
  } catch {
    assert.fail(`${address} answered something that is not JSON: ${text}`);
  }
}

describe('the demo portal answers in the documented forms', () => {
  const work = join(setting('DUSKMIRE_WORK'), 'portal-formats');
  const portals = [];
  const api = (portal, endpoint) => `${portal.base}/launcher_web_api/${endpoint}`;

  before(async () => {
    rmSync(work, { recursive: true, force: true });
    mkdirSync(work, { recursive: true });
    execFileSync(setting('DUSKMIRE_DEMO_PORTAL'), ['make-client', join(work, 'client')]);
    // With --delta: the demo client's files of 1 MiB or more get chunk indexes, so that the
    // manifests carry "delta" as the tool writes it.
    const tool = setting('DUSKMIRE_MANIFEST_TOOL');
    execFileSync(tool, [join(work, 'client'), '--url', 'http://127.0.0.1/client', '-o', join(work, 'updater.json'),
      '--delta']);
    execFileSync(tool, [join(work, 'client'), '--url', 'http://127.0.0.1/client', '--sign', setting('DUSKMIRE_SIGNING_KEY'),
      '--release', '1', '-o', join(work, 'signed.json'), '--delta']);
    portals.push(await startPortal(work, join(work, 'updater.json')));
    portals.push(await startPortal(work, join(work, 'signed.json')));
  });
  after(() => {
    for (const portal of portals) portal.stop();
    rmSync(work, { recursive: true, force: true });
  });

  test('updater.php, unsigned and signed', async () => {
    const [plain, signed] = portals;
    const unsigned = await fetchJson(api(plain, 'updater.php'));
    assertFits('updater.schema.json', unsigned, 'the manifest');
    const manifest = await fetchJson(api(signed, 'updater.php'));
    assertFits('updater-signed.schema.json', manifest, 'the signed manifest');
    for (const [what, reply] of [['the manifest', unsigned], ['the signed manifest', manifest]]) {
      assert.ok(Object.keys(reply.delta ?? {}).length > 0, `${what} names the chunk indexes of the large files`);
    }
    for (const member of ['sha256', 'size']) {
      assert.deepEqual(Object.keys(manifest[member]).sort(), Object.keys(manifest.files).sort(),
        `the signed manifest names the same files in "${member}" as in "files"`);
    }
  });

  test('news.php and status.php', async () => {
    assertFits('news.schema.json', await fetchJson(api(portals[0], 'news.php')), 'the news');
    assertFits('status.schema.json', await fetchJson(api(portals[0], 'status.php')), 'the status');
  });

  test('gift.php, with the query encoded as the launcher encodes it', async () => {
    const status = await fetchJson(api(portals[0], 'status.php'));
    const claim = (id, name) => fetchJson(`${api(portals[0], 'gift.php')}?gift_id=${id}&name=${name}`);
    // "Mago Ígneo", a blank as "+" and the Í as its two UTF-8 bytes: the portal reads back the name.
    const granted = await claim(status.GiftEvent.ID, 'Mago+%C3%8Dgneo');
    assertFits('gift.schema.json', granted, 'a granted claim');
    assert.equal(granted.success, true, JSON.stringify(granted));
    assert.match(granted.message, /Mago Ígneo/);
    for (const [what, reply] of [
      ['a second claim for the name', await claim(status.GiftEvent.ID, 'Mago+%C3%8Dgneo')],
      ['a claim for another event', await claim('autumn', 'Knight')],
      ['a claim without a name', await claim(status.GiftEvent.ID, '')],
    ]) {
      assertFits('gift.schema.json', reply, what);
      assert.equal(reply.success, false, `${what}: ${JSON.stringify(reply)}`);
    }
  });
});

test('every example in docs/portal.md fits the schema it names, and every schema has one', () => {
  const page = readFileSync(join(source, 'docs', 'portal.md'), 'utf8');
  const blocks = [...page.matchAll(/^(?:<!-- example of portal\/([\w.-]+) -->\n)?```json\n([\s\S]*?)^```$/gm)];
  assert.ok(blocks.length > 0, 'docs/portal.md has no JSON examples');
  const shown = new Set();
  for (const [, schema, text] of blocks) {
    assert.ok(schema, `a JSON block in docs/portal.md names no schema ("<!-- example of portal/NAME -->" above it):\n${text}`);
    assertFits(schema, JSON.parse(text), `the example of ${schema} in docs/portal.md`);
    shown.add(schema);
  }
  assert.deepEqual([...validators.keys()].filter((name) => !shown.has(name)), [], 'schemas without an example in docs/portal.md');
});

const without = (value, ...names) => Object.fromEntries(Object.entries(value).filter(([name]) => !names.includes(name)));

// A few replies of each kind that the launcher or its page cannot use as the page describes them.
test('the schemas refuse what the launcher and the page cannot read', () => {
  const manifest = { url: 'https://files.example.org/client', files: { 'init.lua': '5c4c7ec1' } };
  const signed = JSON.parse(readFileSync(join(source, 'docs', 'portal.md'), 'utf8')
    .match(/<!-- example of portal\/updater-signed\.schema\.json -->\n```json\n([\s\S]*?)^```$/m)[1]);
  const status = { ServerInfo: true, Players: { Online: 3 } };
  const event = { Enabled: true, Name: 'Presente', ID: 'winter' };
  const refused = [
    ['updater.schema.json', 'a CRC that is a number', { ...manifest, files: { 'init.lua': 5 } }],
    ['updater.schema.json', 'a CRC in capital letters', { ...manifest, files: { 'init.lua': '5C4C7EC1' } }],
    ['updater.schema.json', 'a CRC without its leading zero', { ...manifest, files: { 'init.lua': 'c4c7ec1' } }],
    ['updater.schema.json', 'a key that climbs out of the client folder', { ...manifest, files: { '../x': '5c4c7ec1' } }],
    ['updater.schema.json', 'a key with a query in it', { ...manifest, files: { 'a?b': '5c4c7ec1' } }],
    ['updater.schema.json', 'no files', { url: manifest.url }],
    ['updater-signed.schema.json', 'a second spelling of url', { ...signed, URL: 'https://elsewhere.example.org' }],
    ['updater-signed.schema.json', 'a SHA-256 in capital letters',
      { ...signed, sha256: { ...signed.sha256, 'init.lua': signed.sha256['init.lua'].toUpperCase() } }],
    ['updater-signed.schema.json', 'no signature', without(signed, 'signature')],
    ['updater-signed.schema.json', 'the first signed form, without size and release', without(signed, 'size', 'release')],
    ['updater-signed.schema.json', 'a size with a fraction', { ...signed, size: { ...signed.size, 'init.lua': 18.5 } }],
    ['updater-signed.schema.json', 'release 0', { ...signed, release: 0 }],
    ['updater.schema.json', 'a delta entry without its size',
      { ...manifest, delta: { 'init.lua': { index: 'indexes/init.lua.index', sha256: signed.sha256['init.lua'] } } }],
    ['news.schema.json', 'NewsShort an object', { NewsShort: { Description: 'a' } }],
    ['news.schema.json', 'an item without its date', { NewsShort: [{ Description: 'a' }] }],
    ['news.schema.json', 'a date the web view may not read', { NewsShort: [{ Description: 'a', CreatedAt: '14/12/2026' }] }],
    ['status.schema.json', 'no ServerInfo', { Players: { Online: 3 } }],
    ['status.schema.json', 'ServerInfo false', { ...status, ServerInfo: false }],
    ['status.schema.json', 'no Players', { ServerInfo: true }],
    ['status.schema.json', 'an online count in a text', { ...status, Players: { Online: '3' } }],
    ['status.schema.json', 'an event ID that is a number', { ...status, GiftEvent: { ...event, ID: 5 } }],
    ['status.schema.json', 'an event on without an ID', { ...status, GiftEvent: { Enabled: true, Name: 'Presente' } }],
    ['gift.schema.json', 'no success', { message: 'ok' }],
    ['gift.schema.json', 'success as a text', { success: 'true', message: 'ok' }],
  ];
  for (const [schema, what, value] of refused) {
    assert.notDeepEqual(differences(validators, schema, value), [], `${schema} takes ${what}`);
  }
  // And the plain forms they are variations of fit.
  assertFits('updater.schema.json', manifest, 'the plain manifest');
  assertFits('status.schema.json', { ...status, GiftEvent: event }, 'the plain status');
});
