// The built page (frontend/dist, made by `npm run build`) in a real Chromium, served from loopback,
// with a scripted stand-in for the launcher's bridge. Checks what only a browser can tell: computed
// styles, layout at several window sizes, scrolling, line clamping, hover states and that nothing in
// the portal's news markup runs. Screenshots go to ../build/page-screenshots for people to look at.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdir, readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { readPng } from './png-read.mjs';
import { smoothPulseOpacity } from '../../tailwind.config.js';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dist = path.join(frontend, 'dist');
const shotsDir = path.resolve(frontend, '../build/page-screenshots');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// ---------------------------------------------------------------------------------------------
// Portal data the fake bridge answers with

const LONG_TEXT =
  'A Ordem de Duskmire convoca todos os aventureiros para a defesa da cripta ao norte. ' +
  'Os dragões dourado e rubro despertaram e guardam o tesouro antigo; quem trouxer uma escama ' +
  'receberá honras no salão do rei, uma montaria exclusiva e um título eterno no mural da cidade.';

const NEWS = [
  { Description: '<b>Servidor atualizado!</b> Novo mapa, novas quests e correções de balanço.', CreatedAt: '2025-03-01T10:00:00' },
  { Description: LONG_TEXT, CreatedAt: '2025-02-20T18:30:00' },
  { Description: 'Evento de <i>Páscoa</i> começa na sexta.<br>Não percam!', CreatedAt: '2025-02-14' },
  { Description: 'Manutenção programada às 04h.' },
];

const STATUS = {
  ServerInfo: { name: 'Duskmire' },
  Players: { Online: 137 },
  GiftEvent: { Enabled: true, Name: 'Festival Lunar', Description: 'Resgate uma montaria por personagem.', ID: 'lunar-25' },
};

/** The launcher window's smallest size: the page must hold down to it. */
const MIN_SIZE = [820, 600];

const DEFAULT_SCENARIO = {
  FetchNews: JSON.stringify({ NewsShort: NEWS }),
  FetchStatus: JSON.stringify(STATUS),
  GetInstallDir: 'client_files',
  CheckForUpdates: ['Tibia.spr', 'Tibia.dat'],
};

/**
 * Runs in the page before its own script, as the launcher's bridge scripts do. A method without an
 * answer in the scenario never settles, like a service call that is still running. A method may
 * instead have a list of turns in `scenario.turns`, one per call (the last one repeats): the events
 * the service sends during that call, then its answer.
 */
