import { DISCORD_URL, SITE_URL, WHATSAPP_URL } from '../links';
import { giftButtonLabel, giftEventOn, onlineCount, type ServerStatus } from '../record';

interface HeaderProps {
  serverStatus: ServerStatus | null;
  onOpenGift: () => void;
}

export function Header({ serverStatus, onOpenGift }: HeaderProps) {
  return (
    <div className="flex justify-between items-center w-full mb-8">
      <div className="flex flex-col">
        <div className="text-3xl font-bold text-transparent bg-clip-text bg-gradient-to-r from-red-500 to-orange-400">
          EVERMOOR DUSKMIRE
        </div>
        <div className="text-[10px] text-gray-400 font-mono tracking-tighter uppercase">Powered by Tolbrin System</div>
      </div>

      {/* The margins only tell once the window is too narrow for free space around the links. */}
      <nav className="mx-6 flex items-center space-x-6 text-sm font-semibold tracking-wide uppercase">
        <a href={SITE_URL} target="_blank" rel="noreferrer" className="text-gray-200 hover:text-red-400 transition-colors">
          SITE
        </a>
        <a href={DISCORD_URL} target="_blank" rel="noreferrer" className="text-gray-200 hover:text-indigo-400 transition-colors">
          DISCORD
        </a>
        <a href={WHATSAPP_URL} target="_blank" rel="noreferrer" className="text-gray-200 hover:text-green-400 transition-colors">
          WHATSAPP
        </a>
      </nav>

      {/* In a narrow window the title wraps; the gift button, the pill and its dot keep their shape. */}
      <div className="flex items-center space-x-3">
        {giftEventOn(serverStatus) && (
          <button
            type="button"
            onClick={onOpenGift}
            className="bg-gradient-to-r from-yellow-500 to-amber-600 hover:from-yellow-400 hover:to-amber-500 whitespace-nowrap text-black font-bold py-2 px-4 rounded-full flex items-center gap-2 transition-all hover:scale-105 shadow-xl animate-pulse"
          >
            <span className="text-lg">{'\u{1F381}'}</span>
            <span className="text-xs uppercase tracking-wider">{giftButtonLabel(serverStatus)}</span>
          </button>
        )}
        {serverStatus !== null && (
          <div className="whitespace-nowrap bg-launcher-card/90 py-2 px-4 rounded-lg border border-gray-600 flex items-center shadow-2xl">
            <span className="shrink-0 w-2.5 h-2.5 rounded-full bg-green-500 mr-2 shadow-green-glow animate-pulse" />
            <span className="text-gray-100 text-sm font-medium">
              Online: <b className="text-white font-bold">{onlineCount(serverStatus)}</b>
            </span>
          </div>
        )}
      </div>
    </div>
  );
}
