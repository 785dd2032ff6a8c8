import { giftEvent, member, textOf, type GiftMessage, type ServerStatus } from '../record';

interface GiftClaimDialogProps {
  serverStatus: ServerStatus | null;
  characterName: string;
  message: GiftMessage;
  onNameChange: (name: string) => void;
  onCancel: () => void;
  onSubmit: () => void;
}

export function GiftClaimDialog({ serverStatus, characterName, message, onNameChange, onCancel, onSubmit }: GiftClaimDialogProps) {
  const event = giftEvent(serverStatus);
  const sending = message.loading;
  return (
    <div className="absolute inset-0 z-[110] flex items-center justify-center p-12 bg-black/70 backdrop-blur-md duration-300">
      <div role="dialog" aria-label="Resgatar brinde" className="glass-modal w-full max-w-md rounded-2xl p-8 flex flex-col shadow-2xl">
        <div className="text-center mb-6">
          <span className="text-4xl">{'\u{1F381}'}</span>
          <h3 className="text-2xl font-bold text-yellow-500 mt-2">{textOf(member(event, 'Name'))}</h3>
          <p className="text-gray-300 text-sm mt-2">{textOf(member(event, 'Description'))}</p>
        </div>
        <div className="space-y-4">
          <div>
            <label htmlFor="gift-character-name" className="text-xs font-bold text-gray-500 uppercase ml-1">
              Nome do Personagem
            </label>
            <input
              id="gift-character-name"
              type="text"
              value={characterName}
              placeholder="Digite o nome aqui..."
              disabled={sending}
              onChange={(e) => onNameChange(e.target.value)}
              className="w-full bg-black/50 border border-gray-700 focus:border-yellow-500 rounded-lg p-3 text-white outline-none transition-colors"
            />
          </div>
          {message.text !== '' && (
            <p className={`text-sm text-center font-medium ${message.isError ? 'text-red-400' : 'text-green-400'}`}>{message.text}</p>
          )}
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
              type="button"
              disabled={sending || characterName === ''}
              onClick={onSubmit}
              className="flex-1 bg-yellow-600 hover:bg-yellow-500 text-black font-bold py-3 rounded-lg transition-colors uppercase text-xs shadow-lg shadow-yellow-900/20"
            >
              {sending ? 'Enviando...' : 'Resgatar'}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