function installFakeBridge(scenario) {
  const calls = [];
  const handlers = {};
  const app = {};
  for (const name of ['CheckForUpdates', 'ClaimGift', 'DownloadUpdates', 'FetchNews', 'FetchStatus', 'GetInstallDir', 'LaunchGame']) {
    app[name] = (...args) => {
      calls.push({ name, args });
      const turns = scenario.turns?.[name];
      if (!(name in scenario) && !turns) return new Promise(() => {});
      const made = calls.filter((c) => c.name === name).length;
      const [events, answer] = turns ? turns[Math.min(made, turns.length) - 1] : [[], scenario[name]];
      window.__bridge.pending += 1;
      return new Promise((resolve) =>
        setTimeout(() => {
          for (const [event, value] of events) window.__bridge.emit(event, value);
          resolve(answer);
          window.__bridge.pending -= 1;
        }, 0),
      );
    };
  }
  window.App = app;
  window.AppEvents = {
    on(name, handler) {
      (handlers[name] ??= []).unshift(handler);
    },
  };
  window.__bridge = {
    calls,
    pending: 0,
    emit(name, value) {
      for (const handler of handlers[name] ?? []) handler(value);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Server, browser and helpers

let server;
let origin;
let browser;

function serveDist() {
  return new Promise((resolve) => {
    const s = http.createServer(async (req, res) => {
      let file = decodeURIComponent(new URL(req.url, 'http://page').pathname);
      if (file === '/') file = '/index.html';
      const full = path.join(dist, path.normalize(file));
      try {
        if (!full.startsWith(dist + path.sep)) throw new Error('outside the web root');
        const body = await readFile(full);
        res.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(full)] ?? 'application/octet-stream', 'content-length': body.length });
        res.end(body);
      } catch {
        res.writeHead(404, { 'content-length': 0 });
        res.end();
      }
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

before(async () => {
  await stat(path.join(dist, 'index.html')).catch(() => {
    throw new Error('frontend/dist is missing: run `npm run build` first');
  });
  await mkdir(shotsDir, { recursive: true });
  server = await serveDist();
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Playwright hides scrollbars in headless runs; the page's own scrollbar is under test here.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    // Playwright gives every launch a fresh, empty profile folder of its own.
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

async function openPage({ scenario = DEFAULT_SCENARIO, width = 1100, height = 820 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'en-US' });
  // Nothing leaves loopback: pictures that news markup names elsewhere simply fail.
  await context.route('**/*', (route) => (new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort()));
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(installFakeBridge, scenario);
  page.setDefaultTimeout(20_000);
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => {
    const img = document.querySelector('img[alt="Background"]');
    return img && img.complete && img.naturalWidth > 0 && document.fonts.status === 'loaded';
  });
  if ('FetchNews' in scenario) await page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === 'CheckForUpdates'));
  // Measure once every reply the fake bridge queued has been handed over and the page has drawn
  // what it did with them.
  await page.waitForFunction(() => window.__bridge.pending === 0);
  await settleFrames(page);
  return { page, context, dialogs };
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

function computed(locator, props, pseudo = null) {
  return locator.evaluate(
    (el, [props, pseudo]) => {
      const cs = getComputedStyle(el, pseudo);
      return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
    },
    [props, pseudo],
  );
}

/** Compares rows of { name, locator, expect: { property: string | RegExp } } and names every mismatch. */
async function checkStyles(rows) {
  const problems = [];
  for (const row of rows) {
    const props = Object.keys(row.expect);
    const got = await computed(row.locator, props);
    for (const prop of props) {
      const want = row.expect[prop];
      const ok = want instanceof RegExp ? want.test(got[prop]) : got[prop] === want;
      if (!ok) problems.push(`${row.name}: ${prop} is "${got[prop]}", expected ${want instanceof RegExp ? want : `"${want}"`}`);
    }
  }
  assert.deepEqual(problems, []);
}

/** Two animation frames: whatever state the page was given before has been drawn. */
function settleFrames(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/** Reads until the value is `want`, for up to 20 s (a busy machine can be slow to draw). */
async function poll(read, want, what) {
  const deadline = Date.now() + 20_000;
  let last = await read();
  while (last !== want && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
    last = await read();
  }
  assert.equal(last, want, `${what} (waited 20 s)`);
}

/** Waits for every transition and animation running on the element to end. */
function transitionsEnded(locator) {
  return locator.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished.catch(() => {}))));
}

const SHADOW_XL = /rgba\(0, 0, 0, 0\.1\) 0px 20px 25px -5px, rgba\(0, 0, 0, 0\.1\) 0px 8px 10px -6px$/;
const SHADOW_LG = /rgba\(0, 0, 0, 0\.1\) 0px 10px 15px -3px, rgba\(0, 0, 0, 0\.1\) 0px 4px 6px -4px$/;
const SHADOW_2XL = /rgba\(0, 0, 0, 0\.25\) 0px 25px 50px -12px$/;
const gradient = (from, to) => new RegExp(`^linear-gradient\\(to right, ${from.replace(/[()]/g, '\\$&')}, ${to.replace(/[()]/g, '\\$&')}\\)$`);
const FAST = { 'transition-duration': '0.15s', 'transition-timing-function': 'cubic-bezier(0.4, 0, 0.2, 1)' };
const COLOUR_TRANSITION = { ...FAST, 'transition-property': 'color, background-color, border-color, text-decoration-color, fill, stroke' };

function screenParts(page) {
  const root = page.locator('#root > div');
  return {
    root,
    background: root.locator('> div').nth(0),
    dim: root.locator('> div').nth(1),
    content: root.locator('> div').nth(2),
    header: root.locator('> div').nth(2).locator('> div').nth(0),
    title: page.getByText('EVERMOOR DUSKMIRE', { exact: true }),
    subtitle: page.getByText('Powered by Tolbrin System', { exact: true }),
    links: page.locator('nav'),
    gift: page.getByRole('button', { name: /Festival Lunar/ }),
    pill: page.locator('div', { has: page.getByText('Online:') }).last(),
    dot: page.locator('div', { has: page.getByText('Online:') }).last().locator('> span').first(),
    count: page.locator('b', { hasText: '137' }),
    row: root.locator('> div').nth(2).locator('> div').nth(1),
    newsColumn: page.locator('div', { has: page.getByRole('heading', { name: 'Latest News' }) }).last(),
    heading: page.getByRole('heading', { name: 'Latest News' }),
    list: page.getByTestId('news-list'),
    cards: page.getByTestId('news-card'),
    updateColumn: page.locator('div', { has: page.getByRole('button', { name: /^(UPDATE|PLAY GAME)$/ }) }).nth(-2),
    panel: page.locator('div', { has: page.getByRole('button', { name: /^(UPDATE|PLAY GAME)$/ }) }).last(),
    statusLine: page.getByTestId('status-line'),
    statusRow: page.getByTestId('status-line').locator('..'),
    recheck: page.getByRole('button', { name: 'Check again' }),
    track: page.getByTestId('progress-track'),
    fill: page.getByTestId('progress-fill'),
    mainButton: page.getByRole('button', { name: /^(UPDATE|PLAY GAME)$/ }),
  };
}

// ---------------------------------------------------------------------------------------------

describe('document', () => {
  it('is the one the launcher serves: head in order, body with only the mount point', async () => {
    const html = await (await fetch(`${origin}/`)).text();
    const { page, context } = await openPage();
    const head = await page.evaluate(() =>
      [...document.head.children].map((el) => {
        const attrs = Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
        return { tag: el.tagName.toLowerCase(), attrs, text: el.tagName === 'TITLE' ? el.textContent : undefined };
      }),
    );
    assert.match(html, /^<!doctype html>\s*<html lang="en">/i);
    assert.deepEqual(head.map((e) => e.tag), ['meta', 'meta', 'title', 'script', 'link']);
    assert.deepEqual(head[0].attrs, { charset: 'UTF-8' });
    assert.deepEqual(head[1].attrs, { name: 'viewport', content: 'width=device-width, initial-scale=1.0' });
    assert.equal(head[2].text, 'MarvekLauncher');
    assert.equal(head[3].attrs.type, 'module');
    assert.ok('crossorigin' in head[3].attrs);
    assert.match(head[3].attrs.src, /^\/assets\/[^/]+\.js$/);
    assert.equal(head[4].attrs.rel, 'stylesheet');
    assert.match(head[4].attrs.href, /^\/assets\/[^/]+\.css$/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
    // Only root-relative addresses: the launcher serves the files from its own origin.
    const requested = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname));
    // (the browser's own favicon request is not the page's)
    assert.deepEqual(requested.filter((p) => !p.startsWith('/assets/') && p !== '/favicon.ico').sort(), ['/bg.png']);
    await context.close();
  });
});

describe('main screen at 1100x820', () => {
  it('draws every element with its theme values', async () => {
    const { page, context } = await openPage();
    const p = screenParts(page);
    await shoot(page, '01-updates-available-1100x820');
    await checkStyles([
      { name: 'html', locator: page.locator('html'), expect: { overflow: 'hidden', 'background-color': 'rgba(0, 0, 0, 0)', 'line-height': '24px' } },
      {
        name: 'body',
        locator: page.locator('body'),
        expect: {
          margin: '0px',
          overflow: 'hidden',
          color: 'rgb(255, 255, 255)',
          'background-color': 'rgba(0, 0, 0, 0)',
          'font-family': /^-apple-system, BlinkMacSystemFont, "?Segoe UI"?, Roboto, Helvetica, Arial, sans-serif, "?Apple Color Emoji"?, "?Segoe UI Emoji"?, "?Segoe UI Symbol"?$/,
          'font-size': '16px',
        },
      },
      { name: 'screen root', locator: p.root, expect: { 'background-color': 'rgb(26, 28, 35)', display: 'flex', position: 'relative', overflow: 'hidden', width: '1100px', height: '820px' } },
      { name: 'background layer', locator: p.background, expect: { position: 'absolute', 'z-index': '0', inset: '0px' } },
      { name: 'background picture', locator: page.getByAltText('Background'), expect: { 'object-fit': 'cover', 'object-position': '50% 50%', width: '1100px', height: '820px' } },
      { name: 'dim layer', locator: p.dim, expect: { 'background-color': 'rgba(0, 0, 0, 0.3)', 'pointer-events': 'none', 'z-index': '0', inset: '0px' } },
      { name: 'content layer', locator: p.content, expect: { position: 'relative', 'z-index': '10', padding: '32px', display: 'flex', 'flex-direction': 'column', 'pointer-events': 'auto' } },
      { name: 'header bar', locator: p.header, expect: { display: 'flex', 'justify-content': 'space-between', 'align-items': 'center', 'margin-bottom': '32px' } },
      {
        name: 'title',
        locator: p.title,
        expect: {
          'font-size': '30px',
          'line-height': '36px',
          'font-weight': '700',
          color: 'rgba(0, 0, 0, 0)',
          'background-clip': 'text',
          'background-image': gradient('rgb(239, 68, 68)', 'rgb(251, 146, 60)'),
        },
      },
      {
        name: 'subtitle',
        locator: p.subtitle,
        expect: { 'font-size': '10px', 'line-height': '15px', color: 'rgb(156, 163, 175)', 'letter-spacing': '-0.5px', 'text-transform': 'uppercase', 'font-family': /^ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "?Liberation Mono"?, "?Courier New"?, monospace$/ },
      },
      { name: 'link bar', locator: p.links, expect: { display: 'flex', 'align-items': 'center', 'font-size': '14px', 'line-height': '20px', 'font-weight': '600', 'letter-spacing': '0.35px', 'text-transform': 'uppercase' } },
      { name: 'first link', locator: page.getByRole('link', { name: 'SITE' }), expect: { color: 'rgb(229, 231, 235)', 'text-decoration-line': 'none', 'margin-left': '0px', ...COLOUR_TRANSITION } },
      { name: 'second link', locator: page.getByRole('link', { name: 'DISCORD' }), expect: { 'margin-left': '24px' } },
      {
        name: 'gift button',
        locator: p.gift,
        expect: {
          'background-image': gradient('rgb(234, 179, 8)', 'rgb(217, 119, 6)'),
          color: 'rgb(0, 0, 0)',
          'font-weight': '700',
          padding: '8px 16px',
          'border-radius': '9999px',
          display: 'flex',
          'align-items': 'center',
          gap: '8px',
          'transition-property': 'all',
          ...FAST,
          'box-shadow': SHADOW_XL,
          'animation-name': 'pulse',
          'animation-duration': '2s',
          'animation-iteration-count': 'infinite',
        },
      },
      { name: 'gift emoji', locator: p.gift.locator('span').first(), expect: { 'font-size': '18px', 'line-height': '28px' } },
      { name: 'gift label', locator: p.gift.locator('span').last(), expect: { 'font-size': '12px', 'line-height': '16px', 'text-transform': 'uppercase', 'letter-spacing': '0.6px' } },
      {
        name: 'online pill',
        locator: p.pill,
        expect: { 'background-color': 'rgba(36, 39, 49, 0.9)', padding: '8px 16px', 'border-radius': '8px', border: '1px solid rgb(75, 85, 99)', display: 'flex', 'align-items': 'center', 'box-shadow': SHADOW_2XL, 'margin-left': '12px' },
      },
      {
        name: 'online dot',
        locator: p.dot,
        expect: { width: '10px', height: '10px', 'border-radius': '9999px', 'background-color': 'rgb(34, 197, 94)', 'margin-right': '8px', 'box-shadow': /rgba\(34, 197, 94, 0\.8\) 0px 0px 10px 0px$/, 'animation-name': 'pulse' },
      },
      { name: 'online text', locator: p.dot.locator('xpath=following-sibling::span'), expect: { color: 'rgb(243, 244, 246)', 'font-size': '14px', 'line-height': '20px', 'font-weight': '500' } },
      { name: 'online count', locator: p.count, expect: { color: 'rgb(255, 255, 255)', 'font-weight': '700' } },
      { name: 'main row', locator: p.row, expect: { display: 'flex', 'flex-grow': '1', 'flex-shrink': '1', 'flex-basis': '0%' } },
      { name: 'news column', locator: p.newsColumn, expect: { display: 'flex', 'flex-direction': 'column', 'justify-content': 'flex-end', 'padding-bottom': '48px', overflow: 'hidden' } },
      { name: 'news heading', locator: p.heading, expect: { 'font-size': '20px', 'line-height': '28px', 'font-weight': '700', 'letter-spacing': '1px', color: 'rgb(229, 231, 235)', 'margin-bottom': '16px', 'text-transform': 'uppercase' } },
      { name: 'news list', locator: p.list, expect: { 'overflow-y': 'auto', 'padding-right': '8px', 'max-height': '70%' } },
      {
        name: 'news card',
        locator: p.cards.first(),
        expect: {
          'background-color': 'rgba(36, 39, 49, 0.7)',
          padding: '16px',
          'border-radius': '8px',
          'border-left': '4px solid rgb(239, 68, 68)',
          'border-top-width': '0px',
          'border-right-width': '0px',
          'border-bottom-width': '0px',
          'transition-property': 'all',
          ...FAST,
          cursor: 'pointer',
          'box-shadow': SHADOW_XL,
          display: 'flex',
          'flex-direction': 'column',
        },
      },
      { name: 'second card', locator: p.cards.nth(1), expect: { 'margin-top': '16px' } },
      {
        name: 'card description',
        locator: p.cards.first().locator('.news-truncate'),
        expect: { 'font-size': '14px', 'line-height': '20px', 'font-weight': '500', color: 'rgb(209, 213, 219)', display: /^(-webkit-box|flow-root)$/, '-webkit-line-clamp': '3', '-webkit-box-orient': 'vertical', overflow: 'hidden' },
      },
      { name: 'card date line', locator: p.cards.first().locator('p'), expect: { 'font-size': '12px', 'line-height': '16px', color: 'rgb(107, 114, 128)', 'margin-top': '8px', 'transition-duration': '0s' } },
      { name: 'Ler mais', locator: p.cards.first().getByText('Ler mais...'), expect: { opacity: '0', 'transition-property': 'opacity', ...FAST } },
      { name: 'update column', locator: p.updateColumn, expect: { display: 'flex', 'flex-direction': 'column', 'justify-content': 'flex-end', 'align-items': 'flex-end', 'padding-bottom': '48px', 'margin-left': '24px' } },
      {
        name: 'update panel',
        locator: p.panel,
        expect: { width: '448px', 'max-width': '448px', 'background-color': 'rgba(36, 39, 49, 0.9)', padding: '24px', 'border-radius': '12px', border: '1px solid rgb(55, 65, 81)', 'box-shadow': SHADOW_2XL, display: 'flex', 'flex-direction': 'column', 'align-items': 'center' },
      },
      { name: 'status line', locator: p.statusLine, expect: { 'font-size': '14px', 'line-height': '20px', 'font-weight': '600', color: 'rgb(156, 163, 175)', 'text-align': 'left', width: '398px' } },
      { name: 'status row', locator: p.statusRow, expect: { 'margin-bottom': '12px', width: '398px' } },
      {
        name: 'progress track',
        locator: p.track,
        expect: { height: '12px', 'background-color': 'rgb(31, 41, 55)', 'border-radius': '9999px', overflow: 'hidden', 'margin-bottom': '24px', 'box-shadow': /rgba\(0, 0, 0, 0\.05\) 0px 2px 4px 0px inset$/, position: 'relative' },
      },
      { name: 'progress fill', locator: p.fill, expect: { height: '12px', 'background-image': gradient('rgb(220, 38, 38)', 'rgb(249, 115, 22)'), 'transition-property': 'all', 'transition-duration': '0.3s', width: '0px' } },
      {
        name: 'UPDATE button',
        locator: p.mainButton,
        expect: {
          width: '398px',
          padding: '16px 0px',
          'border-radius': '8px',
          'text-align': 'center',
          color: 'rgb(255, 255, 255)',
          'font-weight': '700',
          'font-size': '18px',
          'line-height': '28px',
          'letter-spacing': '1.8px',
          'text-transform': 'uppercase',
          'transition-property': 'all',
          ...FAST,
          'box-shadow': SHADOW_LG,
          'background-image': gradient('rgb(220, 38, 38)', 'rgb(234, 88, 12)'),
          opacity: '1',
          cursor: 'pointer',
        },
      },
    ]);
    await context.close();
  });

  it('pulses as the eased fade to half and back, held in a dozen steps a cycle', async () => {
    const { page, context } = await openPage();
    const p = screenParts(page);
    await p.gift.waitFor();
    // The opacity the gift button has at each 60th of its cycle, read from the running animation.
    const samples = await p.gift.evaluate((el) => {
      const [animation] = el.getAnimations();
      animation.pause();
      const values = [];
      for (let i = 0; i < 120; i += 1) {
        animation.currentTime = (2000 * i) / 120;
        values.push(Number(getComputedStyle(el).opacity));
      }
      return values;
    });
    const levels = new Set(samples.map((v) => v.toFixed(3)));
    assert.ok(levels.size <= 12, `the picture changes ${levels.size} times a cycle`);
    for (const [i, value] of samples.entries()) {
      const smooth = smoothPulseOpacity(i / 120);
      assert.ok(Math.abs(value - smooth) <= 0.07, `at ${(i / 120).toFixed(3)} of the cycle: ${value}, the eased fade has ${smooth.toFixed(3)}`);
    }
    assert.equal(Math.max(...samples), 1, 'back to the button\'s own opacity');
    assert.equal(Math.min(...samples), 0.5, 'down to half');
    await context.close();
  });

  it('holds the pulse still while the window is away or a dialog covers the screen, and goes on after', async () => {
    const { page, context } = await openPage();
    const p = screenParts(page);
    await p.gift.waitFor();
    const state = () => Promise.all([p.gift, p.dot].map(async (l) => (await computed(l, ['animation-play-state']))['animation-play-state']));
    const setAway = (away) =>
      page.evaluate((value) => {
        Object.defineProperty(document, 'hasFocus', { configurable: true, value: () => !value });
        window.dispatchEvent(new Event(value ? 'blur' : 'focus'));
      }, away);
    await setAway(false);
    assert.deepEqual(await state(), ['running', 'running']);
    await setAway(true);
    assert.deepEqual(await state(), ['paused', 'paused'], 'window in the background');
    await setAway(false);
    assert.deepEqual(await state(), ['running', 'running'], 'back in front');
    await p.gift.click();
    await page.getByRole('dialog').waitFor();
    assert.deepEqual(await state(), ['paused', 'paused'], 'under the gift dialog');
    await page.getByRole('button', { name: 'Cancelar' }).click();
    assert.deepEqual(await state(), ['running', 'running'], 'dialog closed');
    await context.close();
  });

  it('changes colours under the pointer', async () => {
    const { page, context } = await openPage();
    const p = screenParts(page);
    const card = p.cards.first();
    await card.hover();
    await poll(async () => (await computed(card, ['background-color']))['background-color'], 'rgba(36, 39, 49, 0.9)', 'card background under the pointer');
    await poll(async () => (await computed(card.locator('p'), ['color'])).color, 'rgb(248, 113, 113)', 'date line red under the pointer');
    await poll(async () => (await computed(card.getByText('Ler mais...'), ['opacity'])).opacity, '1', '"Ler mais..." fades in');
    await shoot(page, '02-card-under-pointer');

    const hovered = [
      ['SITE link', page.getByRole('link', { name: 'SITE' }), 'color', 'rgb(248, 113, 113)'],
      ['DISCORD link', page.getByRole('link', { name: 'DISCORD' }), 'color', 'rgb(129, 140, 248)'],
      ['WHATSAPP link', page.getByRole('link', { name: 'WHATSAPP' }), 'color', 'rgb(74, 222, 128)'],
      ['gift button', p.gift, 'background-image', 'linear-gradient(to right, rgb(250, 204, 21), rgb(245, 158, 11))'],
      ['gift button', p.gift, 'transform', 'matrix(1.05, 0, 0, 1.05, 0, 0)'],
      ['UPDATE button', p.mainButton, 'background-image', 'linear-gradient(to right, rgb(239, 68, 68), rgb(249, 115, 22))'],
      ['UPDATE button', p.mainButton, 'box-shadow', 'rgba(0, 0, 0, 0) 0px 0px 0px 0px, rgba(0, 0, 0, 0) 0px 0px 0px 0px, rgba(239, 68, 68, 0.5) 0px 10px 15px -3px, rgba(239, 68, 68, 0.5) 0px 4px 6px -4px'],
    ];
    for (const [name, locator, prop, want] of hovered) {
      await locator.hover();
      await poll(async () => (await computed(locator, [prop]))[prop], want, `${name}: ${prop} under the pointer`);
    }
    // leaving the card reverses its three changes
    await page.mouse.move(1090, 10);
    await poll(async () => (await computed(card.getByText('Ler mais...'), ['opacity'])).opacity, '0', '"Ler mais..." fades out');
    await poll(async () => (await computed(card.locator('p'), ['color'])).color, 'rgb(107, 114, 128)', 'date line back to grey');
    await context.close();
  });

  it('shows the road of an update: fill, label, disabled button, PLAY GAME', async () => {
    const { page, context } = await openPage({ scenario: { ...DEFAULT_SCENARIO, DownloadUpdates: true } });
    const p = screenParts(page);
    await p.mainButton.click();
    await page.getByText('Preparing download...').waitFor();
    await page.evaluate(() => {
      window.__bridge.emit('updateText', 'Downloading Tibia.spr...');
      window.__bridge.emit('updateProgress', 37.5);
    });
    const track = await p.track.boundingBox();
    await poll(async () => Math.round(((await p.fill.boundingBox()).width / track.width) * 1000) / 10, 37.5, 'fill glides to 37.5% of the track');
    assert.equal(await p.track.locator('> div').nth(1).textContent(), '38%');
    await transitionsEnded(p.mainButton);
    await checkStyles([
      { name: 'disabled UPDATE', locator: p.mainButton, expect: { opacity: '0.5', cursor: 'not-allowed' } },
      {
        name: 'percentage label',
        locator: p.track.locator('> div').nth(1),
        expect: { position: 'absolute', inset: '0px', display: 'flex', 'align-items': 'center', 'justify-content': 'center', 'font-size': '10px', color: 'rgb(255, 255, 255)', filter: 'drop-shadow(rgba(0, 0, 0, 0.07) 0px 4px 3px) drop-shadow(rgba(0, 0, 0, 0.06) 0px 2px 2px)' },
      },
    ]);
    await shoot(page, '03-downloading');

    await page.evaluate(() => {
      window.__bridge.emit('updateProgress', 100);
      window.__bridge.emit('updateText', 'Game is Ready!');
    });
    await page.getByText('Game is Ready!').waitFor();
    await page.mouse.move(1090, 10);
    await poll(async () => (await p.fill.boundingBox()).width, track.width, 'full track');
    await transitionsEnded(page.getByRole('button', { name: 'PLAY GAME' }));
    await checkStyles([
      { name: 'PLAY GAME', locator: page.getByRole('button', { name: 'PLAY GAME' }), expect: { 'background-image': gradient('rgb(22, 163, 74)', 'rgb(16, 185, 129)'), opacity: '1', cursor: 'pointer' } },
    ]);
    assert.equal(await p.track.locator('> div').count(), 1, 'no label at 100');
    await shoot(page, '04-ready');
    await context.close();
  });

  it('a description over three lines is clamped with an ellipsis', async () => {
    const { page, context } = await openPage();
    const text = screenParts(page).cards.nth(1).locator('.news-truncate');
    const box = await text.evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
    assert.equal(box.client, 60, 'three lines of 20px');
    assert.ok(box.scroll > box.client, 'the rest of the text is cut off');
    await text.screenshot({ path: path.join(shotsDir, '05-clamped-description.png') });
    await context.close();
  });
});

describe('what failed says so', () => {
  it('a failed check stays on the status line in red, PLAY GAME stays, and the check runs again from the keyboard', async () => {
    // The first check fails as the service's does (its error, then no list); the second finds a file.
    const { CheckForUpdates: _answered, ...scenario } = DEFAULT_SCENARIO;
    scenario.turns = { CheckForUpdates: [[[['updateError', 'Invalid JSON from server.']], null], [[], ['Tibia.spr']]] };
    const { page, context } = await openPage({ scenario });
    const p = screenParts(page);
    await p.statusLine.getByText('Invalid JSON from server.').waitFor();
    await page.getByRole('button', { name: 'PLAY GAME' }).waitFor();
    await transitionsEnded(p.recheck);
    await checkStyles([
      { name: 'status line', locator: p.statusLine, expect: { color: 'rgb(248, 113, 113)', 'font-size': '14px', 'font-weight': '600' } },
      {
        name: 'check again',
        locator: p.recheck,
        expect: {
          'background-color': 'rgb(31, 41, 55)',
          border: '1px solid rgb(75, 85, 99)',
          color: 'rgb(229, 231, 235)',
          'font-size': '12px',
          'font-weight': '700',
          'text-transform': 'uppercase',
          'border-radius': '8px',
          'margin-left': '12px',
          ...COLOUR_TRANSITION,
        },
      },
      { name: 'PLAY GAME', locator: p.mainButton, expect: { opacity: '1', cursor: 'pointer' } },
    ]);
    const row = await p.statusRow.boundingBox();
    const control = await p.recheck.boundingBox();
    assert.ok(control.x + control.width <= row.x + row.width + 0.5, 'the control sits inside the panel, at the end of the status line');
    await shoot(page, '16-check-failed');

    await tabTo(page, 'Check again');
    await page.keyboard.press('Enter');
    await p.statusLine.getByText('Updates Available: 1 files').waitFor();
    assert.equal((await callNames(page)).filter((n) => n === 'CheckForUpdates').length, 2);
    await waitForFocus(page, 'UPDATE', 'the control is gone; UPDATE, the next thing to do, has the focus');
    assert.equal((await computed(p.statusLine, ['color'])).color, 'rgb(156, 163, 175)');
    await context.close();
  });

  it('a long failure wraps inside the panel, whole, beside the control', async () => {
    const { page, context } = await openPage({ width: MIN_SIZE[0], height: MIN_SIZE[1] });
    const p = screenParts(page);
    const error = 'The update server sent an update that is not signed by Duskmire.';
    await page.evaluate((text) => window.__bridge.emit('updateError', text), error);
    await p.recheck.waitFor();
    const line = await p.statusLine.evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth, wraps: el.clientHeight > 20, text: el.innerText }));
    assert.deepEqual(line, { cut: false, wraps: true, text: error });
    const panel = await p.panel.boundingBox();
    for (const [what, box] of [['status line', await p.statusLine.boundingBox()], ['control', await p.recheck.boundingBox()]]) {
      assert.ok(box.x >= panel.x + 24 - 0.5 && box.x + box.width <= panel.x + panel.width - 24 + 0.5, `${what} within the panel's padding`);
    }
    await shoot(page, '16-long-failure-820x600');
    await context.close();
  });

  for (const [name, news, status, note, pill, dot] of [
    ['failed news and status', '{}', 'Bad gateway', 'Notícias indisponíveis no momento.', 'Status indisponível', 'gray'],
    ['no news, a status without a count', '{"NewsShort":[]}', '{"ServerInfo":true}', 'Nenhuma notícia por enquanto.', 'Online: ?', 'gray'],
  ]) {
    it(`${name}: a line under the heading and a grey pill, in the page's look`, async () => {
      const { page, context } = await openPage({ scenario: { ...DEFAULT_SCENARIO, FetchNews: news, FetchStatus: status } });
      const noteLine = page.getByTestId('news-note');
      const pillBox = page.getByTestId('online-pill');
      assert.equal(await noteLine.textContent(), note);
      assert.equal(await pillBox.textContent(), pill);
      await checkStyles([
        { name: 'news note', locator: noteLine, expect: { 'background-color': 'rgba(36, 39, 49, 0.7)', padding: '16px', 'border-radius': '8px', 'border-left': '4px solid rgb(75, 85, 99)', color: 'rgb(156, 163, 175)', 'font-size': '14px', 'font-weight': '500', cursor: 'auto' } },
        { name: 'pill', locator: pillBox, expect: { 'background-color': 'rgba(36, 39, 49, 0.9)', border: '1px solid rgb(75, 85, 99)', 'border-radius': '8px', padding: '8px 16px' } },
        { name: 'grey dot, still', locator: page.getByTestId('online-dot'), expect: { 'background-color': dot === 'gray' ? 'rgb(107, 114, 128)' : 'rgb(34, 197, 94)', 'animation-name': 'none', 'box-shadow': 'none', width: '10px' } },
      ]);
      const heading = await screenParts(page).heading.boundingBox();
      const line = await noteLine.boundingBox();
      assert.ok(Math.abs(heading.y + heading.height + 16 - line.y) <= 1, 'the line stands right under the heading');
      await shoot(page, `17-missing-replies-${name.replace(/[^a-z]+/g, '-')}`);
      await context.close();
    });
  }
});

