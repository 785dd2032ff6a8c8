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
  // isReady alone picks the variant; isDownloading alone disables and dims it.
  const variant = isReady
    ? 'bg-gradient-to-r from-green-600 to-emerald-500 hover:from-green-500 hover:to-emerald-400'
    : 'bg-gradient-to-r from-red-600 to-orange-600 hover:from-red-500 hover:to-orange-500';
  return (
    <div className="w-2/3 h-full flex flex-col justify-end items-end pb-12">
      <div className="w-full max-w-md bg-launcher-card/90 p-6 rounded-xl border border-gray-700 shadow-2xl flex flex-col items-center">
        <p className="text-sm font-semibold text-gray-400 w-full text-left mb-3">{statusText}</p>
        <div className="w-full h-3 bg-gray-800 rounded-full overflow-hidden mb-6 shadow-inner relative" data-testid="progress-track">
          <div
            className="h-full bg-gradient-to-r from-red-600 to-orange-500 transition-all duration-300"
            data-testid="progress-fill"
            style={{ width: `${progress}%` }}
          />
          {label !== null && (
            <div className="absolute inset-0 flex items-center justify-center text-[10px] text-white drop-shadow-md">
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
