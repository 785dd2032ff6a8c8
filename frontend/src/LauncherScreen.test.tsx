import { StrictMode } from 'react';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import * as fake from './test/fakeBridge';
import { GIFT_CLAIM_GIVE_UP_MS, GIFT_NO_ANSWER_TEXT, GIFT_NOT_SENT_TEXT, LauncherScreen } from './LauncherScreen';
import { GIFT_NAME_MISSING_TEXT } from './components/GiftClaimDialog';
import { NEWS_UNAVAILABLE_TEXT, NO_NEWS_TEXT } from './components/NewsColumn';
import { STATUS_UNAVAILABLE_TEXT } from './components/Header';
import { RECHECK_LABEL } from './components/UpdatePanel';

vi.mock('./bridge', () => import('./test/fakeBridge'));

const FOLDER = 'client_files';

async function answer(method: string, value: unknown) {
  const call = fake.pending(method)[0];
  if (!call) throw new Error(`no pending ${method} call`);
  await act(async () => call.resolve(value));
}

async function emit(name: 'updateText' | 'updateError' | 'updateProgress', value: unknown) {
  await act(async () => fake.emitEvent(name, value));
}

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

function mount() {
  vi.useFakeTimers();
  const user = userEvent.setup({ delay: null });
  render(
    <StrictMode>
      <LauncherScreen />
    </StrictMode>,
  );
  return user;
}

interface StartReplies {
  news?: string;
  status?: string;
  stale?: string[] | null;
}

async function startUp({ news = '{"NewsShort":[]}', status = '{}', stale = null }: StartReplies = {}) {
  const user = mount();
  await answer('FetchNews', news);
  await answer('FetchStatus', status);
  await answer('GetInstallDir', FOLDER);
  await answer('CheckForUpdates', stale);
  return user;
}

const mainButton = () => screen.getByRole('button', { name: /^(UPDATE|PLAY GAME)$/ });
const fillWidth = () => screen.getByTestId('progress-fill').style.width;
const cards = () => screen.queryAllByTestId('news-card');
const pill = () => screen.queryByText(/^Online:/);
const onlinePill = () => screen.queryByTestId('online-pill');
const dotColour = () => /bg-(green|gray)-500/.exec(screen.getByTestId('online-dot').className)?.[1];
const statusLine = () => screen.getByTestId('status-line');
const recheckButton = () => screen.queryByRole('button', { name: RECHECK_LABEL });
const newsNote = () => screen.queryByTestId('news-note')?.textContent ?? null;