describe('news list', () => {
  it('takes at most 70% of its column and scrolls with a 6px red scrollbar', async () => {
    const many = Array.from({ length: 14 }, (_, i) => ({ Description: `Notícia número ${i + 1}: ${LONG_TEXT.slice(0, 40 + i * 7)}`, CreatedAt: `2025-01-${String(i + 10).padStart(2, '0')}` }));
    const { page, context } = await openPage({ scenario: { ...DEFAULT_SCENARIO, FetchNews: JSON.stringify({ NewsShort: many }) } });
    const p = screenParts(page);
    const column = await p.newsColumn.boundingBox();
    const list = await p.list.boundingBox();
    const heading = await p.heading.boundingBox();
    const inner = column.height - 48;
    assert.ok(Math.abs(list.height - inner * 0.7) <= 1, `list height ${list.height} is 70% of ${inner}`);
    assert.ok(heading.y + heading.height + 16 <= list.y + 0.5, 'the heading stays above the list');
    assert.ok(Math.abs(list.y + list.height - (column.y + column.height - 48)) <= 1, 'the list sits at the bottom of the column');
    const sizes = await p.list.evaluate((el) => ({ bar: el.offsetWidth - el.clientWidth, scrolls: el.scrollHeight > el.clientHeight }));
    assert.deepEqual(sizes, { bar: 6, scrolls: true });

    const thumbX = Math.floor(list.x + list.width - 3);
    const thumbY = Math.floor(list.y + 6);
    const pixelAt = async () => readPng(await page.screenshot()).pixel(thumbX, thumbY);
    assert.deepEqual(await pixelAt(), [239, 68, 68], 'thumb red-500');
    await shoot(page, '06-many-news');
    await page.mouse.move(thumbX, thumbY);
    await poll(async () => (await pixelAt()).join(), '220,38,38', 'thumb red-600 under the pointer');

    await p.list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    assert.equal(await page.evaluate(() => [document.documentElement.scrollTop, document.body.scrollTop].join()), '0,0', 'only the list scrolls');
    await context.close();
  });
});

