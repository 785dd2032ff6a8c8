// The Windows road's scripts in a real Chromium, WebView2's engine: the built page, the transport
// script and every delivery script exactly as duskmire.exe hands them to the runtime, and the real
// service behind them. The test plays the WebView2 runtime. It gives every document
// `window.chrome.webview` as WebView2's script API documents it (postMessage converts its argument
// to JSON and posts it to the host, whose WebMessageReceived reads a string with
// TryGetWebMessageAsString and the posting document's address as its Source; "message" events
// carry the host's messages in .data; addEventListener and removeEventListener as on any
// EventTarget), runs the transport at the start of every document and frame as
// AddScriptToExecuteOnDocumentCreated does, answers our origin's requests as WebResourceRequested
// would be answered, and runs each delivery in the page as ExecuteScript does.
//
// The other side is duskmire-webview2-bridge-host (tests/support), which does what src/shell/win
// does with the same portable code (page server, transport and delivery scripts, dispatcher,
// delivery queue) and the real App, here against a loopback portal of the test's own. The page's
// seven calls and three events must make the whole round in order.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const ORIGIN = 'https://duskmire.invalid';
const host = process.env.DUSKMIRE_WEBVIEW2_BRIDGE_HOST;

// ---------------------------------------------------------------------------------------------
// The portal

const CLIENT = { 'data/a.dat': 'first file of the client\n', 'data/b.dat': 'second file of the client\n' };
const crcText = (text) => (zlib.crc32(Buffer.from(text)) >>> 0).toString(16).padStart(8, '0');

/** A loopback portal. After `holdChecksAfter` manifests it holds every further one until closed. */
function startPortal() {
  const state = { requests: [], holdChecksAfter: Infinity, manifests: 0, held: [] };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://portal');
    state.requests.push(url.pathname + url.search);
    const json = (value) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const base = `http://127.0.0.1:${server.address().port}`;
    switch (url.pathname) {
      case '/launcher_web_api/updater.php':
        state.manifests += 1;
        if (state.manifests > state.holdChecksAfter) {
          state.held.push(res);
          return;
        }
        return json({ url: `${base}/client/`, files: Object.fromEntries(Object.entries(CLIENT).map(([k, v]) => [k, crcText(v)])) });
      case '/launcher_web_api/news.php':
        return json({ NewsShort: [{ Description: 'Servidor atualizado!', CreatedAt: '2025-03-01T10:00:00' }] });
      case '/launcher_web_api/status.php':
        return json({ ServerInfo: { name: 'Duskmire' }, Players: { Online: 42 }, GiftEvent: { Enabled: true, Name: 'Festival Lunar', ID: 'lunar' } });
      case '/launcher_web_api/gift.php':
        return json({ success: true, message: `Brinde enviado para ${url.searchParams.get('name')}!` });
      default:
        if (url.pathname.startsWith('/client/') && CLIENT[url.pathname.slice(8)] !== undefined) {
          res.writeHead(200, { 'content-type': 'application/octet-stream' });
          return res.end(CLIENT[url.pathname.slice(8)]);
        }
        res.writeHead(404, { 'content-length': 0 });
        return res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state })));
}

// ---------------------------------------------------------------------------------------------
// The backend's side