describe('start-up', () => {
  it('draws the initial record, then asks for news, status, the three events and the folder, once', async () => {
    mount();
    expect(screen.getByText('Checking for Updates...')).toBeTruthy();
    expect(mainButton().textContent).toBe('UPDATE');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
    expect(fillWidth()).toBe('0%');
    expect(cards()).toHaveLength(0);
    expect(pill()).toBeNull();

    // Strict mode mounts twice while developing; the sequence still runs once.
    expect(fake.log).toEqual([
      'FetchNews',
      'FetchStatus',
      'on:updateText',
      'on:updateError',
      'on:updateProgress',
      'GetInstallDir',
    ]);
    expect(fake.callsOf('GetInstallDir')[0].args).toEqual(['EvermoorDuskmireClient']);
    expect(fake.callsOf('CheckForUpdates')).toHaveLength(0);

    await answer('GetInstallDir', FOLDER);
    expect(fake.callsOf('CheckForUpdates').map((c) => c.args)).toEqual([[FOLDER]]);
  });

  const news = JSON.stringify({ NewsShort: [{ Description: 'a' }, { Description: 'b' }] });
  const status = JSON.stringify({ ServerInfo: { name: 'x' }, Players: { Online: 7 } });
  const steps = {
    news: () => answer('FetchNews', news),
    status: () => answer('FetchStatus', status),
    check: async () => {
      await answer('GetInstallDir', FOLDER);
      await answer('CheckForUpdates', ['a.dat', 'b.dat']);
    },
  };
  it.each([
    ['news, status, check', ['news', 'status', 'check']],
    ['check, status, news', ['check', 'status', 'news']],
    ['status, check, news', ['status', 'check', 'news']],
  ] as const)('replies in the order %s give the same screen', async (_name, order) => {
    mount();
    for (const step of order) await steps[step]();
    expect(cards()).toHaveLength(2);
    expect(pill()?.textContent).toBe('Online: 7');
    expect(screen.getByText('Updates Available: 2 files')).toBeTruthy();
    expect(fillWidth()).toBe('0%');
  });

  it.each([
    ['a list of two', '{"NewsShort":[{"Description":"a"},{"Description":"b"}]}', 2, null],
    ['an empty list', '{"NewsShort":[]}', 0, NO_NEWS_TEXT],
    ['NewsShort an object', '{"NewsShort":{"Description":"a"}}', 0, NEWS_UNAVAILABLE_TEXT],
    ['NewsShort a text', '{"NewsShort":"a"}', 0, NEWS_UNAVAILABLE_TEXT],
    ['no NewsShort (the service\'s answer to a failed request)', '{}', 0, NEWS_UNAVAILABLE_TEXT],
    ['JSON null', 'null', 0, NEWS_UNAVAILABLE_TEXT],
    ['not JSON', '<html>500</html>', 0, NEWS_UNAVAILABLE_TEXT],
  ])('a news reply with %s', async (_name, reply, count, note) => {
    await startUp({ news: reply });
    expect(cards()).toHaveLength(count);
    expect(screen.getByRole('heading', { name: 'Latest News' })).toBeTruthy();
    expect(newsNote()).toBe(note);
  });

  it('says nothing under the heading while the news is on its way', async () => {
    mount();
    expect(newsNote()).toBeNull();
    await answer('FetchNews', '{"NewsShort":[]}');
    expect(newsNote()).toBe(NO_NEWS_TEXT);
  });

  const header = { Players: { Online: 12 }, GiftEvent: { Enabled: true, Name: 'Festa' } };
  it.each([
    ['missing', { ...header }, false],
    ['null', { ...header, ServerInfo: null }, false],
    ['false', { ...header, ServerInfo: false }, false],
    ['0', { ...header, ServerInfo: 0 }, false],
    ['the empty text', { ...header, ServerInfo: '' }, false],
    ['true', { ...header, ServerInfo: true }, true],
    ['a record', { ...header, ServerInfo: { up: 1 } }, true],
  ])('a status reply whose ServerInfo is %s', async (_name, reply, taken) => {
    await startUp({ status: JSON.stringify(reply) });
    expect(onlinePill()?.textContent).toBe(taken ? 'Online: 12' : STATUS_UNAVAILABLE_TEXT);
    expect(dotColour()).toBe(taken ? 'green' : 'gray');
    expect(screen.queryByRole('button', { name: /Festa/ }) !== null).toBe(taken);
  });

  it.each([
    ['not JSON', 'Bad gateway'],
    ['the service\'s answer to a failed request', '{}'],
    ['JSON null', 'null'],
  ])('says the status is unavailable when its reply is %s', async (_name, reply) => {
    await startUp({ status: reply });
    expect(onlinePill()?.textContent).toBe(STATUS_UNAVAILABLE_TEXT);
    expect(dotColour()).toBe('gray');
    expect(pill()).toBeNull();
  });

  it('shows no pill while the status is on its way', async () => {
    mount();
    expect(onlinePill()).toBeNull();
    await answer('FetchStatus', '{}');
    expect(onlinePill()?.textContent).toBe(STATUS_UNAVAILABLE_TEXT);
  });

  it.each([
    ['no list', null, 'Game is Ready', '100%', 'PLAY GAME'],
    ['an empty list', [], 'Game is Ready', '100%', 'PLAY GAME'],
    ['one file', ['Tibia.spr'], 'Updates Available: 1 files', '0%', 'UPDATE'],
    ['three files', ['a', 'b', 'c'], 'Updates Available: 3 files', '0%', 'UPDATE'],
  ])('a check answer of %s', async (_name, stale, text, width, label) => {
    await startUp({ stale });
    expect(screen.getByText(text)).toBeTruthy();
    expect(fillWidth()).toBe(width);
    expect(mainButton().textContent).toBe(label);
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByText(/%$/)).toBeNull();
  });

  it.each(['Failed to connect to update server.', 'Invalid JSON from server.'])(
    'keeps the check failure "%s" over the empty answer that follows it, with PLAY GAME and a way to check again',
    async (error) => {
      mount();
      await answer('GetInstallDir', FOLDER);
      await emit('updateError', error);
      await answer('CheckForUpdates', null);
      expect(statusLine().textContent).toBe(error);
      expect(statusLine().className).toContain('text-red-400');
      expect(mainButton().textContent).toBe('PLAY GAME');
      expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
      expect(fillWidth()).toBe('0%');
      expect(recheckButton()).not.toBeNull();
    },
  );

  it('offers no second check when the first one answered', async () => {
    await startUp({ stale: null });
    expect(recheckButton()).toBeNull();
    expect(statusLine().className).toContain('text-gray-400');
  });
});

