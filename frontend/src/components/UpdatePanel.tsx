import { percentLabel } from '../record';

interface UpdatePanelProps {
  statusText: string;
  progress: number;
  isReady: boolean;
  isDownloading: boolean;
  onMainAction: () => void;
}

export function UpdatePanel({ statusText, progress, isReady, isDownloading, onMainAction }: UpdatePanelProps) {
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
            and in what a screen reader announces. */}
        <p role="status" title={statusText} className="text-sm font-semibold text-gray-400 w-full text-left mb-3 truncate">
          {statusText}
        </p>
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