describe('window sizes', () => {
  for (const [width, height] of [
    [1100, 820],
    [1600, 1000],
    [900, 700],
    MIN_SIZE,
  ]) {
    it(`${width}x${height}: thirds, panel at the bottom right, picture covering, no page scroll`, async () => {
      const { page, context } = await openPage({ width, height });
      const p = screenParts(page);
      const row = await p.row.boundingBox();
      const news = await p.newsColumn.boundingBox();
      const update = await p.updateColumn.boundingBox();
      const panel = await p.panel.boundingBox();
      const list = await p.list.boundingBox();
      const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1, `${what}: ${a} vs ${b}`);
      near(row.width, width - 64, 'row width');
      near(news.width, (row.width - 24) / 3, 'news column a third');
      near(update.width, ((row.width - 24) * 2) / 3, 'update column two thirds');
      near(update.x - (news.x + news.width), 24, 'gap');
      near(panel.width, Math.min(448, update.width), 'panel width');
      near(panel.x + panel.width, width - 32, 'panel right edge');
      near(panel.y + panel.height, height - 32 - 48, 'panel bottom edge');
      near(list.y + list.height, height - 32 - 48, 'news at the bottom of its column');
      const page_ = await page.evaluate(() => ({
        scrolls: document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight,
        img: (() => {
          const img = document.querySelector('img[alt="Background"]');
          const r = img.getBoundingClientRect();
          return [r.width, r.height, img.naturalWidth, img.naturalHeight];
        })(),
      }));
      assert.equal(page_.scrolls, false);
      assert.deepEqual(page_.img, [width, height, 1024, 1024]);
      await shoot(page, `07-window-${width}x${height}`);
      await context.close();
    });
  }

  it('the initial record alone: heading at the bottom, no pill, no gift button', async () => {
    const { page, context } = await openPage({ scenario: {} });
    const p = screenParts(page);
    assert.equal(await page.getByText('Online:').count(), 0);
    assert.equal(await p.cards.count(), 0);
    const heading = await p.heading.boundingBox();
    const column = await p.newsColumn.boundingBox();
    assert.ok(Math.abs(heading.y + heading.height + 16 - (column.y + column.height - 48)) <= 1, 'heading alone at the bottom');
    await page.getByText('Checking for Updates...').waitFor();
    await shoot(page, '08-checking-no-portal');
    await context.close();
  });
});

