// The sanitiser against markup made up by a grammar: tags (in every namespace and letter case),
// attributes with script addresses hidden by entities, blanks and letter case, styles with
// everything a declaration can hide, and the broken pieces that make parsers disagree (unclosed
// quotes, stray closing tags, comments, CDATA, raw-text elements). Each property reads the
// sanitised markup the way the page uses it: parsed again as the content of an element.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { safeMarkup } from './markup';

// ---------------------------------------------------------------------------------------------
// What must never come out

/** Elements that load or run something by themselves, whatever their attributes say. */
const LOADING_ELEMENTS = new Set([
  'script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'portal', 'fencedframe',
  'video', 'audio', 'source', 'track', 'bgsound', 'link', 'meta', 'base', 'form', 'style',
  // SVG: an external document, or an animation that rewrites an attribute (an address) later
  'use', 'animate', 'set', 'animatemotion', 'animatetransform', 'animatecolor', 'discard',
  'handler', 'listener', 'foreignobject',
]);

/** Attributes whose value is an address that the browser fetches or follows. */
const ADDRESS_ATTRIBUTES = new Set([
  'href', 'xlink:href', 'src', 'action', 'formaction', 'data', 'poster', 'background', 'cite',
  'longdesc', 'lowsrc', 'dynsrc', 'codebase', 'ping', 'manifest', 'icon', 'profile', 'usemap',
  'xml:base', 'srcdoc', 'to', 'from', 'values', 'by',
]);

/** The only data: address that may stay: a picture in a picture element, which runs nothing. */
function allowedDataAddress(element: Element, attribute: string, address: string): boolean {
  const picture = element.localName === 'img' || element.localName === 'image';
  return picture && ['src', 'href', 'xlink:href'].includes(attribute) && /^data:image\/(png|gif|jpe?g|webp|avif|bmp)[;,]/i.test(address);
}

/**
 * The address as the browser reads its scheme: blanks and controls at the ends go, and tabs and
 * line breaks anywhere (HTML has already decoded entities). Stricter than a browser, to be safe:
 * every control and blank goes, wherever it is.
 */
function schemeOf(address: string): string {
  const compact = address.replace(/[\u0000-\u0020\u007f-\u00a0\u1680\u180e\u2000-\u2029\u205f\u3000\ufeff]/g, '');
  return /^([a-z][a-z0-9+.-]*):/i.exec(compact)?.[1].toLowerCase() ?? '';
}

const SCRIPT_SCHEMES = new Set(['javascript', 'vbscript', 'livescript', 'mocha', 'data']);

/** What the properties of a style declaration may be, spelled out by the browser or not. */
const ALLOWED_STYLE = new Set([
  'color', 'font-weight', 'font-style', 'font-size', 'text-align',
  'text-decoration', 'text-decoration-line', 'text-decoration-style', 'text-decoration-color', 'text-decoration-thickness',
]);

function parsed(markup: string): Element[] {
  const holder = document.createElement('div');
  holder.innerHTML = safeMarkup(markup);
  // Template contents are a document fragment of their own; look inside them too.
  const all: Element[] = [];
  const walk = (root: ParentNode) => {
    for (const element of root.querySelectorAll('*')) {
      all.push(element);
      if (element instanceof HTMLTemplateElement) walk(element.content);
    }
  };
  walk(holder);
  return all;
}

type Problem = string;

