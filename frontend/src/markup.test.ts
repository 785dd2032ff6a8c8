import { describe, expect, it } from 'vitest';
import { safeMarkup, textStyleOnly } from './markup';

// The markup as a fragment, to ask questions of its elements.
function parsed(markup: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = safeMarkup(markup);
  return holder;
}

describe('the style attribute keeps text formatting only', () => {
  it.each([
    ['a colour by name', 'color: red', 'color: red'],
    ['a colour by hex digits', 'color:#ff8800', 'color: #ff8800'],
    ['a colour function', 'color: rgb(255, 0, 0)', 'color: rgb(255, 0, 0)'],
    ['weight, style, decoration, alignment', 'font-weight:700;font-style:italic;text-decoration:underline dotted red;text-align:center',
      'font-weight: 700; font-style: italic; text-decoration: underline dotted red; text-align: center'],
    ['property names in capitals', 'COLOR: blue', 'color: blue'],
    ['a font size within bounds', 'font-size: 18px', 'font-size: 18px'],
    ['a font size by keyword', 'font-size: x-large', 'font-size: x-large'],
    ['a font size at its bound', 'font-size: 2em', 'font-size: 2em'],
    ['a font size past its bound', 'font-size: 200px', ''],
    ['a font size in viewport units', 'font-size: 50vw', ''],
    ['a font size by calculation', 'font-size: calc(100vh)', ''],
    ['position and layering', 'position: fixed; inset: 0; z-index: 99999', ''],
    ['size', 'width: 100vw; height: 100vh; min-height: 5000px', ''],
    ['margins and transforms', 'margin-top: -500px; transform: scale(50); translate: 10px', ''],
    ['display and visibility', 'display: block; visibility: hidden; opacity: 0', ''],
    ['a background picture', 'background: url(https://portal.example/x.png)', ''],
    ['a picture hidden in a colour', 'color: url(x)', ''],
    ['a colour through an escape', 'color: r\\65 d', ''],
    ['a comment in a value', 'color: red/**/', ''],
    ['a custom property', '--x: red; color: var(--x)', ''],
    ['an expression', 'color: expression(alert(1))', ''],
    ['a quote that would swallow the next semicolon', 'color: "red; position: fixed"', ''],
    ['the good kept beside the bad', 'position:absolute; color: red; top:0', 'color: red'],
    ['an empty value', 'color: ;', ''],
    ['a name an object inherits', 'constructor: red; __proto__: x', ''],
  ])('%s', (_name, style, kept) => {
    expect(textStyleOnly(style)).toBe(kept);
  });

  it('drops the attribute when nothing is left of it, and rewrites it when something is', () => {
    const markup = parsed('<span style="position:fixed;inset:0">a</span><span style="color:red;z-index:9">b</span>');
    const [first, second] = markup.querySelectorAll('span');
    expect(first.hasAttribute('style')).toBe(false);
    expect(second.getAttribute('style')).toBe('color: red');
  });
});

describe('news markup cannot leave its card', () => {
  it.each([
    ['a style element', '<style>button{visibility:hidden}</style><p>text</p>', 'style'],
    ['a style element in svg', '<svg><style>button{display:none}</style></svg>', 'style'],
    ['a form', '<form action="/"><button>go</button></form>', 'form'],
    // Found by the property tests: each loads or runs by itself.
    ['sound', '<audio></audio>', 'audio'],
    ['sound that plays at once', '<audio autoplay src="https://portal.example/a.mp3"></audio>', 'audio'],
    ['film with its sources', '<video poster="https://portal.example/p.png"><source src="https://portal.example/v.mp4"><track src="t.vtt"></video>', 'video, source, track'],
    ['an svg animation', '<b><svg><animateMotion></animateMotion></b>', 'animateMotion'],
    ['an svg transformation that runs by itself', '<svg><rect><animateTransform attributeName="transform" type="rotate" dur="1s" repeatCount="indefinite"/></rect></svg>', 'animateTransform'],
  ])('%s is dropped', (_name, markup, tag) => {
    expect(parsed(markup).querySelector(tag)).toBeNull();
  });

  it.each([
    ['class, which reaches the launcher\'s own utility classes', '<a href="x" class="fixed inset-0 z-50">x</a>', 'class'],
    ['download', '<a href="/file.zip" download="file.zip">x</a>', 'download'],
    ['popover, which opens in the top layer', '<div popover id="p">x</div>', 'popover'],
    ['popovertarget', '<button popovertarget="p">x</button>', 'popovertarget'],
  ])('the attribute %s is dropped', (_name, markup, attribute) => {
    expect(parsed(markup).querySelector(`[${attribute}]`)).toBeNull();
  });

  it('keeps the formatting elements', () => {
    const markup = parsed('<p><b>bold</b> <i>italic</i> <u>under</u><br><img src="https://portal.example/a.png" alt="a"></p>');
    expect(markup.querySelectorAll('b, i, u, br, img')).toHaveLength(5);
  });
});

describe('links open in a window of their own', () => {
  it.each([
    ['a plain link', '<a href="https://portal.example/news/1">x</a>'],
    ['a link to the launcher\'s own page', '<a href="/">x</a>'],
    ['a link that names a frame', '<a href="https://portal.example" target="_self">x</a>'],
    ['a link that names the top frame', '<a href="https://portal.example" target="_top">x</a>'],
    ['a link that asks for a new window', '<a href="https://portal.example" target="_blank" rel="opener">x</a>'],
    ['an svg link', '<svg><a href="https://portal.example"><text>x</text></a></svg>'],
  ])('%s', (_name, markup) => {
    const link = parsed(markup).querySelector('a');
    expect(link?.getAttribute('target')).toBe('_blank');
    expect(link?.getAttribute('rel')).toBe('noopener noreferrer');
  });

  it('a target on anything but a link is dropped', () => {
    expect(parsed('<span target="_top">x</span>').querySelector('[target]')).toBeNull();
  });
});
