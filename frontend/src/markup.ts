import DOMPurify from 'dompurify';

// News descriptions are the portal's markup: their formatting applies, but nothing in them may run,
// and nothing may reach beyond the card or the reader that shows it. DOMPurify drops script elements,
// event-handler attributes and script addresses; on top of that:
// - no <style> element, which would restyle the launcher itself;
// - no class attribute, since the launcher's own utility classes (fixed, inset-0, z-…) would
//   position an element over the whole window just as a style attribute would;
// - the style attribute keeps only text formatting (below);
// - every link opens in a window of its own, with no handle on this page and no referrer;
// - nothing asks to be downloaded, and no element opens in the top layer (popover), above every
//   clip.

const keywords = (...words: string[]) => new RegExp(`^(${words.join('|')})$`, 'i');

// A colour by hex digits, by name, or by a colour function of plain numbers.
const colour = /^(#[0-9a-f]{3,8}|[a-z]+|(rgba?|hsla?|hwb)\([0-9.,%\s/+-]*\))$/i;

const decorationWord = /^(none|underline|overline|line-through|solid|double|dotted|dashed|wavy|#[0-9a-f]{3,8}|[a-z]+)$/i;

// Font sizes up to twice the text around them; a larger one would let one word fill the card.
const fontSizeBounds: Record<string, number> = { px: 32, pt: 24, em: 2, rem: 2, '%': 200 };

function isBoundedFontSize(value: string): boolean {
  if (keywords('xx-small', 'x-small', 'small', 'medium', 'large', 'x-large', 'xx-large', 'smaller', 'larger').test(value)) {
    return true;
  }
  const sized = /^(\d+(?:\.\d+)?|\.\d+)(px|pt|em|rem|%)$/i.exec(value);
  return sized !== null && Number(sized[1]) <= fontSizeBounds[sized[2].toLowerCase()];
}

// The text properties a news item may set, each with the values it may take. Nothing here can
// position, size, layer or load anything.
const allowedStyle = new Map<string, (value: string) => boolean>([
  ['color', (value) => colour.test(value)],
  ['font-weight', (value) => keywords('normal', 'bold', 'bolder', 'lighter', '[1-9]00').test(value)],
  ['font-style', (value) => keywords('normal', 'italic', 'oblique').test(value)],
  ['font-size', isBoundedFontSize],
  ['text-decoration', (value) => value.split(/\s+/).every((word) => decorationWord.test(word))],
  ['text-align', (value) => keywords('left', 'right', 'center', 'justify', 'start', 'end').test(value)],
]);

// The declarations of a style attribute that are on the allow-list, written anew. A declaration
// that does not read cleanly (quotes, escapes, comments, url(…)) matches no value pattern and is
// dropped, so the rough split below can only lose formatting, never let anything through.
export function textStyleOnly(style: string): string {
  const kept: string[] = [];
  for (const declaration of style.split(';')) {
    const colon = declaration.indexOf(':');
    if (colon < 0) continue;
    const property = declaration.slice(0, colon).trim().toLowerCase();
    const value = declaration.slice(colon + 1).trim();
    const accepts = allowedStyle.get(property);
    if (accepts && value !== '' && accepts(value)) kept.push(`${property}: ${value}`);
  }
  return kept.join('; ');
}

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.hasAttribute('style')) {
    const kept = textStyleOnly(node.getAttribute('style') ?? '');
    if (kept === '') node.removeAttribute('style');
    else node.setAttribute('style', kept);
  }
  if (node.hasAttribute('href') || node.hasAttribute('xlink:href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  } else {
    node.removeAttribute('target');
  }
});

export function safeMarkup(description: unknown): string {
  if (description === undefined || description === null || description === false) return '';
  // A form would send the launcher's own page away when a player presses its button. Sound and
  // film would fetch, and could play, by themselves; pictures are what news items may show. SVG's
  // animations run by themselves too, and change what they point at once the markup is in place.
  return DOMPurify.sanitize(String(description), {
    ADD_ATTR: ['target'],
    FORBID_TAGS: ['form', 'style', 'audio', 'video', 'source', 'track', 'animatemotion', 'animatetransform', 'animatecolor', 'mpath'],
    FORBID_ATTR: ['class', 'download', 'popover', 'popovertarget', 'popovertargetaction'],
  });
}