describe('news reader dialog', () => {
  it('shows the whole item over the screen with its theme values, the body scrolling inside', async () => {
    const long = `${LONG_TEXT}\n\n${LONG_TEXT}<br>${LONG_TEXT}\n`.repeat(4);
    const news = [{ Description: long, CreatedAt: '2025-03-01T10:00:00' }, ...NEWS];
    const { page, context } = await openPage({ scenario: { ...DEFAULT_SCENARIO, FetchNews: JSON.stringify({ NewsShort: news }) } });
    await screenParts(page).cards.first().click();
    const dialog = page.getByRole('dialog', { name: 'News Update' });
    const overlay = dialog.locator('..');
    const body = page.getByTestId('news-body');
    await checkStyles([
      { name: 'overlay', locator: overlay, expect: { position: 'absolute', inset: '0px', 'z-index': '100', display: 'flex', 'align-items': 'center', 'justify-content': 'center', padding: '48px', 'background-color': 'rgba(0, 0, 0, 0.6)', 'backdrop-filter': 'blur(4px)', 'transition-duration': '0.2s' } },
      { name: 'panel', locator: dialog, expect: { 'background-color': 'rgba(15, 15, 15, 0.9)', 'backdrop-filter': 'blur(10px)', border: '1px solid rgba(255, 255, 255, 0.1)', 'max-width': '672px', 'max-height': '80%', 'border-radius': '16px', padding: '32px', display: 'flex', 'flex-direction': 'column', position: 'relative', 'box-shadow': SHADOW_2XL } },
      { name: 'close control', locator: page.getByRole('button', { name: 'Fechar notícia' }), expect: { position: 'absolute', top: '16px', right: '16px', color: 'rgb(156, 163, 175)', 'font-size': '24px', 'line-height': '32px', 'background-color': 'rgba(0, 0, 0, 0)', cursor: 'pointer' } },
      { name: 'label', locator: dialog.getByText('News Update', { exact: true }), expect: { color: 'rgb(239, 68, 68)', 'font-size': '12px', 'line-height': '16px', 'font-weight': '700', 'text-transform': 'uppercase', 'letter-spacing': '1.2px' } },
      { name: 'date heading', locator: dialog.getByRole('heading'), expect: { 'font-size': '24px', 'line-height': '32px', 'font-weight': '700', color: 'rgb(255, 255, 255)', 'margin-top': '4px', display: 'block' } },
      { name: 'body', locator: body, expect: { 'flex-grow': '1', 'overflow-y': 'auto', 'padding-right': '16px', color: 'rgb(229, 231, 235)', 'line-height': '26px', 'white-space': 'pre-wrap' } },
      { name: 'Fechar', locator: dialog.getByRole('button', { name: 'Fechar', exact: true }), expect: { width: '606px', 'margin-top': '32px', 'background-color': 'rgb(220, 38, 38)', color: 'rgb(255, 255, 255)', 'font-weight': '700', 'font-size': '16px', 'line-height': '24px', 'text-transform': 'uppercase', 'letter-spacing': '1.6px', padding: '12px 24px', 'border-radius': '8px', ...COLOUR_TRANSITION } },
    ]);
    assert.equal(await dialog.getByRole('heading').textContent(), '3/1/2025');
    const panel = await dialog.boundingBox();
    assert.ok(Math.abs(panel.height - (820 - 96) * 0.8) <= 1, `panel height ${panel.height} is 80% of the overlay's inner height`);
    assert.ok(await body.evaluate((el) => el.scrollHeight > el.clientHeight), 'a long description scrolls inside the body');
    await shoot(page, '09-news-dialog');

    await body.evaluate((el) => el.scrollTo(0, 400));
    const fechar = dialog.getByRole('button', { name: 'Fechar', exact: true });
    const before = await fechar.boundingBox();
    assert.ok(before.y + before.height <= panel.y + panel.height, 'Fechar stays inside the panel');
    await fechar.hover();
    await poll(async () => (await computed(fechar, ['background-color']))['background-color'], 'rgb(239, 68, 68)', 'Fechar red-500 under the pointer');
    await fechar.click();
    assert.equal(await dialog.count(), 0);
    await screenParts(page).cards.first().click();
    assert.equal(await page.getByTestId('news-body').evaluate((el) => el.scrollTop), 0, 'reopened at the top');
    await context.close();
  });

  it('shows typed line breaks and break elements, and the invalid-date text without CreatedAt', async () => {
    const news = [{ Description: 'linha um\nlinha dois<br>linha três' }];
    const { page, context } = await openPage({ scenario: { ...DEFAULT_SCENARIO, FetchNews: JSON.stringify({ NewsShort: news }) } });
    const card = screenParts(page).cards.first();
    assert.match(await card.locator('p').textContent(), /^--\/--\/---- - Ler mais\.\.\.$/);
    await card.click();
    const dialog = page.getByRole('dialog', { name: 'News Update' });
    assert.equal(await dialog.getByRole('heading').textContent(), 'Invalid Date');
    const lines = await page.getByTestId('news-body').evaluate((el) => el.innerText.split('\n'));
    assert.deepEqual(lines.slice(0, 3), ['linha um', 'linha dois', 'linha três']);
    await context.close();
  });
});

