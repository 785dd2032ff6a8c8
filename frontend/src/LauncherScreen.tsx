import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import * as bridge from './bridge';
import {
  initialState,
  isSet,
  member,
  NO_GIFT_MESSAGE,
  parseJson,
  textOf,
  giftIdOf,
  type LauncherState,
  type NewsItem,
  type ServerStatus,
} from './record';
import { Header } from './components/Header';
import { NewsColumn } from './components/NewsColumn';
import { UpdatePanel } from './components/UpdatePanel';
import { NewsReaderDialog } from './components/NewsReaderDialog';
import { GIFT_NAME_MISSING_TEXT, GiftClaimDialog } from './components/GiftClaimDialog';

/** Sent with every client-folder request; the service answers the same folder whatever it is. */
export const FOLDER_HINT = 'EvermoorDuskmireClient';
/** How long a successful claim's message stays before the dialog closes by itself. */
export const GIFT_SUCCESS_CLOSE_MS = 3000;
/**
 * The service gives a claim no time limit, and a portal that never answers would keep the dialog
 * sending (and impossible to close) until the launcher restarts. After this long the page stops
 * waiting, says so, and lets the player try again or cancel.
 */
export const GIFT_CLAIM_GIVE_UP_MS = 60_000;
export const GIFT_NO_ANSWER_TEXT = 'O servidor não respondeu. Tente novamente.';
export const GIFT_NOT_SENT_TEXT = 'Não foi possível enviar o pedido.';

const hasName = (name: string) => name.trim() !== '';

const ignore = () => {};

