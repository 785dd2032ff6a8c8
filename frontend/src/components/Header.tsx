import { DISCORD_URL, SITE_URL, WHATSAPP_URL } from '../links';
import { giftButtonLabel, giftEventOn, onlineCount, type ReplyState, type ServerStatus } from '../record';

export const STATUS_UNAVAILABLE_TEXT = 'Status indisponível';
export const UNKNOWN_COUNT_TEXT = '?';

interface HeaderProps {
  serverStatus: ServerStatus | null;
  statusReply: ReplyState;
  onOpenGift: (button: HTMLElement) => void;
}

export function Header({ serverStatus, statusReply, onOpenGift }: HeaderProps) {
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
        {giftEventOn(serverStatus) && <GiftButton label={giftButtonLabel(serverStatus)} onOpen={onOpenGift} />}
        {statusReply !== 'waiting' && <OnlinePill count={serverStatus === null ? undefined : onlineCount(serverStatus)} />}
      </div>
    </div>
  );
}

// The whole name in a tooltip of the page's own: the web view's native tooltip is a window of the
// toolkit, drawn above everything, which stays over a dialog that the button opens. This one lies
// in the screen's content layer, under every dialog. It repeats the button's own text, which a
// screen reader already has whole, so it is hidden from it.
function GiftButton({ label, onOpen }: { label: string; onOpen: (button: HTMLElement) => void }) {
  return (
    <div className="group relative min-w-0">
      <button
        type="button"
        onClick={(event) => onOpen(event.currentTarget)}
        className="peer min-w-0 max-w-full bg-gradient-to-r from-yellow-500 to-amber-600 hover:from-yellow-400 hover:to-amber-500 whitespace-nowrap text-black font-bold py-2 px-4 rounded-full flex items-center gap-2 transition-all hover:scale-105 shadow-xl animate-pulse motion-reduce:animate-none"
      >
        <span className="text-lg">{'\u{1F381}'}</span>
        <span className="min-w-0 max-w-[12rem] truncate text-xs uppercase tracking-wider">{label}</span>
      </button>
      <span
        aria-hidden="true"
        data-testid="gift-tooltip"
        className="pointer-events-none absolute right-0 top-full mt-2 w-max max-w-xs break-words rounded-lg border border-gray-600 bg-gray-800 px-3 py-1.5 text-xs font-medium text-gray-100 shadow-xl opacity-0 invisible transition-opacity group-hover:visible group-hover:opacity-100 group-hover:delay-500 peer-focus-visible:visible peer-focus-visible:opacity-100"
      >
        {label}
      </span>
    </div>
  );
}

/**
 * How many are online, once the status request has answered. `count` is undefined when the
 * request failed or its reply did not read, and null when the reply holds no count that reads:
 * neither is shown as a number, and neither has the green dot of a server seen online.
 */
function OnlinePill({ count }: { count: string | null | undefined }) {
  const known = typeof count === 'string';
  return (
    <div
      data-testid="online-pill"
      className="shrink-0 whitespace-nowrap bg-launcher-card/90 py-2 px-4 rounded-lg border border-gray-600 flex items-center shadow-2xl"
    >
      <span
        data-testid="online-dot"
        className={`shrink-0 w-2.5 h-2.5 rounded-full mr-2 ${known ? 'bg-green-500 shadow-green-glow animate-pulse motion-reduce:animate-none' : 'bg-gray-500'}`}
      />
      {count === undefined ? (
        <span className="text-gray-400 text-sm font-medium">{STATUS_UNAVAILABLE_TEXT}</span>
      ) : (
        <span className={`${known ? 'text-gray-100' : 'text-gray-400'} text-sm font-medium`}>
          Online: <b className={`${known ? 'text-white' : 'text-gray-300'} font-bold`}>{count ?? UNKNOWN_COUNT_TEXT}</b>
        </span>
      )}
    </div>
  );
}
