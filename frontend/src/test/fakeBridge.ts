// Stands in for ../bridge in unit tests: every call stays pending until the test answers it, so a
// test decides the order in which replies and events reach the screen.
import type { UpdateEvent } from '../bridge';

export interface PendingCall {
  method: string;
  args: unknown[];
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
  settled: boolean;
}

export const calls: PendingCall[] = [];
/** Calls and subscriptions in the order the page made them, e.g. "FetchNews", "on:updateText". */
export const log: string[] = [];
const handlers = new Map<string, ((value: unknown) => void)[]>();

function method(name: string) {
  return (...args: unknown[]) => {
    log.push(name);
    // Like the real bridge: an argument that is neither a string nor null is refused at once.
    const bad = args.find((a) => a !== undefined && a !== null && typeof a !== 'string');
    if (bad !== undefined) return Promise.reject(`argument ${JSON.stringify(bad)} is not a string`);
    return new Promise((resolve, reject) => {
      const call: PendingCall = { method: name, args, resolve, reject, settled: false };
      call.resolve = (value) => {
        call.settled = true;
        resolve(value);
      };
      call.reject = (reason) => {
        call.settled = true;
        reject(reason);
      };
      calls.push(call);
    });
  };
}

export const CheckForUpdates = method('CheckForUpdates');
export const ClaimGift = method('ClaimGift');
export const DownloadUpdates = method('DownloadUpdates');
export const FetchNews = method('FetchNews');
export const FetchStatus = method('FetchStatus');
export const GetInstallDir = method('GetInstallDir');
export const LaunchGame = method('LaunchGame');

export function on(name: UpdateEvent, handler: (value: unknown) => void) {
  log.push(`on:${name}`);
  handlers.set(name, [handler, ...(handlers.get(name) ?? [])]);
}

export function emitEvent(name: UpdateEvent, value: unknown) {
  for (const handler of handlers.get(name) ?? []) handler(value);
}

export function pending(name: string): PendingCall[] {
  return calls.filter((c) => c.method === name && !c.settled);
}

export function callsOf(name: string): PendingCall[] {
  return calls.filter((c) => c.method === name);
}

export function resetFakeBridge() {
  calls.length = 0;
  log.length = 0;
  handlers.clear();
}