/** The bridge host in `folder`: one JSON line each way. */
function startHost(folder, portalBase) {
  const child = spawn(host, [portalBase], { cwd: folder, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  let nextRequest = 1;
  const bridge = {
    child,
    transport: null,
    deliveries: [], // { execute, batch } in the order the host sent them
    onDelivery: null,
    send: (value) => child.stdin.write(`${JSON.stringify(value)}\n`),
    request(method, uri) {
      const id = nextRequest++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        bridge.send({ request: { id, method, uri } });
      });
    },
  };
  const ready = new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the bridge host ended (${code}) before it named its transport`)));
    lines.on('line', (line) => {
      const value = JSON.parse(line);
      if (value.transport) {
        bridge.transport = value.transport;
        resolve(bridge);
      } else if (value.response) {
        waiting.get(value.response.id)?.(value.response);
        waiting.delete(value.response.id);
      } else if (value.execute) {
        bridge.deliveries.push(value);
        bridge.onDelivery?.(value);
      }
    });
  });
  return ready;
}

/**
 * Runs in every document and frame before anything else, as the runtime's own
 * window.chrome.webview is there before any script: postMessage hands the JSON of its argument to
 * the host, and the host's messages arrive as "message" events whose .data is the message.
 */
function installWebViewScriptApi() {
  const post = window.__webview2HostPost;
  delete window.__webview2HostPost;
  class WebView extends EventTarget {
    postMessage(message) {
      const json = JSON.stringify(message);
      if (json === undefined) throw new TypeError('the message cannot be converted to JSON');
      post(json, typeof message === 'string');
    }
  }
  const webview = new WebView();
  // The host's PostWebMessageAsJson / AsString; the launcher's backend posts none.
  Object.defineProperty(window, '__webview2HostMessage', {
    value: (data) => webview.dispatchEvent(new MessageEvent('message', { data, source: null })),
  });
  Object.defineProperty(window, 'chrome', { value: Object.freeze({ webview }), configurable: false });
}

// ---------------------------------------------------------------------------------------------

let portal;
let portalBase;
let folder;
let bridge;
let browser;
let page;
const posted = []; // { source, method, id } of every string the page posted, in order
let executions = Promise.resolve();

before(async () => {
  assert.ok(host, 'DUSKMIRE_WEBVIEW2_BRIDGE_HOST names the bridge host (ctest sets it)');
  portal = await startPortal();
  portalBase = `http://127.0.0.1:${portal.server.address().port}`;
  folder = await mkdtemp(path.join(os.tmpdir(), 'duskmire-windows-road-'));
  bridge = await startHost(folder, portalBase);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 820 }, locale: 'en-US' });
  // WebResourceRequested for our origin; nothing else leaves the machine (the page asks for
  // nothing else).
  await context.route('**/*', async (route) => {
    const request = route.request();
    if (new URL(request.url()).origin !== ORIGIN) return route.abort();
    const answer = await bridge.request(request.method(), request.url());
    // What the backend hands CreateWebResourceResponse: a Content-Type always, and the document's
    // script policy.
    const headers = { 'content-type': answer.content_type || 'text/plain; charset=utf-8' };
    if (answer.csp) headers['content-security-policy'] = answer.csp;
    return route.fulfill({ status: answer.status, headers, body: Buffer.from(answer.body, 'base64') });
  });
  // WebMessageReceived: Source is the posting document's address, which the page cannot choose.
  await context.exposeBinding('__webview2HostPost', ({ frame }, json, isString) => {
    const source = frame.url();
    if (!isString) return; // TryGetWebMessageAsString fails, and the backend drops it
    const text = JSON.parse(json);
    const call = JSON.parse(text);
    posted.push({ source, method: call.method, id: call.id, top: frame === frame.page().mainFrame() });
    // Child frames raise an event of their own, which the backend never subscribes to.
    if (frame !== frame.page().mainFrame()) return;
    bridge.send({ message: { source, text } });
  });
  await context.addInitScript(installWebViewScriptApi);
  await context.addInitScript({ content: bridge.transport });

  page = await context.newPage();
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (error) => console.error('page error:', error));
  // ExecuteScript: each delivery runs in the main frame's document, one after another in order.
  bridge.onDelivery = ({ execute }) => {
    executions = executions.then(() => page.evaluate(execute)).catch((error) => console.error('delivery failed:', error));
  };
});

after(async () => {
  for (const held of portal?.state.held ?? []) held.destroy();
  await browser?.close();
  if (bridge) {
    bridge.child.stdin.end();
    await new Promise((resolve) => (bridge.child.exitCode === null ? bridge.child.once('exit', resolve) : resolve()));
  }
  await new Promise((resolve) => (portal ? portal.server.close(resolve) : resolve()));
  if (folder) await rm(folder, { recursive: true, force: true });
});

/** The items of every delivery from `from` on, in the order the page was handed them. */
function deliveredItems(from = 0) {
  return bridge.deliveries.slice(from).flatMap((delivery) => delivery.batch);
}