describe('checking again after a failure', () => {
  async function failedStart(error = 'Invalid JSON from server.') {
    const user = mount();
    await answer('FetchNews', '{"NewsShort":[]}');
    await answer('FetchStatus', '{}');
    await answer('GetInstallDir', FOLDER);
    await emit('updateError', error);
    await answer('CheckForUpdates', null);
    return user;
  }

  /** Tab from the top of the page to the control named `name`. */
  async function tabTo(user: ReturnType<typeof mount>, name: string) {
    for (let i = 0; i < 20 && document.activeElement?.textContent !== name; i++) await user.tab();
    expect(document.activeElement?.textContent).toBe(name);
  }

  it.each([
    ['files to fetch', ['a.dat', 'b.dat'], 'Updates Available: 2 files', 'UPDATE', '0%'],
    ['nothing to fetch', null, 'Game is Ready', 'PLAY GAME', '100%'],
  ])('from the keyboard, asks for the folder and the check again; %s', async (_name, stale, text, label, width) => {
    const user = await failedStart();
    await tabTo(user, RECHECK_LABEL);
    await user.keyboard('{Enter}');
    expect(statusLine().textContent).toBe('Checking for Updates...');
    expect(statusLine().className).toContain('text-gray-400');
    expect(fake.callsOf('GetInstallDir')).toHaveLength(2);
    // A press while it runs asks for nothing more.
    expect(recheckButton()?.getAttribute('aria-disabled')).toBe('true');
    await user.keyboard('{Enter}');
    expect(fake.callsOf('GetInstallDir')).toHaveLength(2);

    await answer('GetInstallDir', FOLDER);
    expect(fake.callsOf('CheckForUpdates').map((c) => c.args)).toEqual([[FOLDER], [FOLDER]]);
    await answer('CheckForUpdates', stale);
    expect(statusLine().textContent).toBe(text);
    expect(mainButton().textContent).toBe(label);
    expect(fillWidth()).toBe(width);
    expect(recheckButton()).toBeNull();
    // The control is gone; the keyboard is on what comes next.
    expect(document.activeElement).toBe(mainButton());
  });

  it('a second failure stays on the status line, and the control keeps the focus', async () => {
    const user = await failedStart('Failed to connect to update server.');
    await user.click(recheckButton()!);
    await answer('GetInstallDir', FOLDER);
    await emit('updateError', 'Invalid JSON from server.');
    await answer('CheckForUpdates', null);
    expect(statusLine().textContent).toBe('Invalid JSON from server.');
    expect(recheckButton()?.getAttribute('aria-disabled')).toBe('false');
    expect(document.activeElement).toBe(recheckButton());
    expect(mainButton().textContent).toBe('PLAY GAME');
  });

  it('PLAY GAME after a failed check starts what is installed', async () => {
    const user = await failedStart();
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    expect(fake.callsOf('LaunchGame').map((c) => c.args)).toEqual([[FOLDER]]);
    expect(fake.callsOf('DownloadUpdates')).toHaveLength(0);
  });

  it('the answer of a check that a download has overtaken changes nothing', async () => {
    // A failure while UPDATE is offered (no download of the page's running) leaves UPDATE pressable.
    const user = await startUp({ stale: ['a.dat'] });
    await emit('updateError', 'Invalid JSON from server.');
    await user.click(recheckButton()!);
    await user.click(mainButton());
    const [, checkFolder, downloadFolder] = fake.callsOf('GetInstallDir');
    await act(async () => downloadFolder.resolve(FOLDER));
    expect(statusLine().textContent).toBe('Preparing download...');
    expect(recheckButton()).toBeNull();
    await act(async () => checkFolder.resolve(FOLDER));
    await answer('CheckForUpdates', ['a.dat']);
    expect(statusLine().textContent).toBe('Preparing download...');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('header', () => {
  it.each([
    ['Online 0', { Players: { Online: 0 } }, 'Online: 0', 'green'],
    ['Online the text 12', { Players: { Online: '12' } }, 'Online: 12', 'green'],
    ['Online 37', { Players: { Online: 37 } }, 'Online: 37', 'green'],
    ['no Players', {}, 'Online: ?', 'gray'],
    ['Players without Online', { Players: {} }, 'Online: ?', 'gray'],
    ['Online null', { Players: { Online: null } }, 'Online: ?', 'gray'],
    ['Online false', { Players: { Online: false } }, 'Online: ?', 'gray'],
    ['Online the empty text', { Players: { Online: '' } }, 'Online: ?', 'gray'],
    ['Online a record', { Players: { Online: { now: 3 } } }, 'Online: ?', 'gray'],
    ['Players a number', { Players: 12 }, 'Online: ?', 'gray'],
  ])('the online pill with %s', async (_name, extra, text, dot) => {
    await startUp({ status: JSON.stringify({ ServerInfo: true, ...extra }) });
    expect(pill()?.textContent).toBe(text);
    expect(dotColour()).toBe(dot);
  });

  it.each([
    ['Enabled true with a Name', { Enabled: true, Name: 'Festa' }, 'Festa'],
    ['Enabled the text "0"', { Enabled: '0', Name: 'Festa' }, 'Festa'],
    ['Enabled 1 without a Name', { Enabled: 1 }, 'Brinde'],
    ['Enabled a record, Name empty', { Enabled: {}, Name: '' }, 'Brinde'],
    ['Enabled 0', { Enabled: 0, Name: 'Festa' }, null],
    ['Enabled false', { Enabled: false, Name: 'Festa' }, null],
    ['no Enabled', { Name: 'Festa' }, null],
  ])('a gift event with %s', async (_name, giftEvent, label) => {
    await startUp({ status: JSON.stringify({ ServerInfo: true, GiftEvent: giftEvent }) });
    const gift = screen.queryByRole('button', { name: /\u{1F381}/u });
    expect(gift?.textContent ?? null).toBe(label === null ? null : `\u{1F381}${label}`);
  });

  it('links open their fixed addresses in a window of their own', async () => {
    await startUp();
    for (const name of ['SITE', 'DISCORD', 'WHATSAPP']) {
      const link = screen.getByRole('link', { name });
      expect(link.getAttribute('target')).toBe('_blank');
      expect(link.getAttribute('rel')).toBe('noreferrer');
      expect(link.getAttribute('href')).toMatch(/^https:\/\//);
    }
  });
});

describe('update events', () => {
  it.each([
    ['0', 0, '0%', null, false],
    ['12.5', 12.5, '12.5%', '13%', false],
    ['37.4', 37.4, '37.4%', '37%', false],
    ['99.5', 99.5, '99.5%', '100%', false],
    ['99.99', 99.99, '99.99%', '100%', false],
    ['100', 100, '100%', null, true],
    ['150', 150, '150%', null, true],
  ])('progress %s', async (_name, value, width, label, ready) => {
    await startUp({ stale: ['a'] });
    await emit('updateProgress', value);
    expect(fillWidth()).toBe(width);
    const labels = screen.queryAllByText(/^\d+%$/).map((e) => e.textContent);
    expect(labels).toEqual(label === null ? [] : [label]);
    expect(mainButton().textContent).toBe(ready ? 'PLAY GAME' : 'UPDATE');
    if (ready) expect(screen.getByText('Game is Ready')).toBeTruthy();
  });

  it('an updateText after the client is ready replaces the status line only', async () => {
    await startUp({ stale: null });
    await emit('updateText', 'Game is Ready!');
    expect(screen.getByText('Game is Ready!')).toBeTruthy();
    expect(mainButton().textContent).toBe('PLAY GAME');
    expect(fillWidth()).toBe('100%');
  });

  it('an updateError with no download running changes the status line only', async () => {
    await startUp({ stale: ['a'] });
    await emit('updateError', 'Invalid JSON from server.');
    expect(screen.getByText('Invalid JSON from server.')).toBeTruthy();
    expect(mainButton().textContent).toBe('UPDATE');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('main button', () => {
  it('follows the whole road of an update from UPDATE to PLAY GAME', async () => {
    const user = await startUp({ stale: ['a.dat', 'b.dat'] });
    await user.click(mainButton());
    expect(fake.callsOf('GetInstallDir')).toHaveLength(2);
    // Nothing changes while the folder is on its way.
    expect(screen.getByText('Updates Available: 2 files')).toBeTruthy();
    await answer('GetInstallDir', FOLDER);
    expect(screen.getByText('Preparing download...')).toBeTruthy();
    expect((mainButton() as HTMLButtonElement).disabled).toBe(true);
    expect(fake.callsOf('DownloadUpdates').map((c) => c.args)).toEqual([[FOLDER]]);

    await emit('updateText', 'Downloading a.dat...');
    await emit('updateProgress', 50);
    expect(screen.getByText('Downloading a.dat...')).toBeTruthy();
    expect(screen.getByText('50%')).toBeTruthy();
    await emit('updateText', 'Downloading b.dat...');
    await emit('updateProgress', 100);
    expect(screen.getByText('Game is Ready')).toBeTruthy();
    await emit('updateText', 'Game is Ready!');
    await answer('DownloadUpdates', true);

    expect(screen.getByText('Game is Ready!')).toBeTruthy();
    expect(mainButton().textContent).toBe('PLAY GAME');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it('starts one download for a double press of UPDATE', async () => {
    const user = await startUp({ stale: ['a'] });
    await user.click(mainButton());
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    await answer('GetInstallDir', FOLDER);
    expect(fake.callsOf('DownloadUpdates')).toHaveLength(1);
  });

  it('an updateError during a download enables UPDATE again', async () => {
    const user = await startUp({ stale: ['a'] });
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    await emit('updateError', 'Failed to connect to update server.');
    expect(screen.getByText('Failed to connect to update server.')).toBeTruthy();
    expect(mainButton().textContent).toBe('UPDATE');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it.each(['Failed to connect to update server.', 'Invalid JSON from server.'])(
    'a download whose own check fails with "%s" keeps the error over its closing 100',
    async (error) => {
      const user = await startUp({ stale: ['a.dat'] });
      await user.click(mainButton());
      await answer('GetInstallDir', FOLDER);
      // The service's order: the check's error, then 100, then its result.
      await emit('updateError', error);
      await emit('updateProgress', 100);
      await answer('DownloadUpdates', true);
      expect(statusLine().textContent).toBe(error);
      expect(mainButton().textContent).toBe('PLAY GAME');
      expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
      expect(recheckButton()).not.toBeNull();
    },
  );

  it('a download whose files failed keeps its error after the 100 before it, and a second check offers UPDATE again', async () => {
    const user = await startUp({ stale: ['a.dat', 'b.dat'] });
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    await emit('updateText', 'Downloading a.dat...');
    await emit('updateProgress', 50);
    await emit('updateText', 'Downloading b.dat...');
    await emit('updateProgress', 100);
    await emit('updateError', 'Failed to download 1 of 2 files. Please try again.');
    await answer('DownloadUpdates', true);
    expect(statusLine().textContent).toBe('Failed to download 1 of 2 files. Please try again.');
    expect(mainButton().textContent).toBe('PLAY GAME');

    await user.click(recheckButton()!);
    await answer('GetInstallDir', FOLDER);
    await answer('CheckForUpdates', ['b.dat']);
    expect(statusLine().textContent).toBe('Updates Available: 1 files');
    expect(mainButton().textContent).toBe('UPDATE');
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    expect(fake.callsOf('DownloadUpdates')).toHaveLength(2);
    expect(statusLine().textContent).toBe('Preparing download...');
  });

  it('a download that never reports stays disabled', async () => {
    const user = await startUp({ stale: ['a'] });
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    await answer('DownloadUpdates', false);
    await advance(600_000);
    expect(screen.getByText('Preparing download...')).toBeTruthy();
    expect((mainButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it('PLAY GAME that cannot start the client stays enabled', async () => {
    const user = await startUp({ stale: null });
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    expect(fake.callsOf('LaunchGame').map((c) => c.args)).toEqual([[FOLDER]]);
    expect(fake.callsOf('DownloadUpdates')).toHaveLength(0);
    await emit('updateError', 'Failed to start client.');
    await answer('LaunchGame', false);
    expect(screen.getByText('Failed to start client.')).toBeTruthy();
    expect(mainButton().textContent).toBe('PLAY GAME');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it('an empty check answer during a download shows a disabled PLAY GAME until the download ends', async () => {
    const user = mount();
    await answer('GetInstallDir', FOLDER);
    await user.click(mainButton());
    await answer('GetInstallDir', FOLDER);
    await answer('CheckForUpdates', []);
    expect(mainButton().textContent).toBe('PLAY GAME');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(true);
    await emit('updateProgress', 100);
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it('the label pressed decides the branch, not the one the folder finds', async () => {
    const user = await startUp({ stale: ['a'] });
    await user.click(mainButton());
    await emit('updateProgress', 100); // ready before the folder arrives
    await answer('GetInstallDir', FOLDER);
    expect(fake.callsOf('LaunchGame')).toHaveLength(0);
    expect(fake.callsOf('DownloadUpdates')).toHaveLength(1);
  });
});

describe('news reader dialog', () => {
  const items = [
    { Description: 'Primeira linha<br>segunda\nterceira', CreatedAt: '2025-03-01T10:00:00' },
    { Description: 'Sem data' },
    null,
    { Description: '<b>negrito</b><img src="x" onerror="window.__ran=1"><script>window.__ran=2</script><a href="javascript:alert(1)">x</a>' },
  ];

  async function withNews() {
    return startUp({ news: JSON.stringify({ NewsShort: items }) });
  }

  it('opens the clicked item whole and closes with either control', async () => {
    const user = await withNews();
    const date = new Date(items[0]!.CreatedAt!).toLocaleDateString();
    expect(within(cards()[0]).getByText(`${date} -`, { exact: false })).toBeTruthy();

    await user.click(cards()[0]);
    const dialog = screen.getByRole('dialog', { name: 'News Update' });
    expect(within(dialog).getByRole('heading', { name: date })).toBeTruthy();
    const body = screen.getByTestId('news-body');
    expect(body.querySelector('br')).not.toBeNull();
    expect(body.textContent).toContain('segunda\nterceira');

    await user.click(within(dialog).getByRole('button', { name: 'Fechar' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    await user.click(cards()[1]);
    await user.click(screen.getByRole('button', { name: 'Fechar notícia' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('Escape closes it and gives the focus back to the card that opened it', async () => {
    const user = await withNews();
    cards()[1].focus();
    await user.keyboard('{Enter}');
    expect(screen.getByRole('dialog', { name: 'News Update' })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByTestId('news-body'));
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(cards()[1]);
  });

  it('an item without CreatedAt reads --/--/---- on its card and the invalid-date text in the dialog', async () => {
    const user = await withNews();
    expect(cards()[1].textContent).toContain('--/--/---- - Ler mais...');
    await user.click(cards()[1]);
    expect(screen.getByRole('heading', { name: new Date(NaN).toLocaleDateString() })).toBeTruthy();
  });

  it('a null item draws an empty card that opens nothing', async () => {
    const user = await withNews();
    expect(cards()[2].textContent).toBe('--/--/---- - Ler mais...');
    await user.click(cards()[2]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps the formatting of a description and drops what could run', async () => {
    await withNews();
    const card = cards()[3];
    expect(card.querySelector('b')?.textContent).toBe('negrito');
    expect(card.querySelector('script')).toBeNull();
    expect(card.querySelector('[onerror]')).toBeNull();
    expect(card.querySelector('a')?.getAttribute('href') ?? null).toBeNull();
  });
});

describe('gift claim dialog', () => {
  const giftStatus = (giftEvent: Record<string, unknown> = {}) =>
    JSON.stringify({
      ServerInfo: true,
      GiftEvent: { Enabled: true, Name: 'Festival <i>Lunar</i>', Description: 'Um <b>brinde</b> por conta', ID: 'g7', ...giftEvent },
    });

  async function openGift(giftEvent?: Record<string, unknown>) {
    const user = await startUp({ status: giftStatus(giftEvent) });
    await user.click(screen.getByRole('button', { name: /Festival/ }));
    return user;
  }

  const dialog = () => screen.queryByRole('dialog', { name: 'Resgatar brinde' });
  const nameField = () => screen.getByLabelText('Nome do Personagem') as HTMLInputElement;
  const claimButton = () => screen.getByRole('button', { name: /^(Resgatar|Enviando\.\.\.)$/ }) as HTMLButtonElement;
  const cancelButton = () => screen.getByRole('button', { name: 'Cancelar' }) as HTMLButtonElement;
  const reopen = (user: ReturnType<typeof mount>) => user.click(screen.getByRole('button', { name: /Festival/ }));

  function messageLine() {
    const line = screen.queryByText((_content, el) => el?.tagName === 'P' && /text-(red|green)-400/.test(el.className));
    return line === null ? null : { text: line.textContent, colour: line.className.includes('red') ? 'red' : 'green' };
  }

  async function claim(user: ReturnType<typeof mount>, name: string) {
    await user.type(nameField(), name);
    await user.click(claimButton());
  }

  it('shows the event as plain text; Enter in the name field claims as the button does', async () => {
    const user = await openGift();
    expect(within(dialog()!).getByRole('heading').textContent).toBe('Festival <i>Lunar</i>');
    expect(screen.getByText('Um <b>brinde</b> por conta')).toBeTruthy();
    expect(nameField().placeholder).toBe('Digite o nome aqui...');
    expect(document.activeElement).toBe(nameField());

    await user.keyboard(' Ana {Enter}');
    // Sent as typed, blanks and all.
    expect(fake.callsOf('ClaimGift').map((c) => c.args)).toEqual([[' Ana ', 'g7']]);
    expect(messageLine()).toEqual({ text: 'Processando...', colour: 'green' });
  });

  it.each([
    ['an empty name, by Enter', '', '{Enter}'],
    ['a name of blanks, by Enter', '   ', '{Enter}'],
    ['an empty name, by the button', '', 'button'],
    ['a name of no-break spaces, by the button', '\u00a0 \u00a0', 'button'],
  ])('%s says what is missing and sends nothing', async (_name, typed, how) => {
    const user = await openGift();
    expect(claimButton().disabled).toBe(false);
    if (typed !== '') await user.type(nameField(), typed);
    if (how === 'button') await user.click(claimButton());
    else await user.keyboard('{Enter}');
    expect(fake.callsOf('ClaimGift')).toHaveLength(0);
    expect(messageLine()).toEqual({ text: GIFT_NAME_MISSING_TEXT, colour: 'red' });
    // Said in the dialog's polite live region, with the field marked and holding the focus.
    expect(within(dialog()!).getByRole('status').textContent).toBe(GIFT_NAME_MISSING_TEXT);
    expect(nameField().getAttribute('aria-invalid')).toBe('true');
    expect(document.activeElement).toBe(nameField());

    await user.type(nameField(), 'Ana');
    expect(messageLine()).toBeNull();
    expect(nameField().getAttribute('aria-invalid')).toBe('false');
    await user.keyboard('{Enter}');
    expect(fake.callsOf('ClaimGift')).toHaveLength(1);
  });

  it('Escape closes it like Cancelar and gives the focus back to the gift button, but not while sending', async () => {
    const user = await openGift();
    const gift = screen.getByRole('button', { name: /Festival/ });
    await user.type(nameField(), 'Ana');
    await user.keyboard('{Escape}');
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(gift);

    await user.keyboard('{Enter}');
    expect(nameField().value).toBe('Ana');
    await user.keyboard('{Enter}');
    expect(claimButton().textContent).toBe('Enviando...');
    await user.keyboard('{Escape}');
    expect(dialog()).not.toBeNull();
    await answer('ClaimGift', '{"success":false,"message":"Não."}');
    await user.keyboard('{Escape}');
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(gift);
  });

  it('while sending, shows Processando... and disables the field and both buttons', async () => {
    const user = await openGift();
    await claim(user, 'Ana');
    expect(messageLine()).toEqual({ text: 'Processando...', colour: 'green' });
    expect(claimButton().textContent).toBe('Enviando...');
    expect([nameField().disabled, claimButton().disabled, cancelButton().disabled]).toEqual([true, true, true]);
  });

  it.each([
    ['a success with a message', '{"success":true,"message":"Brinde entregue!"}', { text: 'Brinde entregue!', colour: 'green' }, '', true],
    ['a success without a message', '{"success":1}', null, '', true],
    ['a refusal', '{"success":false,"message":"Personagem não encontrado."}', { text: 'Personagem não encontrado.', colour: 'red' }, 'Ana', false],
    ['a reply with no success member', '{"message":"Evento encerrado"}', { text: 'Evento encerrado', colour: 'red' }, 'Ana', false],
    ['a refusal without a message', '{"success":false,"message":""}', null, 'Ana', false],
    ['the connection-error text', '{"success": false, "message": "Connection error: Get \\"https://x/gift.php\\": refused"}', { text: 'Connection error: Get "https://x/gift.php": refused', colour: 'red' }, 'Ana', false],
    ['a reply that is not JSON', '<html>502</html>', { text: 'Erro na resposta do servidor.', colour: 'red' }, 'Ana', false],
    ['the JSON null', 'null', { text: 'Erro na resposta do servidor.', colour: 'red' }, 'Ana', false],
  ])('%s', async (_name, reply, message, nameAfter, closes) => {
    const user = await openGift();
    await claim(user, 'Ana');
    await answer('ClaimGift', reply);
    expect(messageLine()).toEqual(message);
    expect(nameField().value).toBe(nameAfter);
    expect(nameField().disabled).toBe(false);
    expect(cancelButton().disabled).toBe(false);

    await advance(2999);
    expect(dialog()).not.toBeNull();
    await advance(1);
    expect(dialog() === null).toBe(closes);
    if (!closes) return;
    await reopen(user);
    expect(messageLine()).toBeNull();
  });

  it('Cancelar keeps the name and the message for the next opening', async () => {
    const user = await openGift();
    await claim(user, 'Ana');
    await answer('ClaimGift', '{"success":false,"message":"Já resgatado."}');
    await user.click(cancelButton());
    expect(dialog()).toBeNull();
    await reopen(user);
    expect(nameField().value).toBe('Ana');
    expect(messageLine()).toEqual({ text: 'Já resgatado.', colour: 'red' });
  });

  it('the success timer closes a dialog reopened after Cancelar', async () => {
    const user = await openGift();
    await claim(user, 'Ana');
    await answer('ClaimGift', '{"success":true,"message":"Entregue"}');
    await advance(1000);
    await user.click(cancelButton());
    await advance(1000);
    await reopen(user);
    expect(messageLine()).toEqual({ text: 'Entregue', colour: 'green' });
    await advance(999);
    expect(dialog()).not.toBeNull();
    await advance(1);
    expect(dialog()).toBeNull();
    await reopen(user);
    expect(messageLine()).toBeNull();
  });

  it('a second claim sent during the timer is closed over and reports on the next opening', async () => {
    const user = await openGift();
    await claim(user, 'Ana');
    await answer('ClaimGift', '{"success":true,"message":"Entregue"}');
    await claim(user, 'Bia');
    expect(claimButton().textContent).toBe('Enviando...');
    await advance(3000);
    expect(dialog()).toBeNull();
    await answer('ClaimGift', '{"success":false,"message":"Bia já tem o brinde."}');
    await reopen(user);
    expect(nameField().value).toBe('Bia');
    expect(messageLine()).toEqual({ text: 'Bia já tem o brinde.', colour: 'red' });
  });

  it.each([
    ['a text', { ID: '5' }, '5'],
    ['missing', { ID: undefined }, ''],
    ['null', { ID: null }, ''],
    ['0', { ID: 0 }, ''],
    ['empty', { ID: '' }, ''],
  ])('a GiftEvent.ID that is %s', async (_name, giftEvent, sent) => {
    const user = await openGift(giftEvent);
    await claim(user, 'Ana');
    expect(fake.callsOf('ClaimGift').map((c) => c.args)).toEqual([['Ana', sent]]);
  });

  it('a GiftEvent.ID that is a number is refused by the bridge and the dialog recovers', async () => {
    const user = await openGift({ ID: 5 });
    await claim(user, 'Ana');
    await act(async () => {});
    expect(fake.log.filter((m) => m === 'ClaimGift')).toHaveLength(1);
    expect(messageLine()).toEqual({ text: GIFT_NOT_SENT_TEXT, colour: 'red' });
    expect(nameField().value).toBe('Ana');
    expect([nameField().disabled, cancelButton().disabled, claimButton().disabled]).toEqual([false, false, false]);
    expect(mainButton().textContent).toBe('PLAY GAME');
  });

  it('gives up on a claim that never gets a reply, and still shows its late answer', async () => {
    const user = await openGift();
    await claim(user, 'Ana');
    await advance(GIFT_CLAIM_GIVE_UP_MS - 1);
    expect(claimButton().textContent).toBe('Enviando...');
    await advance(1);
    expect(messageLine()).toEqual({ text: GIFT_NO_ANSWER_TEXT, colour: 'red' });
    expect([nameField().disabled, cancelButton().disabled, claimButton().disabled]).toEqual([false, false, false]);
    expect(nameField().value).toBe('Ana');

    await answer('ClaimGift', '{"success":true,"message":"Entregue"}');
    expect(messageLine()).toEqual({ text: 'Entregue', colour: 'green' });
  });

  it('drops the late answer of a claim given up on once another claim was sent', async () => {
    const user = await openGift();
    await claim(user, 'Ana');
    await advance(GIFT_CLAIM_GIVE_UP_MS);
    await user.click(claimButton());
    const [first, second] = fake.callsOf('ClaimGift');
    await act(async () => first.resolve('{"success":false,"message":"antigo"}'));
    expect(messageLine()).toEqual({ text: 'Processando...', colour: 'green' });
    await act(async () => second.resolve('{"success":false,"message":"novo"}'));
    expect(messageLine()).toEqual({ text: 'novo', colour: 'red' });
    // The answered claim's give-up timer is gone with it.
    await advance(GIFT_CLAIM_GIVE_UP_MS);
    expect(messageLine()).toEqual({ text: 'novo', colour: 'red' });
  });
});
