import { useEffect, useId, useRef } from 'react';
import { giftEvent, member, textOf, type GiftMessage, type ServerStatus } from '../record';
import { focusInside, useDialogFocus } from './useDialogFocus';

/** A claim needs a character to go to; a name of blanks names none. */
export const GIFT_NAME_MISSING_TEXT = 'Digite o nome do personagem.';

interface GiftClaimDialogProps {
  serverStatus: ServerStatus | null;
  characterName: string;
  message: GiftMessage;
  onNameChange: (name: string) => void;
  onCancel: () => void;
  onSubmit: () => void;
  /** Takes the focus back when the dialog goes, whether closed by "Cancelar" or by itself. */
  opener: HTMLElement | null;
}

export function GiftClaimDialog({
  serverStatus,
  characterName,
  message,
  onNameChange,
  onCancel,
  onSubmit,
  opener,
}: GiftClaimDialogProps) {
  const event = giftEvent(serverStatus);
  const sending = message.loading;
  const panel = useRef<HTMLDivElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const describedBy = useId();
  const messageId = useId();
  // Escape is "Cancelar", and like it does nothing while a claim is on its way.
  useDialogFocus(panel, nameField, opener, () => {
    if (!sending) onCancel();
  });
  // While the reminder of the missing name shows, the field is marked wrong and points at it.
  const nameMissing = message.text === GIFT_NAME_MISSING_TEXT && !sending;

  // Sending disables every control, which would drop the focus out of the dialog: the panel holds
  // it meanwhile, and the name field takes it back when the answer has come.
  const wasSending = useRef(sending);
  useEffect(() => {
    const box = panel.current;
    if (box === null || wasSending.current === sending) return;
    wasSending.current = sending;
    const active = document.activeElement;
    if (sending) {
      if (!(active instanceof HTMLElement && box.contains(active)) || (active as HTMLButtonElement).disabled) box.focus();
    } else if (active === box || active === document.body) {
      focusInside(box, nameField.current);
    }
  }, [sending]);

  return (
    <div className="absolute inset-0 z-[110] flex items-center justify-center p-12 bg-black/70 backdrop-blur-md duration-300">
      {/* max-h-full and the head's own scrolling: a long event text never pushes the buttons out of
          the window. */}
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label="Resgatar brinde"
        aria-describedby={describedBy}
        tabIndex={-1}
        className="glass-modal w-full max-w-md max-h-full rounded-2xl p-8 flex flex-col shadow-2xl outline-none"
      >
        <div className="text-center mb-6 min-h-0 overflow-y-auto break-words" data-testid="gift-head">
          <span className="text-4xl">{'\u{1F381}'}</span>
          <h3 className="text-2xl font-bold text-yellow-500 mt-2">{textOf(member(event, 'Name'))}</h3>
          <p id={describedBy} className="text-gray-300 text-sm mt-2">
            {textOf(member(event, 'Description'))}
          </p>
        </div>
        {/* A form, so that Enter in the name field claims as the button does. */}
        <form
          noValidate
          className="space-y-4 shrink-0"
          onSubmit={(submitted) => {
            submitted.preventDefault();
            // Without a name the field is where the player goes next.
            if (characterName.trim() === '') nameField.current?.focus();
            onSubmit();
          }}
        >
          <div>
            <label htmlFor="gift-character-name" className="text-xs font-bold text-gray-500 uppercase ml-1">
              Nome do Personagem
            </label>
            <input
              ref={nameField}
              id="gift-character-name"
              type="text"
              value={characterName}
              placeholder="Digite o nome aqui..."
              disabled={sending}
              aria-invalid={nameMissing}
              aria-describedby={nameMissing ? messageId : undefined}
              onChange={(e) => onNameChange(e.target.value)}
              className="w-full bg-black/50 border border-gray-700 focus:border-yellow-500 rounded-lg p-3 text-white outline-none transition-colors"
            />
          </div>
          {/* Always present, so that a screen reader hears each new message; while it is empty it
              takes no room and no spacing. */}
          <div role="status" id={messageId} className={message.text === '' ? '!mt-0' : 'break-words'}>
            {message.text !== '' && (
              <p className={`text-sm text-center font-medium ${message.isError ? 'text-red-400' : 'text-green-400'}`}>{message.text}</p>
            )}
          </div>
          <div className="flex space-x-3 pt-4">
            <button
              type="button"
              disabled={sending}
              onClick={onCancel}
              className="flex-1 bg-gray-800 hover:bg-gray-700 text-white font-bold py-3 rounded-lg transition-colors uppercase text-xs"
            >
              Cancelar
            </button>
            <button
              type="submit"
              disabled={sending}
              className="flex-1 bg-yellow-600 hover:bg-yellow-500 text-black font-bold py-3 rounded-lg transition-colors uppercase text-xs shadow-lg shadow-yellow-900/20"
            >
              {sending ? 'Enviando...' : 'Resgatar'}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
