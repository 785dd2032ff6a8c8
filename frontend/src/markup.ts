import DOMPurify from 'dompurify';

// News descriptions are the portal's markup: their formatting applies, but nothing in them may run.
// DOMPurify drops script elements, event-handler attributes and script addresses; `target` is kept so
// that a link asking for a new window still opens one, and such a link gets no handle on this page.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.hasAttribute('target')) {
    const rel = new Set((node.getAttribute('rel') ?? '').split(/\s+/).filter(Boolean));
    rel.add('noopener');
    node.setAttribute('rel', [...rel].join(' '));
  }
});

export function safeMarkup(description: unknown): string {
  if (description === undefined || description === null || description === false) return '';
  // A form would send the launcher's own page away when a player presses its button.
  return DOMPurify.sanitize(String(description), { ADD_ATTR: ['target'], FORBID_TAGS: ['form'] });
}