describe('gift claim dialog', () => {
  it('is drawn with its theme values and shows the reply', async () => {
    const scenario = { ...DEFAULT_SCENARIO, ClaimGift: JSON.stringify({ success: false, message: 'Personagem não encontrado.' }) };
    const { page, context } = await openPage({ scenario });
    await screenParts(page).gift.click();
    const dialog = page.getByRole('dialog', { name: 'Resgatar brinde' });
    const field = page.getByLabel('Nome do Personagem');
    const claim = page.getByRole('button', { name: 'Resgatar', exact: true });
    const cancel = page.getByRole('button', { name: 'Cancelar' });
    // The field takes the focus as the dialog opens; its resting border is read with the focus
    // elsewhere, once the border's colour transition has ended.
    await cancel.focus();
    await transitionsEnded(field);
    await checkStyles([
      { name: 'overlay', locator: dialog.locator('..'), expect: { position: 'absolute', inset: '0px', 'z-index': '110', display: 'flex', 'align-items': 'center', 'justify-content': 'center', padding: '48px', 'background-color': 'rgba(0, 0, 0, 0.7)', 'backdrop-filter': 'blur(12px)', 'transition-duration': '0.3s' } },
      { name: 'panel', locator: dialog, expect: { 'background-color': 'rgba(15, 15, 15, 0.9)', 'backdrop-filter': 'blur(10px)', border: '1px solid rgba(255, 255, 255, 0.1)', width: '448px', 'border-radius': '16px', padding: '32px', display: 'flex', 'flex-direction': 'column', 'box-shadow': SHADOW_2XL } },
      { name: 'present', locator: dialog.getByText('\u{1F381}'), expect: { 'font-size': '36px', 'line-height': '40px' } },
      { name: 'event heading', locator: dialog.getByRole('heading', { name: 'Festival Lunar' }), expect: { 'font-size': '24px', 'line-height': '32px', 'font-weight': '700', color: 'rgb(234, 179, 8)', 'margin-top': '8px', 'text-align': 'center' } },
      { name: 'event text', locator: dialog.getByText('Resgate uma montaria por personagem.'), expect: { color: 'rgb(209, 213, 219)', 'font-size': '14px', 'line-height': '20px', 'margin-top': '8px' } },
      { name: 'label', locator: dialog.getByText('Nome do Personagem'), expect: { 'font-size': '12px', 'line-height': '16px', 'font-weight': '700', color: 'rgb(107, 114, 128)', 'text-transform': 'uppercase', 'margin-left': '4px' } },
      { name: 'name field', locator: field, expect: { width: '382px', 'background-color': 'rgba(0, 0, 0, 0.5)', border: '1px solid rgb(55, 65, 81)', 'border-radius': '8px', padding: '12px', color: 'rgb(255, 255, 255)', 'outline-style': 'solid', 'outline-color': 'rgba(0, 0, 0, 0)', 'outline-offset': '2px', ...COLOUR_TRANSITION } },
      { name: 'button row', locator: cancel.locator('..'), expect: { display: 'flex', 'padding-top': '16px', 'margin-top': '16px' } },
      { name: 'Cancelar', locator: cancel, expect: { 'flex-grow': '1', 'flex-basis': '0%', 'background-color': 'rgb(31, 41, 55)', color: 'rgb(255, 255, 255)', 'font-weight': '700', padding: '12px 0px', 'border-radius': '8px', 'text-transform': 'uppercase', 'font-size': '12px', 'line-height': '16px', ...COLOUR_TRANSITION } },
      { name: 'Resgatar', locator: claim, expect: { 'flex-grow': '1', 'margin-left': '12px', 'background-color': 'rgb(202, 138, 4)', color: 'rgb(0, 0, 0)', 'box-shadow': /rgba\(113, 63, 18, 0\.2\) 0px 10px 15px -3px, rgba\(113, 63, 18, 0\.2\) 0px 4px 6px -4px$/, cursor: 'pointer' } },
    ]);
    assert.equal((await computed(field, ['color'], '::placeholder')).color, 'rgb(156, 163, 175)');
    const widths = [await cancel.boundingBox(), await claim.boundingBox()].map((b) => b.width);
    assert.ok(Math.abs(widths[0] - widths[1]) < 1, 'the two buttons share the width');

    await field.focus();
    await poll(async () => (await computed(field, ['border-color']))['border-color'], 'rgb(234, 179, 8)', 'yellow-500 border with the focus');
    await field.fill('Mago Ígneo');
    await claim.click();
    const message = dialog.getByText('Personagem não encontrado.');
    await message.waitFor();
    await checkStyles([{ name: 'message line', locator: message, expect: { color: 'rgb(248, 113, 113)', 'font-size': '14px', 'line-height': '20px', 'text-align': 'center', 'font-weight': '500' } }]);
    assert.deepEqual(await page.evaluate(() => window.__bridge.calls.find((c) => c.name === 'ClaimGift').args), ['Mago Ígneo', 'lunar-25']);
    assert.equal(await field.inputValue(), 'Mago Ígneo');
    await shoot(page, '10-gift-dialog-refused');
    await context.close();
  });

  it('the gift button\'s tooltip is drawn under the dialog that it opens', async () => {
    const { page, context } = await openPage();
    const gift = screenParts(page).gift;
    const tooltip = page.getByTestId('gift-tooltip');
    assert.equal(await gift.getAttribute('title'), null, 'no native tooltip, which the toolkit would draw above everything');
    await gift.hover();
    await poll(async () => (await computed(tooltip, ['opacity'])).opacity, '1', 'the tooltip shows after a rest of the pointer');
    const tip = await tooltip.boundingBox();
    await gift.click();
    await page.getByRole('dialog', { name: 'Resgatar brinde' }).waitFor();
    const onTop = await page.evaluate(([x, y]) => {
      const el = document.elementFromPoint(x, y);
      const overlay = document.querySelector('[role=dialog]').parentElement;
      return el?.closest('[data-testid=gift-tooltip]') ? 'tooltip' : overlay.contains(el) ? 'dialog overlay' : el?.tagName;
    }, [tip.x + tip.width / 2, tip.y + tip.height / 2]);
    assert.equal(onTop, 'dialog overlay');
    await context.close();
  });

  it('keeps the sending state visible while the claim is on its way', async () => {
    const { page, context } = await openPage();
    await screenParts(page).gift.click();
    await page.getByLabel('Nome do Personagem').fill('Ana');
    await page.getByRole('button', { name: 'Resgatar', exact: true }).click();
    const sending = page.getByRole('button', { name: 'Enviando...' });
    await sending.waitFor();
    // The click left the pointer on the button: take it away and let the hover colour fade, so
    // what is read is the disabled button's own colour and not a moment of the transition.
    await page.mouse.move(0, 0);
    await transitionsEnded(sending);
    await checkStyles([
      { name: 'sending message', locator: page.getByText('Processando...'), expect: { color: 'rgb(74, 222, 128)' } },
      { name: 'disabled claim keeps its colours', locator: sending, expect: { 'background-color': 'rgb(202, 138, 4)', cursor: 'default', opacity: '1' } },
    ]);
    assert.deepEqual(
      await Promise.all([page.getByLabel('Nome do Personagem').isDisabled(), sending.isDisabled(), page.getByRole('button', { name: 'Cancelar' }).isDisabled()]),
      [true, true, true],
    );
    await shoot(page, '11-gift-dialog-sending');
    await context.close();
  });
});

