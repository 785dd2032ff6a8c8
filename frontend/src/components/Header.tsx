import { DISCORD_URL, SITE_URL, WHATSAPP_URL } from '../links';
import { giftButtonLabel, giftEventOn, onlineCount, type ServerStatus } from '../record';

interface HeaderProps {
  serverStatus: ServerStatus | null;
  onOpenGift: (button: HTMLElement) => void;
}

export function Header({ serverStatus, onOpenGift }: HeaderProps) {
  return (
    <div className="flex justify-between items-center w-full mb-8">
      {/* When the bar runs short, the title's heavy shrink weight makes it take the shortfall first,
          wrapping down to its longest word, before anything on the right has to give. */}
      <div className="flex flex-col shrink-[9999]">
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

      {/* Only once the title has wrapped as far as it can does a long event name give way: it ends
          in an ellipsis, whole in its tooltip. The pill and its dot keep their shape. The pulse
          stops when the system asks for less motion. */}
      <div className="min-w-0 flex items-center space-x-3">
        {giftEventOn(serverStatus) && (
          <button
            type="button"
            title={giftButtonLabel(serverStatus)}
            onClick={(event) => onOpenGift(event.currentTarget)}
            className="min-w-0 bg-gradient-to-r from-yellow-500 to-amber-600 hover:from-yellow-400 hover:to-amber-500 whitespace-nowrap text-black font-bold py-2 px-4 rounded-full flex items-center gap-2 transition-all hover:scale-105 shadow-xl animate-pulse motion-reduce:animate-none"
          >
            <span className="text-lg">{'\u{1F381}'}</span>
            <span className="min-w-0 max-w-[12rem] truncate text-xs uppercase tracking-wider">{giftButtonLabel(serverStatus)}</span>
          </button>
        )}
        {serverStatus !== null && (
          <div className="shrink-0 whitespace-nowrap bg-launcher-card/90 py-2 px-4 rounded-lg border border-gray-600 flex items-center shadow-2xl">
            <span className="shrink-0 w-2.5 h-2.5 rounded-full bg-green-500 mr-2 shadow-green-glow animate-pulse motion-reduce:animate-none" />
            <span className="text-gray-100 text-sm font-medium">
              Online: <b className="text-white font-bold">{onlineCount(serverStatus)}</b>
            </span>
          </div>
        )}
      </div>
    </div>
  );
}