const problems: Record<string, (elements: Element[]) => Problem[]> = {
  'no script and no element that loads by itself': (elements) =>
    elements.filter((e) => LOADING_ELEMENTS.has(e.localName.toLowerCase())).map((e) => `<${e.localName}> in ${e.namespaceURI}`),

  'no event-handler attribute': (elements) =>
    elements.flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.localName)).map((a) => `<${e.localName} ${a.name}>`)),

  'no script address': (elements) =>
    elements.flatMap((e) =>
      [...e.attributes]
        .filter((a) => ADDRESS_ATTRIBUTES.has(a.name.toLowerCase()) || ADDRESS_ATTRIBUTES.has(a.localName.toLowerCase()))
        .filter((a) => {
          const values = a.name === 'values' ? a.value.split(';') : [a.value];
          return values.some((v) => SCRIPT_SCHEMES.has(schemeOf(v)) && !allowedDataAddress(e, a.name.toLowerCase(), v.trim()));
        })
        .map((a) => `<${e.localName} ${a.name}="${a.value}">`),
    ),

  'no style outside the text properties': (elements) =>
    elements.flatMap((e) => {
      const style = e.getAttribute('style');
      if (style === null) return [];
      const found: Problem[] = [];
      for (const declaration of style.split(';')) {
        if (declaration.trim() === '') continue;
        const colon = declaration.indexOf(':');
        const property = declaration.slice(0, colon).trim().toLowerCase();
        const value = declaration.slice(colon + 1);
        if (colon < 0 || !ALLOWED_STYLE.has(property)) found.push(`<${e.localName} style="${style}">: ${property}`);
        // Nothing in a kept value can fetch, compute or escape: no addresses, no functions but
        // plain colours, no escapes, comments, quotes or rule ends.
        else if (/url|image|expression|var\(|env\(|attr\(|calc\(|[\\"'{}<>]|\/\*|!/i.test(value)) found.push(`<${e.localName} style="${style}">: ${value}`);
      }
      // And as the browser's own style object reads the attribute.
      if (e instanceof HTMLElement || e instanceof SVGElement) {
        for (let i = 0; i < e.style.length; i += 1) {
          const property = e.style.item(i);
          if (!ALLOWED_STYLE.has(property)) found.push(`<${e.localName} style="${style}"> sets ${property}`);
        }
      }
      return found;
    }),
};

// ---------------------------------------------------------------------------------------------
// The grammar

/** A word in a random mix of capitals and small letters. */
const anyCase = (word: string) =>
  fc.array(fc.boolean(), { minLength: word.length, maxLength: word.length }).map((upper) =>
    [...word].map((c, i) => (upper[i] ? c.toUpperCase() : c)).join(''),
  );

/** Writes some characters of `text` as character references, in each of their spellings. */
const withEntities = (text: string) =>
  fc.array(fc.constantFrom('as is', 'as is', 'as is', 'decimal', 'hex', 'padded', 'unterminated'), {
    minLength: text.length,
    maxLength: text.length,
  }).map((ways) =>
    [...text]
      .map((c, i) => {
        const code = c.codePointAt(0)!;
        switch (ways[i]) {
          case 'decimal': return `&#${code};`;
          case 'hex': return `&#x${code.toString(16)};`;
          case 'padded': return `&#0000${code};`;
          case 'unterminated': return `&#${code}`;
          default: return c;
        }
      })
      .join(''),
  );

/** What browsers drop at the ends of an address, typed or as references. */
const edge = fc.constantFrom('', '', '', ' ', '\t', '\n', '\r', '&#9;', '&#10;', '&#13;', '&Tab;', '&NewLine;', '\u0001', '&#1;', '\u000c', '\u00a0', '&nbsp;');
/** What browsers drop anywhere inside an address: tabs and line breaks. */
const inside = fc.constantFrom('', '', '', '', '', '\t', '\n', '\r', '&#9;', '&#10;', '&#x0D;', '&Tab;', '&NewLine;');

const scheme = fc
  .constantFrom('javascript', 'javascript', 'vbscript', 'livescript', 'data', 'data', 'http', 'https', 'mailto', 'blob', 'about')
  .chain(anyCase)
  .chain(withEntities)
  // A tab or a line break may hide between any two letters of the scheme.
  .chain((letters) => {
    const pieces = letters.match(/&#[^;]*;?|./gs) ?? [];
    return fc.array(inside, { minLength: pieces.length, maxLength: pieces.length }).map((gaps) => pieces.map((c, i) => c + gaps[i]).join(''));
  });

const colon = fc.constantFrom(':', ':', ':', '&colon;', '&#58;', '&#x3A;', '&#x3a', '%3A');

const addressRest = fc.constantFrom(
  'alert(1)',
  'text/html,<script>alert(1)</script>',
  'text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==',
  'image/svg+xml,<svg onload=alert(1)>',
  'image/png;base64,iVBORw0KGgo=',
  'application/x-shockwave-flash,x',
  '//portal.example/a.png',
  'msgbox(1)',
  'x',
  '',
);

const address = fc.oneof(
  { weight: 3, arbitrary: fc.tuple(edge, scheme, colon, addressRest, edge).map((parts) => parts.join('')) },
  fc.constantFrom('/bg.png', '#x', '?x', 'https://portal.example/n', '//portal.example', 'x.png', ''),
);

const styleProperty = fc.oneof(
  fc.constantFrom('color', 'font-size', 'font-weight', 'font-style', 'text-decoration', 'text-align').chain(anyCase),
  fc.constantFrom(
    'position', 'inset', 'top', 'z-index', 'width', 'height', 'display', 'background', 'background-image',
    'behavior', '-moz-binding', 'content', 'cursor', 'list-style-image', 'border-image', 'mask', 'filter',
    'transform', 'font-family', 'font', 'all', '--x', 'col\\6fr', 'co/**/lor', 'color ', ' color', '-webkit-text-fill-color',
  ),
);

const styleValue = fc.oneof(
  fc.constantFrom('red', '#f80', 'rgb(1, 2, 3)', 'hsl(1 2% 3%)', '18px', '2em', '700', 'italic', 'underline dotted red', 'center'),
  fc.constantFrom(
    'url(javascript:alert(1))', 'url(x.png)', 'url("x")', 'expression(alert(1))', 'fixed', '99999', '100vw', '200px',
    'r\\65 d', 'red/**/', '"red; position: fixed"', "'x'", 'var(--x)', 'calc(100vh)', 'image-set("x" 1x)',
    'red !important', 'rgb(url(x))', 'rgb(1,2,3', 'red}', 'red{', '</style>', 'attr(title)', 'env(x)', 'inherit',
  ),
);

const style = fc
  .array(fc.tuple(styleProperty, fc.constantFrom(':', ': ', ' :', ''), styleValue), { maxLength: 4 })
  .chain((declarations) =>
    fc.constantFrom(';', '; ', ';;', ' ; ').map((separator) => declarations.map((d) => d.join('')).join(separator)),
  );

const eventHandler = fc.tuple(
  anyCase('on'),
  fc.constantFrom('load', 'error', 'click', 'mouseover', 'focus', 'toggle', 'begin', 'end', 'animationstart', 'pointerenter', 'x'),
).map(([on, event]) => on + event);

const attributeName = fc.oneof(
  { weight: 6, arbitrary: fc.constantFrom(...ADDRESS_ATTRIBUTES).chain(anyCase) },
  { weight: 2, arbitrary: fc.constant('style') },
  { weight: 2, arbitrary: eventHandler },
  {
    weight: 2,
    arbitrary: fc.constantFrom(
      'id', 'name', 'class', 'target', 'rel', 'type', 'http-equiv', 'content', 'autoplay', 'autofocus', 'open',
      'is', 'xmlns', 'xmlns:xlink', 'attributeName', 'begin', 'popover', 'download', 'encoding', 'definitionURL',
      'srcset', 'title', 'alt', 'width',
    ),
  },
);

const attributeValue = (name: string) => {
  const lower = name.toLowerCase();
  if (lower === 'style') return style;
  if (ADDRESS_ATTRIBUTES.has(lower)) return address;
  if (/^on/i.test(lower)) return fc.constantFrom('alert(1)', 'window.__ran=1', '');
  return fc.oneof(
    fc.constantFrom('refresh', '0;url=javascript:alert(1)', 'image', 'text/html', 'href', '_top', 'x', '', 'http://www.w3.org/1999/xhtml'),
    address,
  );
};

/** An attribute with its value quoted in any way, or unterminated, or left out. */
const attribute = attributeName.chain((name) =>
  fc.tuple(attributeValue(name), fc.constantFrom('"', "'", 'bare', 'none', 'open')).map(([value, quote]) => {
    switch (quote) {
      case 'bare': return `${name}=${value.replace(/[\s>"'`=<]/g, '')}`;
      case 'none': return name;
      case 'open': return `${name}="${value}`;
      default: return `${name}=${quote}${value.split(quote).join('')}${quote}`;
    }
  }),
);

const tagName = fc.constantFrom(
  // formatting the news may use
  'b', 'i', 'u', 'p', 'br', 'div', 'span', 'a', 'img', 'font', 'table', 'tr', 'td', 'ul', 'li', 'details', 'summary', 'picture', 'area', 'map',
  // what loads or runs by itself
  'script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'video', 'audio', 'source', 'track', 'bgsound',
  'link', 'meta', 'base', 'form', 'input', 'button', 'isindex', 'portal', 'style',
  // where parsers change their mode
  'svg', 'math', 'mtext', 'mglyph', 'malignmark', 'annotation-xml', 'foreignObject', 'desc', 'title', 'noscript', 'noembed',
  'noframes', 'xmp', 'textarea', 'template', 'select', 'option', 'plaintext', 'listing', 'html', 'body', 'head',
  // SVG that addresses or animates
  'image', 'use', 'feImage', 'animate', 'set', 'animateMotion', 'handler', 'text', 'tref', 'mpath', 'textPath',
  // custom elements
  'x-card', 'annotation',
).chain(anyCase);

/** Loose pieces that open or close a parser mode. */
const brokenPiece = fc.constantFrom(
  '<', '</', '>', '/>', '"', "'", '=', '&', '&#', '&lt;', '&gt;', '&amp;lt;', '<!--', '-->', '--!>', '<!-->', '<!---->',
  '<![CDATA[', ']]>', '<!', '<?', '<?xml', '</title>', '</style>', '</textarea>', '</noscript>', '</script>', '</xmp>',
  '</noembed>', '</template>', '</svg>', '</math>', '</p', '</table>', '<table>', '<select>', '<svg>', '<math>', '<mglyph>',
  '<malignmark>', '<noscript>', '<plaintext>', '<img src=x onerror=alert(1)>', '<a href=javascript:alert(1)>x</a>',
  '<script>alert(1)</script>', '<iframe src=javascript:alert(1)>', '\u0000', '\ufffd',
);

const text = fc.constantFrom('Notícia', 'texto', ' ', '\n', 'a<b', '1 > 0', 'alert(1)', 'javascript:alert(1)', '&copy;', '&#x1F381;');

/** The shape of a closing tag: as it should be, left out, self-closing, or in other letters. */
const closing = fc.constantFrom('normal', 'normal', 'none', 'self', 'shouted');

const { node } = fc.letrec<{ node: string; element: string }>((tie) => ({
  node: fc.oneof(
    { depthSize: 'small', withCrossShrink: true },
    { weight: 3, arbitrary: text },
    { weight: 2, arbitrary: brokenPiece },
    { weight: 4, arbitrary: tie('element') },
  ),
  element: fc
    .tuple(tagName, fc.array(attribute, { maxLength: 4 }), fc.array(tie('node'), { maxLength: 4 }), closing, fc.constantFrom(' ', '\n', '/', '\t'))
    .map(([tag, attributes, children, close, space]) => {
      const open = `<${tag}${attributes.map((a) => space + a).join('')}`;
      switch (close) {
        case 'none': return `${open}>${children.join('')}`;
        case 'self': return `${open}/>${children.join('')}`;
        case 'shouted': return `${open}>${children.join('')}</${tag.toUpperCase()}>`;
        default: return `${open}>${children.join('')}</${tag}>`;
      }
    }),
}));

const newsMarkup = fc.array(node, { minLength: 1, maxLength: 6 }).map((parts) => parts.join(''));

// ---------------------------------------------------------------------------------------------

// Enough to find a fault of the kinds above in a few seconds; a longer hunt sets MARKUP_RUNS.
const RUNS = Number(process.env.MARKUP_RUNS ?? 500);

describe('whatever markup the portal sends', () => {
  it.each(Object.entries(problems))('%s', (_name, find) => {
    fc.assert(
      fc.property(newsMarkup, (markup) => {
        expect(find(parsed(markup)), `sanitised: ${safeMarkup(markup)}`).toEqual([]);
      }),
      { numRuns: RUNS },
    );
  }, Math.max(120_000, RUNS * 100));

  it('the grammar does make what the properties look for', () => {
    // Unsanitised, the same markup is full of what must not come out: the generator reaches it.
    const raw = (markup: string) => {
      const holder = document.createElement('div');
      holder.innerHTML = markup;
      return [...holder.querySelectorAll('*')];
    };
    const samples = fc.sample(newsMarkup, { numRuns: 400, seed: 31 });
    for (const [name, find] of Object.entries(problems)) {
      expect(samples.filter((m) => find(raw(m)).length > 0).length, name).toBeGreaterThan(20);
    }
  });
});