describe('news markup', () => {
  const CORPUS = [
    ['script element', '<script>window.__xss = "script"</script>text'],
    ['img onerror', '<img src="/nothing.png" onerror="window.__xss = \'onerror\'">'],
    ['javascript: link', '<a id="js-link" href="javascript:window.__xss = \'href\'">link</a>'],
    ['javascript: link, mixed case and blanks', '<a id="js-link2" href=" JaVaScRiPt:window.__xss = \'href2\'">link</a>'],
    ['svg onload', '<svg onload="window.__xss = \'svg\'"><circle r="4"></circle></svg>'],
    ['svg script', '<svg><script>window.__xss = "svgscript"</script></svg>'],
    ['iframe srcdoc', '<iframe srcdoc="<script>parent.__xss = \'srcdoc\'</script>"></iframe>'],
    ['iframe javascript src', '<iframe src="javascript:parent.__xss = \'iframe\'"></iframe>'],
    ['mouseover handler', '<div id="hover-me" onmouseover="window.__xss = \'hover\'">hover me</div>'],
    ['details ontoggle', '<details open ontoggle="window.__xss = \'toggle\'"><summary>s</summary></details>'],
    ['autofocus onfocus', '<input autofocus onfocus="window.__xss = \'focus\'">'],
    ['body onload', '<body onload="window.__xss = \'body\'">'],
    ['form action', '<form action="javascript:window.__xss = \'form\'"><button id="form-go">go</button></form>'],
    ['object data', '<object data="javascript:window.__xss = \'object\'"></object>'],
    ['math mutation', '<math><mtext><table><mglyph><style><img src=x onerror="window.__xss = \'mxss\'">'],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=javascript:window.__xss = \'meta\'">'],
  ];

  it('runs nothing of an XSS corpus, in the cards or in the reader', async () => {
    const news = CORPUS.map(([, Description]) => ({ Description, CreatedAt: '2025-01-01' }));
    const { page, context, dialogs } = await openPage({ scenario: { ...DEFAULT_SCENARIO, FetchNews: JSON.stringify({ NewsShort: news }) } });
    await page.waitForLoadState('networkidle');
    // Try the things a player might do to each item: point at it, click its links and buttons, open it.
    for (const [name] of CORPUS) {
      const card = screenParts(page).cards.nth(CORPUS.findIndex(([n]) => n === name));
      await card.scrollIntoViewIfNeeded();
      await card.hover();
      for (const target of await card.locator('a, button, #hover-me').all()) await target.click({ force: true }).catch(() => {});
      if (await page.getByRole('dialog').count()) await page.getByRole('button', { name: 'Fechar', exact: true }).click();
      await card.click({ position: { x: 8, y: 8 } });
      await page.getByRole('dialog', { name: 'News Update' }).waitFor();
      for (const target of await page.getByTestId('news-body').locator('a, button, #hover-me').all()) await target.click({ force: true }).catch(() => {});
      await page.waitForLoadState('networkidle');
      await page.getByRole('button', { name: 'Fechar', exact: true }).click();
    }
    const found = await page.evaluate(() => {
      const root = document.getElementById('root');
      const all = [...root.querySelectorAll('*')];
      return {
        ran: window.__xss ?? null,
        url: location.pathname,
        dangerous: all.filter((el) => ['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'META'].includes(el.tagName)).map((el) => el.tagName),
        handlers: all.flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName}[${a.name}]`)),
        scriptUrls: all.flatMap((el) => [...el.attributes].filter((a) => /^\s*javascript:/i.test(a.value)).map((a) => `${el.tagName}[${a.name}]`)),
      };
    });
    assert.deepEqual(found, { ran: null, url: '/', dangerous: [], handlers: [], scriptUrls: [] });
    assert.deepEqual(dialogs, []);
    // The harmless parts stay: the text around the script, the svg's circle.
    assert.ok(await screenParts(page).cards.first().getByText('text').isVisible());
    await context.close();
  });
});

// ---------------------------------------------------------------------------------------------
// Keyboard, assistive technology, long texts and the smallest window


/** What has the keyboard focus, named as a player would point at it. */
function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (el === null || el === document.body) return 'body';
    if (el.getAttribute('role') === 'dialog') return `dialog ${el.getAttribute('aria-label') ?? ''}`.trim();
    if (el.dataset.testid === 'news-card') return `card ${[...document.querySelectorAll('[data-testid=news-card]')].indexOf(el) + 1}`;
    return el.dataset.testid || el.getAttribute('aria-label') || el.id || el.textContent.trim().slice(0, 24);
  });
}

/** Presses `key` once per entry and returns where the focus was after each press. */
async function focusWalk(page, key, times) {
  const seen = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    seen.push(await focusedName(page));
  }
  return seen;
}

/** Presses Tab until `want` has the focus; fails naming every stop on the way. */
async function tabTo(page, want) {
  const seen = [];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    seen.push(await focusedName(page));
    if (seen.at(-1) === want) return;
  }
  assert.fail(`Tab never reached "${want}"; it went ${seen.join(' > ')}`);
}

async function waitForFocus(page, want, what) {
  let last;
  for (let i = 0; i < 250; i++) {
    last = await focusedName(page);
    if (last === want) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(last, want, what);
}

const contentLayerInert = (page) => page.evaluate(() => document.querySelector('#root > div > div:nth-child(3)').inert);
const callNames = (page) => page.evaluate(() => window.__bridge.calls.map((c) => c.name));

/** The browser's own accessibility tree: role, name and the properties assistive technology reads. */
async function accessibleNodes(page, role) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  return nodes
    .filter((n) => !n.ignored && n.role?.value === role)
    .map((n) => ({
      name: n.name?.value ?? '',
      value: n.value?.value,
      ...Object.fromEntries((n.properties ?? []).map((p) => [p.name, p.value.value])),
    }));
}

describe('the gift dialog from the keyboard', () => {
  it('takes the focus, keeps Tab inside over an inert screen, claims on Enter, says what is missing, and closes on Escape', async () => {
    const scenario = { ...DEFAULT_SCENARIO, ClaimGift: JSON.stringify({ success: false, message: 'Personagem não encontrado.' }) };
    const { page, context } = await openPage({ scenario });
    const gift = '\u{1F381}Festival Lunar';
    const claims = async () => (await callNames(page)).filter((n) => n === 'ClaimGift').length;
    await tabTo(page, gift);
    await page.keyboard.press('Enter');
    await waitForFocus(page, 'gift-character-name', 'the name field takes the focus when the dialog opens');
    assert.equal(await contentLayerInert(page), true, 'the screen behind is inert');

    assert.deepEqual(await focusWalk(page, 'Tab', 4), ['Cancelar', 'Resgatar', 'gift-character-name', 'Cancelar']);
    assert.deepEqual(await focusWalk(page, 'Shift+Tab', 3), ['gift-character-name', 'Resgatar', 'Cancelar']);

    // Enter with no name, in the field or on the button, says what is missing and sends nothing.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    const message = page.getByRole('dialog').getByRole('status');
    await message.getByText('Digite o nome do personagem.').waitFor();
    await checkStyles([{ name: 'missing name', locator: message.locator('p'), expect: { color: 'rgb(248, 113, 113)', 'font-size': '14px', 'text-align': 'center' } }]);
    assert.equal(await page.getByLabel('Nome do Personagem').getAttribute('aria-invalid'), 'true');
    await tabTo(page, 'Resgatar');
    await page.keyboard.press('Space');
    await waitForFocus(page, 'gift-character-name', 'back to the field that is missing the name');
    await page.keyboard.type('   ');
    await page.keyboard.press('Enter');
    assert.equal(await claims(), 0, 'a name of blanks is no name');
    await shoot(page, '12-gift-dialog-name-missing');

    // A click on the dimmed area changes nothing, and no press reaches the screen behind.
    await page.mouse.click(10, 410);
    assert.equal(await page.getByRole('dialog', { name: 'Resgatar brinde' }).count(), 1, 'still open');
    assert.deepEqual(await callNames(page), ['FetchNews', 'FetchStatus', 'GetInstallDir', 'CheckForUpdates']);

    // Enter in the field claims; sending disables every control, and the answer gives the field
    // the focus again.
    await page.getByLabel('Nome do Personagem').fill('Mago Ígneo');
    await page.getByLabel('Nome do Personagem').focus();
    await page.keyboard.press('Enter');
    await message.getByText('Personagem não encontrado.').waitFor();
    assert.deepEqual(await page.evaluate(() => window.__bridge.calls.find((c) => c.name === 'ClaimGift').args), ['Mago Ígneo', 'lunar-25']);
    await waitForFocus(page, 'gift-character-name', 'the name field again after the refusal');

    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('dialog').count(), 0, 'Escape closes it');
    await waitForFocus(page, gift, 'back on the gift button');
    assert.equal(await contentLayerInert(page), false);
    // Closed as "Cancelar" closes it: the name and the message are there when it opens again.
    await page.keyboard.press('Enter');
    await waitForFocus(page, 'gift-character-name', 'the field once more');
    assert.equal(await page.getByLabel('Nome do Personagem').inputValue(), 'Mago Ígneo');
    await message.getByText('Personagem não encontrado.').waitFor();
    await context.close();
  });

  it('Escape leaves a dialog that is sending its claim open', async () => {
    const { page, context } = await openPage();
    await screenParts(page).gift.click();
    await page.getByLabel('Nome do Personagem').fill('Ana');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Enviando...' }).waitFor();
    await page.keyboard.press('Escape');
    await settleFrames(page);
    assert.equal(await page.getByRole('dialog').count(), 1);
    await context.close();
  });

  it('gives the focus back to the gift button when a granted claim closes the dialog by itself', async () => {
    const scenario = { ...DEFAULT_SCENARIO, ClaimGift: JSON.stringify({ success: true, message: 'Entregue!' }) };
    const { page, context } = await openPage({ scenario });
    const gift = '\u{1F381}Festival Lunar';
    await tabTo(page, gift);
    await page.keyboard.press('Space');
    await waitForFocus(page, 'gift-character-name', 'the name field when the dialog opens');
    await page.keyboard.type('Ana');
    await tabTo(page, 'Resgatar');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').getByText('Entregue!').waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached', timeout: 15_000 });
    await waitForFocus(page, gift, 'back on the gift button after the dialog closed itself');
    await context.close();
  });
});

describe('news cards from the keyboard', () => {
  for (const [key, card, date] of [
    ['Enter', 'card 1', '3/1/2025'],
    ['Space', 'card 3', '2/14/2025'],
  ]) {
    it(`${key} opens a card; Tab stays in the reader, which Escape closes, and the focus goes back to the card`, async () => {
      const { page, context } = await openPage();
      assert.equal(await page.getByRole('button', { name: /^Servidor atualizado!/ }).count(), 1, 'a card is a button to assistive technology');
      await tabTo(page, card);
      await page.keyboard.press(key);
      const dialog = page.getByRole('dialog', { name: 'News Update' });
      await dialog.waitFor();
      assert.equal(await dialog.getByRole('heading').textContent(), date, 'the card that had the focus');
      await waitForFocus(page, 'news-body', 'the text takes the focus, so the arrow keys scroll it');
      assert.equal(await contentLayerInert(page), true);
      assert.deepEqual(await focusWalk(page, 'Tab', 4), ['Fechar', 'Fechar notícia', 'news-body', 'Fechar']);
      assert.deepEqual(await focusWalk(page, 'Shift+Tab', 3), ['news-body', 'Fechar notícia', 'Fechar']);
      await shoot(page, `13-news-reader-keyboard-${key.toLowerCase()}`);
      await page.keyboard.press(key);
      await dialog.waitFor({ state: 'detached' });
      await waitForFocus(page, card, 'back on the card that opened it');
      // Opened again, Escape closes it from wherever the focus is inside.
      await page.keyboard.press(key);
      await dialog.waitFor();
      await waitForFocus(page, 'news-body', 'the text again');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await waitForFocus(page, card, 'Escape gives the focus back to the card too');
      await context.close();
    });
  }
});

describe('what assistive technology is told', () => {
  it('the status line and the gift message are polite live regions, the dialogs labelled modal dialogs', async () => {
    const scenario = { ...DEFAULT_SCENARIO, ClaimGift: JSON.stringify({ success: false, message: 'Personagem não encontrado.' }) };
    const { page, context } = await openPage({ scenario });
    const regions = await accessibleNodes(page, 'status');
    assert.deepEqual(regions.map((r) => [r.live, r.atomic]), [['polite', true]], 'one region on the screen: the status line');
    const statusLine = page.getByRole('status');
    assert.equal(await statusLine.textContent(), 'Updates Available: 2 files');
    await page.evaluate(() => window.__bridge.emit('updateText', 'Downloading Tibia.spr...'));
    await statusLine.getByText('Downloading Tibia.spr...').waitFor();

    await screenParts(page).gift.click();
    const dialogs = await accessibleNodes(page, 'dialog');
    assert.deepEqual(dialogs.map((d) => [d.name, d.modal]), [['Resgatar brinde', true]]);
    assert.deepEqual((await accessibleNodes(page, 'status')).map((r) => r.live), ['polite'], 'only the dialog is read while it is open');
    assert.deepEqual(
      (await accessibleNodes(page, 'button')).map((b) => b.name),
      ['CANCELAR', 'RESGATAR'],
      'the screen behind offers no buttons while the dialog is open',
    );
    const message = page.getByRole('dialog').getByRole('status');
    assert.equal(await message.textContent(), '');
    await page.getByLabel('Nome do Personagem').fill('Ana');
    await page.getByRole('button', { name: 'Resgatar', exact: true }).click();
    await message.getByText('Personagem não encontrado.').waitFor();
    await page.getByRole('button', { name: 'Cancelar' }).click();

    await screenParts(page).cards.first().click();
    assert.deepEqual((await accessibleNodes(page, 'dialog')).map((d) => [d.name, d.modal]), [['NEWS UPDATE', true]]);
    await context.close();
  });

  it('the progress bar exposes its value and range', async () => {
    const { page, context } = await openPage();
    const p = screenParts(page);
    // (Chromium's protocol reports the value text empty whatever it is, so that one is read from the element.)
    const bar = async () => {
      const [node] = await accessibleNodes(page, 'progressbar');
      return [node.name, node.valuemin, node.valuemax, node.value, await p.track.getAttribute('aria-valuetext')];
    };
    assert.deepEqual(await bar(), ['Update progress', 0, 100, 0, '0%']);
    // Past 100 the fill stops at the track's end, and so does what is announced.
    for (const [sent, value, text] of [
      [37.5, 37.5, '38%'],
      [99.5, 99.5, '100%'],
      [100, 100, '100%'],
      [150, 100, '100%'],
    ]) {
      await page.evaluate((v) => window.__bridge.emit('updateProgress', v), sent);
      await poll(async () => JSON.stringify(await bar()), JSON.stringify(['Update progress', 0, 100, value, text]), `progress bar after ${sent}`);
    }
    await context.close();
  });

  it('the gift button and the online dot stop pulsing when the system asks for less motion', async () => {
    const { page, context } = await openPage();
    const p = screenParts(page);
    for (const [motion, animation] of [
      ['reduce', 'none'],
      ['no-preference', 'pulse'],
    ]) {
      await page.emulateMedia({ reducedMotion: motion });
      const got = [(await computed(p.gift, ['animation-name']))['animation-name'], (await computed(p.dot, ['animation-name']))['animation-name']];
      assert.deepEqual(got, [animation, animation], `with prefers-reduced-motion: ${motion}`);
    }
    await context.close();
  });
});

describe('long texts', () => {
  const LONG_FILE = `data/things/1098/${'sprites-of-the-golden-dragon-and-the-red-dragon-'.repeat(4)}final.spr`;
  const LONG_EVENT = 'Festival Lunar das Sombras Eternas de Duskmire';
  const LONG_ADDRESS = 'https://portal.duskmire.example/noticias/2025/03/o-grande-festival-lunar-de-duskmire-comeca-hoje-com-recompensas-para-todos';
  const scenario = {
    ...DEFAULT_SCENARIO,
    FetchNews: JSON.stringify({ NewsShort: [{ Description: `Leia em ${LONG_ADDRESS}`, CreatedAt: '2025-03-01' }, ...NEWS.slice(1)] }),
    FetchStatus: JSON.stringify({ ...STATUS, GiftEvent: { ...STATUS.GiftEvent, Name: LONG_EVENT, Description: `${LONG_TEXT} `.repeat(8) } }),
  };
  const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
  const inside = (inner, outer, what, slack = 0.5) =>
    assert.ok(
      inner.left >= outer.left - slack && inner.right <= outer.right + slack && inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack,
      `${what}: ${JSON.stringify([inner.left, inner.top, inner.right, inner.bottom])} lies outside ${JSON.stringify([outer.left, outer.top, outer.right, outer.bottom])}`,
    );
  const cut = (locator) => locator.evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth, ellipsis: getComputedStyle(el).textOverflow, tooltip: el.closest('[title]')?.title }));

  for (const [width, height] of [[1100, 820], MIN_SIZE]) {
    it(`${width}x${height}: a long file name, event name, address and event text stay inside their boxes`, async () => {
      const { page, context } = await openPage({ scenario, width, height });
      const p = screenParts(page);
      const windowBox = { left: 0, top: 0, right: width, bottom: height };
      await page.evaluate((text) => window.__bridge.emit('updateText', text), `Downloading ${LONG_FILE}...`);
      await page.getByRole('status').getByText(LONG_FILE, { exact: false }).waitFor();

      const panel = await box(p.panel);
      inside(await box(p.statusLine), { ...panel, left: panel.left + 25, right: panel.right - 25 }, 'status line within the panel padding');
      assert.deepEqual(await cut(p.statusLine), { cut: true, ellipsis: 'ellipsis', tooltip: `Downloading ${LONG_FILE}...` });

      const header = await box(p.header);
      const [title, links, cluster] = await Promise.all([0, 1, 2].map((i) => box(p.header.locator('> *').nth(i))));
      inside(header, windowBox, 'header bar');
      assert.ok(title.right <= links.left && links.right <= cluster.left, `header parts overlap: ${[title.right, links.left, links.right, cluster.left]}`);
      const gift = page.getByRole('button', { name: new RegExp(LONG_EVENT) });
      inside(await box(gift), windowBox, 'gift button');
      inside(await box(p.pill), { ...windowBox, right: width - 32 }, 'online pill within the content padding');
      // No native tooltip, which the toolkit draws above the page, over a dialog too; the page's own
      // shows the whole name.
      assert.deepEqual(await cut(gift.locator('span').last()), { cut: true, ellipsis: 'ellipsis', tooltip: undefined });
      const tooltip = page.getByTestId('gift-tooltip');
      assert.equal(await tooltip.textContent(), LONG_EVENT);
      await gift.hover();
      await poll(async () => (await computed(tooltip, ['opacity'])).opacity, '1', 'the whole event name under the pointer');
      inside(await box(tooltip), windowBox, 'gift tooltip');

      const card = p.cards.first();
      const description = card.locator('.news-truncate');
      assert.equal(await description.evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'the address wraps inside the card');
      // Lines past the third are clamped away below; across, the text stays within the card.
      const text = await description.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return range.getBoundingClientRect().toJSON();
      });
      inside({ ...text, top: 0, bottom: 0 }, { ...(await box(card)), top: 0, bottom: 0 }, 'the address text');
      await shoot(page, `14-long-texts-${width}x${height}`);

      await card.click();
      const body = page.getByTestId('news-body');
      assert.equal(await body.evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'the address wraps in the reader');
      await page.getByRole('button', { name: 'Fechar', exact: true }).click();

      await gift.click();
      const dialog = page.getByRole('dialog', { name: 'Resgatar brinde' });
      const overlayInner = { left: 48, top: 48, right: width - 48, bottom: height - 48 };
      inside(await box(dialog), overlayInner, 'gift dialog within the overlay');
      for (const name of ['Cancelar', 'Resgatar']) inside(await box(page.getByRole('button', { name, exact: true })), await box(dialog), `${name} within the panel`);
      assert.equal(await page.getByTestId('gift-head').evaluate((el) => el.scrollHeight > el.clientHeight), true, 'the event text scrolls inside the panel');
      const heading = dialog.getByRole('heading', { name: LONG_EVENT });
      inside(await box(heading), await box(dialog), 'event name wraps within the panel');
      await shoot(page, `15-long-gift-dialog-${width}x${height}`);
      await context.close();
    });
  }
});
