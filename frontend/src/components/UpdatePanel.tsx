import { useLayoutEffect, useRef, type RefObject } from 'react';
import { percentLabel } from '../record';

export const RECHECK_LABEL = 'Check again';

interface UpdatePanelProps {
  statusText: string;
  progress: number;
  isReady: boolean;
  isDownloading: boolean;
  updateFailed: boolean;
  isRechecking: boolean;
  onMainAction: () => void;
  onRecheck: () => void;
}

export function UpdatePanel({
  statusText,
  progress,
  isReady,
  isDownloading,
  updateFailed,
  isRechecking,
  onMainAction,
  onRecheck,
}: UpdatePanelProps) {
  const mainButton = useRef<HTMLButtonElement>(null);
  const label = percentLabel(progress);
  // The service may report past 100; the track cuts the fill there, and so does what is announced.
  const shown = Math.min(Math.max(progress, 0), 100);
  // isReady alone picks the variant; isDownloading alone disables and dims it.
  const variant = isReady
    ? 'bg-gradient-to-r from-green-600 to-emerald-500 hover:from-green-500 hover:to-emerald-400'
    : 'bg-gradient-to-r from-red-600 to-orange-600 hover:from-red-500 hover:to-orange-500';
  return (
    <div className="w-2/3 h-full flex flex-col justify-end items-end pb-12">
      <div className="w-full max-w-md bg-launcher-card/90 p-6 rounded-xl border border-gray-700 shadow-2xl flex flex-col items-center">
        {/* One line: a long file name ends in an ellipsis inside the panel, whole in the tooltip
            and in what a screen reader announces. A failure stays there, in red and whole (it is
            what the player has to read), with the way to check again beside it. */}
        <div className="w-full flex items-baseline mb-3">
          <p
            role="status"
            title={statusText}
            data-testid="status-line"
            className={`min-w-0 flex-1 text-sm font-semibold text-left ${updateFailed ? 'text-red-400 break-words' : 'text-gray-400 truncate'}`}
          >
            {statusText}
          </p>
          {(updateFailed || isRechecking) && !isDownloading && (
            <RecheckButton checking={isRechecking} onRecheck={onRecheck} next={mainButton} />
          )}
        </div>
        <div
          role="progressbar"
          aria-label="Update progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={shown}
          aria-valuetext={`${Math.round(shown)}%`}
          className="w-full h-3 bg-gray-800 rounded-full overflow-hidden mb-6 shadow-inner relative"
          data-testid="progress-track"
        >
          <div
            className="h-full bg-gradient-to-r from-red-600 to-orange-500 transition-all duration-300"
            data-testid="progress-fill"
            style={{ width: `${progress}%` }}
          />
          {label !== null && (
            <div aria-hidden="true" className="absolute inset-0 flex items-center justify-center text-[10px] text-white drop-shadow-md">
              {label}
            </div>
          )}
        </div>
        <button
          ref={mainButton}
          type="button"
          disabled={isDownloading}
          onClick={onMainAction}
          className={`w-full py-4 rounded-lg text-center text-white font-bold text-lg tracking-widest uppercase transition-all shadow-lg hover:shadow-red-500/50 disabled:opacity-50 disabled:cursor-not-allowed ${variant}`}
        >
          {isReady ? 'PLAY GAME' : 'UPDATE'}
        </button>
      </div>
    </div>
  );
}

/**
 * Runs the check again. While the check runs it stays in place and keeps the keyboard, only
 * refusing presses (a disabled button would drop the focus); when the check has answered and it
 * goes, the main button, the next thing to do, takes the focus it had.
 */
function RecheckButton({ checking, onRecheck, next }: { checking: boolean; onRecheck: () => void; next: RefObject<HTMLButtonElement> }) {
  const button = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    const own = button.current;
    // Runs before the button leaves the document, while it can still be asked whether it has the focus.
    return () => {
      if (own !== null && document.activeElement === own) next.current?.focus({ preventScroll: true });
    };
  }, [next]);
  return (
    <button
      ref={button}
      type="button"
      aria-disabled={checking}
      onClick={() => {
        if (!checking) onRecheck();
      }}
      className="ml-3 shrink-0 whitespace-nowrap bg-gray-800 hover:bg-gray-700 border border-gray-600 text-gray-200 text-xs font-bold uppercase tracking-wider py-1 px-3 rounded-lg transition-colors aria-disabled:opacity-50 aria-disabled:cursor-not-allowed aria-disabled:hover:bg-gray-800"
    >
      {RECHECK_LABEL}
    </button>
  );
}
