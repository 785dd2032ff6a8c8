// The screen's one state record and the small readings of portal data that the parts share.
// Portal replies are outside input: every member may be missing or of another type.

/** A news item as the portal sends it; only these two members are read. */
export interface NewsItem {
  Description?: unknown;
  CreatedAt?: unknown;
  [member: string]: unknown;
}

/** The whole status reply, kept once its `ServerInfo` is set. */
export interface ServerStatus {
  ServerInfo: unknown;
  Players?: unknown;
  GiftEvent?: unknown;
  [member: string]: unknown;
}

export interface GiftMessage {
  text: string;
  isError: boolean;
  loading: boolean;
}

/** Where a portal reply stands: not come yet, read, or failed (no reply, or one that does not read). */
export type ReplyState = 'waiting' | 'read' | 'failed';

export interface LauncherState {
  newsItems: unknown[];
  newsReply: ReplyState;
  serverStatus: ServerStatus | null;
  statusReply: ReplyState;
  progress: number;
  statusText: string;
  isReady: boolean;
  isDownloading: boolean;
  /** The status line holds a failure of the check or the download that nothing has answered since. */
  updateFailed: boolean;
  /** A check asked for again by the player is under way. */
  isRechecking: boolean;
  selectedNews: NewsItem | null;
  giftDialogOpen: boolean;
  giftCharacterName: string;
  giftMessage: GiftMessage;
}

export const NO_GIFT_MESSAGE: GiftMessage = { text: '', isError: false, loading: false };

export const initialState: LauncherState = {
  newsItems: [],
  newsReply: 'waiting',
  serverStatus: null,
  statusReply: 'waiting',
  progress: 0,
  statusText: 'Checking for Updates...',
  isReady: false,
  isDownloading: false,
  updateFailed: false,
  isRechecking: false,
  selectedNews: null,
  giftDialogOpen: false,
  giftCharacterName: '',
  giftMessage: NO_GIFT_MESSAGE,
};

/** "Set": present, and neither null, false, 0 nor the empty text (JSON has no NaN). */
export function isSet(value: unknown): boolean {
  return Boolean(value);
}

/** A member of an object, or undefined when the holder is no object at all. */
export function member(holder: unknown, name: string): unknown {
  return holder !== null && typeof holder === 'object' ? (holder as Record<string, unknown>)[name] : undefined;
}

/** Portal values shown as plain text; a record or list shows as its JSON rather than breaking the screen. */
export function textOf(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function parseJson(text: unknown): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text as string) };
  } catch {
    return { ok: false };
  }
}

/** Day, month and year as numbers in the user's locale; an unreadable value gives the invalid-date text. */
export function localDate(value: unknown): string {
  return new Date(value as string).toLocaleDateString();
}

export function cardDate(item: unknown): string {
  const createdAt = member(item, 'CreatedAt');
  return isSet(createdAt) ? localDate(createdAt) : '--/--/----';
}

/** Rounded to the nearest whole number, a half up: 12.5 gives 13%, 99.5 gives 100%. */
export function percentLabel(progress: number): string | null {
  return progress > 0 && progress < 100 ? `${Math.round(progress)}%` : null;
}

export function giftEvent(status: ServerStatus | null): unknown {
  return member(status, 'GiftEvent');
}

export function giftEventOn(status: ServerStatus | null): boolean {
  return isSet(member(giftEvent(status), 'Enabled'));
}

export function giftButtonLabel(status: ServerStatus | null): string {
  const name = member(giftEvent(status), 'Name');
  return isSet(name) ? textOf(name) : 'Brinde';
}

/**
 * The number of players online as the portal gives it, a number or a text; null when the reply
 * holds none that reads (no Players, no Online, or something else there), which is not the same
 * as nobody being online.
 */
export function onlineCount(status: ServerStatus | null): string | null {
  const online = member(member(status, 'Players'), 'Online');
  if (typeof online === 'number' && Number.isFinite(online)) return String(online);
  if (typeof online === 'string' && online.trim() !== '') return online;
  return null;
}

/** The event's ID goes to the service unchanged; the bridge itself refuses one that is not a string. */
export function giftIdOf(status: ServerStatus | null): unknown {
  const id = member(giftEvent(status), 'ID');
  return isSet(id) ? id : '';
}