/** Waits for `done()` to hold, for up to 20 s. */
async function until(done, what) {
  const deadline = Date.now() + 20_000;
  while (!done()) {
    assert.ok(Date.now() < deadline, `waited 20 s for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** Calls, events and their order as the page met them from `from` on: "event name value" or "result method". */
function road(from, ids) {
  return deliveredItems(from).flatMap((item) => {
    if (item.kind === 'event') return [`${item.name} ${JSON.stringify(item.values[0])}`];
    if (item.kind === 'result' && ids.has(item.id)) return [`result ${ids.get(item.id)} ${JSON.stringify(item.value)}`];
    return [];
  });
}

function idsOf(from) {
  return new Map(posted.slice(from).map((call) => [call.id, call.method]));
}

describe('the Windows road in Chromium', () => {
  it('runs the page with the transport and the deliveries duskmire.exe sends, its seven calls and three events in order', async () => {
    await page.goto(`${ORIGIN}/`);

    // Start-up: news, status, the client folder, then the check, through the transport.
    await page.getByText('Servidor atualizado!').waitFor();
    await page.locator('b', { hasText: '42' }).waitFor();
    await page.waitForFunction(() => document.querySelector('[role=status]')?.textContent === 'Updates Available: 2 files');
    assert.deepEqual(posted.map((call) => call.method), ['FetchNews', 'FetchStatus', 'GetInstallDir', 'CheckForUpdates']);
    for (const call of posted) assert.equal(call.source, `${ORIGIN}/`, 'the page posts from its own top document');

    // The bridge script took the transport away from the page as soon as it ran.
    assert.equal(await page.evaluate(() => typeof window.__duskmireTransport), 'undefined');
    // The transport runs in every frame too, and defines itself in none: a frame cannot post a call.
    await page.evaluate(() => {
      const frame = document.createElement('iframe');
      frame.src = '/assets/no-such-file';
      document.body.append(frame);
      return new Promise((resolve) => frame.addEventListener('load', resolve));
    });
    const child = page.frames().find((frame) => frame !== page.mainFrame());
    assert.equal(await child.evaluate(() => typeof window.__duskmireTransport), 'undefined');
    assert.equal(await child.evaluate(() => typeof window.chrome.webview.postMessage), 'function');
    await page.evaluate(() => document.querySelector('iframe').remove());

    // UPDATE: the client folder, then the download, whose events come before its result.
    let from = bridge.deliveries.length;
    let calls = posted.length;
    await page.getByRole('button', { name: 'UPDATE' }).click();
    await page.waitForFunction(() => document.querySelector('[role=status]')?.textContent === 'Game is Ready!');
    await page.getByRole('button', { name: 'PLAY GAME' }).waitFor();
    assert.deepEqual(posted.slice(calls).map((call) => call.method), ['GetInstallDir', 'DownloadUpdates']);
    assert.deepEqual(road(from, idsOf(calls)), [
      'result GetInstallDir "client_files"',
      'updateText "Downloading data/a.dat..."',
      'updateProgress 50',
      'updateText "Downloading data/b.dat..."',
      'updateProgress 100',
      'updateText "Game is Ready!"',
      'result DownloadUpdates true',
    ]);

    // The gift: its one call, and the portal's reply shown.
    calls = posted.length;
    await page.getByRole('button', { name: /Festival Lunar/ }).click();
    await page.locator('#gift-character-name').fill('Aldric');
    await page.getByRole('button', { name: 'Resgatar', exact: true }).click();
    await page.getByText('Brinde enviado para Aldric!').waitFor();
    assert.deepEqual(posted.slice(calls).map((call) => call.method), ['ClaimGift']);
    // It closes by itself a moment after a success.
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    // PLAY GAME: no client was downloaded, so the start fails, and says so before its result.
    from = bridge.deliveries.length;
    calls = posted.length;
    await page.getByRole('button', { name: 'PLAY GAME' }).click();
    await page.waitForFunction(() => document.querySelector('[role=status]')?.textContent === 'Failed to start client.');
    assert.deepEqual(road(from, idsOf(calls)), [
      'result GetInstallDir "client_files"',
      'updateError "Failed to start client."',
      'result LaunchGame false',
    ]);

    // All seven were called, each by the page itself.
    assert.deepEqual(
      [...new Set(posted.map((call) => call.method))].sort(),
      ['CheckForUpdates', 'ClaimGift', 'DownloadUpdates', 'FetchNews', 'FetchStatus', 'GetInstallDir', 'LaunchGame'],
    );
    // Every delivery had the page's origin and its bridge; none was turned away by its guard.
    assert.deepEqual(await page.evaluate(() => [location.origin, typeof window.__duskmireDeliver]), [ORIGIN, 'function']);
  });

  it('keeps javascript: addresses out of the page: the script policy served with it holds in Chromium', async () => {
    await page.evaluate(() => {
      window.__before = true;
      location.href = 'javascript:window.__ran = true; "<p>replaced</p>"';
    });
    // A task queued after the navigation has run by the time this answers.
    const state = await page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve([window.__before, window.__ran ?? false]), 50)));
    assert.deepEqual(state, [true, false]);
  });

  it('gives a page loaded again the latest of each event, and its calls are its own', async () => {
    const oldIds = new Set(posted.map((call) => call.id));
    const calls = posted.length;
    // The reloaded page's own check waits, so what its status line shows comes from the replay.
    portal.state.holdChecksAfter = portal.state.manifests;
    const from = bridge.deliveries.length;
    await page.reload();
    await page.waitForFunction(() => typeof window.App === 'object');
    // The runtime's NavigationCompleted for our page again.
    bridge.send({ reloaded: true });

    await page.waitForFunction(() => document.querySelector('[role=status]')?.textContent === 'Failed to start client.');
    // In the order the service last sent them.
    assert.deepEqual(
      deliveredItems(from).filter((item) => item.kind === 'replay').map((item) => `${item.name} ${JSON.stringify(item.values[0])}`),
      ['updateProgress 100', 'updateText "Game is Ready!"', 'updateError "Failed to start client."'],
    );
    // Progress 100 made the page ready again: PLAY GAME, not UPDATE.
    await page.getByRole('button', { name: 'PLAY GAME' }).waitFor();
    await until(() => posted.slice(calls).some((call) => call.method === 'CheckForUpdates'), 'the reloaded page to ask for its own check');
    const newCalls = posted.slice(calls);
    for (const call of newCalls) assert.ok(!oldIds.has(call.id), `call ${call.id} of the new page reuses an old page's id`);
  });
});
