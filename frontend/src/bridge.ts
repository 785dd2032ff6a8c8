// The page's only road to the launcher service. The window shell puts `window.App` and
// `window.AppEvents` in place before this module runs; everything else in the page goes through
// the wrappers below, so tests can replace this one module.

export type UpdateEvent = 'updateText' | 'updateError' | 'updateProgress';

interface BoundApp {
  CheckForUpdates(installDir: string): Promise<string[] | null>;
  ClaimGift(characterName: string, giftId: string): Promise<string>;
  DownloadUpdates(installDir: string): Promise<boolean>;
  FetchNews(): Promise<string>;
  FetchStatus(): Promise<string>;
  GetInstallDir(folderHint: string): Promise<string>;
  LaunchGame(installDir: string): Promise<boolean>;
}

interface BoundEvents {
  on(name: string, handler: (value: unknown) => void): void;
}

declare global {
  interface Window {
    App?: BoundApp;
    AppEvents?: BoundEvents;
  }
}

function app(): BoundApp {
  if (!window.App) throw new Error('the launcher bridge is not available');
  return window.App;
}

// Each wrapper returns the bridge's own promise. A missing bridge (the page opened outside the
// launcher) becomes a rejected promise rather than an exception in the caller.
function invoke<T>(call: (bound: BoundApp) => Promise<T>): Promise<T> {
  try {
    return call(app());
  } catch (error) {
    return Promise.reject(error);
  }
}

export const CheckForUpdates = (installDir: string) => invoke((a) => a.CheckForUpdates(installDir));
/** The bridge refuses a `giftId` that is not a string (or null) by rejecting the promise. */
export const ClaimGift = (characterName: string, giftId: string) =>
  invoke((a) => a.ClaimGift(characterName, giftId));
export const DownloadUpdates = (installDir: string) => invoke((a) => a.DownloadUpdates(installDir));
export const FetchNews = () => invoke((a) => a.FetchNews());
export const FetchStatus = () => invoke((a) => a.FetchStatus());
export const GetInstallDir = (folderHint: string) => invoke((a) => a.GetInstallDir(folderHint));
export const LaunchGame = (installDir: string) => invoke((a) => a.LaunchGame(installDir));

export function on(name: UpdateEvent, handler: (value: unknown) => void): void {
  window.AppEvents?.on(name, handler);
}