export function LauncherScreen() {
  const [state, setState] = useState<LauncherState>(initialState);
  // Replies, events and timers may be handled several times before React redraws; each must see
  // what the previous one changed (a second UPDATE press must see the first one's download), so
  // handlers read and write this copy, and every change is handed to React whole.
  const latest = useRef<LauncherState>(initialState);
  const update = useCallback((change: Partial<LauncherState>) => {
    latest.current = { ...latest.current, ...change };
    setState(latest.current);
  }, []);

  const started = useRef(false);
  const newestClaim = useRef(0);
  // Counts the checks asked for again and the downloads started: a check's answer that a later
  // download has overtaken no longer says anything about the folder.
  const updateRound = useRef(0);

  // What opened each dialog, so that the keyboard comes back there when it closes.
  const newsOpener = useRef<HTMLElement | null>(null);
  const giftOpener = useRef<HTMLElement | null>(null);
  // While a dialog is open the screen behind it takes no focus, clicks or reading: only the
  // dialog is there for the keyboard and for assistive technology. (Set on the element, as this
  // React version has no inert property of its own.)
  const content = useRef<HTMLDivElement>(null);
  const dialogOpen = state.selectedNews !== null || state.giftDialogOpen;
  useLayoutEffect(() => {
    if (content.current) content.current.inert = dialogOpen;
  }, [dialogOpen]);

  useEffect(() => {
    // Strict mode runs effects twice while developing; the bridge has no way to unsubscribe, and
    // news, status and the check are asked for once per start.
    if (started.current) return;
    started.current = true;

    // A reply that did not come (the service answers a failed request with "{}") or does not
    // read is said to have failed, rather than taken for an empty one.
    const failedNews = () => update({ newsReply: 'failed' });
    bridge.FetchNews().then((text) => {
      const reply = parseJson(text);
      const list = reply.ok ? member(reply.value, 'NewsShort') : undefined;
      if (Array.isArray(list)) update({ newsItems: list, newsReply: 'read' });
      else failedNews();
    }, failedNews);

    const failedStatus = () => update({ statusReply: 'failed' });
    bridge.FetchStatus().then((text) => {
      const reply = parseJson(text);
      if (reply.ok && isSet(member(reply.value, 'ServerInfo'))) {
        update({ serverStatus: reply.value as ServerStatus, statusReply: 'read' });
      } else {
        failedStatus();
      }
    }, failedStatus);

    // Subscribed before the check is asked for, so none of the check's events is lost.
    bridge.on('updateText', (value) => update({ statusText: textOf(value), updateFailed: false }));
    bridge.on('updateError', (value) => update({ statusText: textOf(value), isDownloading: false, updateFailed: true }));
    bridge.on('updateProgress', (value) => {
      const progress = value as number;
      if (progress >= 100) {
        // A download whose check failed still ends on 100; the failure stays on the status line.
        const ready = latest.current.updateFailed ? {} : { statusText: 'Game is Ready' };
        update({ progress, ...ready, isReady: true, isDownloading: false });
      } else {
        update({ progress });
      }
    });

    bridge
      .GetInstallDir(FOLDER_HINT)
      .then((folder) => bridge.CheckForUpdates(folder))
      .then((stale) => {
        if (Array.isArray(stale) && stale.length > 0) {
          update({ statusText: `Updates Available: ${stale.length} files`, progress: 0, updateFailed: false });
        } else if (latest.current.updateFailed) {
          // The check failed (its error came first): nothing is known of the files, but what is
          // installed may still be played.
          update({ isReady: true });
        } else {
          update({ statusText: 'Game is Ready', progress: 100, isReady: true });
        }
      }, ignore);
  }, [update]);

  /** Runs the check once more, after a failure, without a restart of the launcher. */
  const recheck = useCallback(() => {
    if (latest.current.isRechecking || latest.current.isDownloading) return;
    const round = ++updateRound.current;
    update({ isRechecking: true, updateFailed: false, statusText: 'Checking for Updates...' });
    bridge
      .GetInstallDir(FOLDER_HINT)
      .then((folder) => bridge.CheckForUpdates(folder))
      .then(
        (stale) => {
          if (round !== updateRound.current) {
            update({ isRechecking: false });
          } else if (Array.isArray(stale) && stale.length > 0) {
            // Files to fetch after all: the player updates before playing.
            update({ isRechecking: false, statusText: `Updates Available: ${stale.length} files`, progress: 0, isReady: false });
          } else if (latest.current.updateFailed) {
            update({ isRechecking: false, isReady: true });
          } else {
            update({ isRechecking: false, statusText: 'Game is Ready', progress: 100, isReady: true });
          }
        },
        () => update({ isRechecking: false, updateFailed: true }),
      );
  }, [update]);

  const handleMainAction = useCallback(() => {
    const pressedPlay = latest.current.isReady;
    bridge.GetInstallDir(FOLDER_HINT).then((folder) => {
      if (pressedPlay) {
        // On success the launcher ends; on failure the service reports "Failed to start client.".
        bridge.LaunchGame(folder).catch(ignore);
        return;
      }
      if (latest.current.isDownloading) return;
      updateRound.current += 1;
      update({ isDownloading: true, statusText: 'Preparing download...', updateFailed: false });
      bridge.DownloadUpdates(folder).catch(ignore);
    }, ignore);
  }, [update]);

  const submitGiftClaim = useCallback(() => {
    const { giftCharacterName, giftMessage, serverStatus } = latest.current;
    if (giftMessage.loading) return;
    if (!hasName(giftCharacterName)) {
      update({ giftMessage: { text: GIFT_NAME_MISSING_TEXT, isError: true, loading: false } });
      return;
    }
    update({ giftMessage: { text: 'Processando...', isError: false, loading: true } });

    const claim = ++newestClaim.current;
    let answered = false;
    let givenUp = false;
    const giveUp = window.setTimeout(() => {
      givenUp = true;
      if (claim === newestClaim.current) {
        update({ giftMessage: { text: GIFT_NO_ANSWER_TEXT, isError: true, loading: false } });
      }
    }, GIFT_CLAIM_GIVE_UP_MS);

    // A claim given up on may still report a late answer, unless the player has sent another since.
    const stillHeard = () => !givenUp || claim === newestClaim.current;

    bridge.ClaimGift(giftCharacterName, giftIdOf(serverStatus) as string).then(
      (text) => {
        answered = true;
        window.clearTimeout(giveUp);
        if (!stillHeard()) return;
        const reply = parseJson(text);
        if (!reply.ok || reply.value === null) {
          update({ giftMessage: { text: 'Erro na resposta do servidor.', isError: true, loading: false } });
          return;
        }
        const success = isSet(member(reply.value, 'success'));
        const message = member(reply.value, 'message');
        const shown = { text: isSet(message) ? textOf(message) : '', isError: !success, loading: false };
        if (!success) {
          update({ giftMessage: shown });
          return;
        }
        update({ giftMessage: shown, giftCharacterName: '' });
        // This timer belongs to the success: nothing cancels it, whatever happens meanwhile.
        window.setTimeout(
          () => update({ giftDialogOpen: false, giftMessage: NO_GIFT_MESSAGE }),
          GIFT_SUCCESS_CLOSE_MS,
        );
      },
      () => {
        // The bridge refused the call (an event ID that is not a text): nothing reached the portal.
        if (answered) return;
        answered = true;
        window.clearTimeout(giveUp);
        if (!stillHeard()) return;
        update({ giftMessage: { text: GIFT_NOT_SENT_TEXT, isError: true, loading: false } });
      },
    );
  }, [update]);

  return (
    <div className="w-screen h-screen bg-launcher-dark flex relative overflow-hidden">
      <div className="absolute inset-0 z-0">
        <img src="/bg.png" alt="Background" className="w-full h-full object-cover" />
      </div>
      <div className="absolute inset-0 z-0 bg-black/30 pointer-events-none" />

      <div ref={content} className="relative z-10 w-full h-full flex flex-col p-8 pointer-events-auto">
        <Header
          serverStatus={state.serverStatus}
          statusReply={state.statusReply}
          onOpenGift={(button) => {
            giftOpener.current = button;
            update({ giftDialogOpen: true });
          }}
        />
        {/* min-h-0: the row takes the height left under the header even when the news cards
            alone would be taller; the news list then scrolls instead of pushing the panel down. */}
        <div className="flex-1 min-h-0 w-full flex space-x-6">
          <NewsColumn
            newsItems={state.newsItems}
            newsReply={state.newsReply}
            onSelect={(item, card) => {
              newsOpener.current = card;
              update({ selectedNews: (item ?? null) as NewsItem | null });
            }}
          />
          <UpdatePanel
            statusText={state.statusText}
            progress={state.progress}
            isReady={state.isReady}
            isDownloading={state.isDownloading}
            updateFailed={state.updateFailed}
            isRechecking={state.isRechecking}
            onMainAction={handleMainAction}
            onRecheck={recheck}
          />
        </div>
      </div>

      {state.selectedNews !== null && (
        <NewsReaderDialog
          item={state.selectedNews}
          opener={newsOpener.current}
          onClose={() => update({ selectedNews: null })}
        />
      )}
      {state.giftDialogOpen && (
        <GiftClaimDialog
          serverStatus={state.serverStatus}
          characterName={state.giftCharacterName}
          message={state.giftMessage}
          onNameChange={(name) => {
            // The reminder goes once there is a name; any other message stays until the next claim.
            const { giftMessage } = latest.current;
            const remindedOf = giftMessage.text === GIFT_NAME_MISSING_TEXT && !giftMessage.loading;
            update({ giftCharacterName: name, ...(remindedOf && hasName(name) ? { giftMessage: NO_GIFT_MESSAGE } : {}) });
          }}
          onCancel={() => update({ giftDialogOpen: false })}
          onSubmit={submitGiftClaim}
          opener={giftOpener.current}
        />
      )}
    </div>
  );
}
