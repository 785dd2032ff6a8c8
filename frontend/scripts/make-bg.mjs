#!/usr/bin/env node
// Paints the launcher's background: a pixel-art dungeon battle seen from an isometric angle.
// Knights, wizards casting fire and ice, archers and monks fight a golden and a red dragon among
// treasure chests, heaps of gold, torches and stone arches.
//
// The scene is drawn at 256x256 and enlarged four times without smoothing, so every scene pixel is a
// 4x4 block in the 1024x1024 picture. Everything random comes from one seeded generator: the same
// script always writes the same bytes.
//
//   node scripts/make-bg.mjs [output.png]     (default: public/bg.png)
import { writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './png.mjs';

const W = 256;
const H = 256;
const SCALE = 4;

// ---------------------------------------------------------------------------------------------
// Determinism helpers

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = mulberry32(0x0d05c0de);

/** A stable value in [0, 1) for integer coordinates, so textures do not depend on drawing order. */
function hash(x, y, salt = 0) {
  let h = Math.imul(x | 0, 374761393) + Math.imul(y | 0, 668265263) + Math.imul(salt | 0, 2246822519);
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
}

const BAYER4 = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5].map((v) => (v + 0.5) / 16);
const bayer = (x, y) => BAYER4[(y & 3) * 4 + (x & 3)];

const hex = (s) => [parseInt(s.slice(1, 3), 16), parseInt(s.slice(3, 5), 16), parseInt(s.slice(5, 7), 16)];
const mix = (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
const scaleColour = (c, f) => [c[0] * f, c[1] * f, c[2] * f];
const clamp01 = (v) => Math.max(0, Math.min(1, v));

// ---------------------------------------------------------------------------------------------
// The canvas: lit pixels, pixels that shine by themselves, and additive glow.

const base = new Float32Array(W * H * 3); // colours that the lighting pass darkens or brightens
const unlit = new Array(W * H).fill(null); // flames, spells, eyes: drawn after lighting as they are
const glow = new Float32Array(W * H * 3); // light haze added on top at the end
const lights = [];

function putBase(x, y, c) {
  x |= 0;
  y |= 0;
  if (x < 0 || y < 0 || x >= W || y >= H) return;
  const i = (y * W + x) * 3;
  base[i] = c[0];
  base[i + 1] = c[1];
  base[i + 2] = c[2];
  unlit[y * W + x] = null;
}

function putUnlit(x, y, c) {
  x |= 0;
  y |= 0;
  if (x < 0 || y < 0 || x >= W || y >= H) return;
  unlit[y * W + x] = c;
}

function addGlow(cx, cy, radius, colour, strength) {
  for (let y = Math.floor(cy - radius); y <= cy + radius; y++) {
    for (let x = Math.floor(cx - radius); x <= cx + radius; x++) {
      if (x < 0 || y < 0 || x >= W || y >= H) continue;
      const d = Math.hypot(x - cx, (y - cy) * 1.15) / radius;
      if (d >= 1) continue;
      const f = (1 - d) ** 2 * strength;
      const i = (y * W + x) * 3;
      glow[i] += colour[0] * f;
      glow[i + 1] += colour[1] * f;
      glow[i + 2] += colour[2] * f;
    }
  }
}

function addLight(x, y, colour, radius, intensity) {
  lights.push({ x, y, colour: colour.map((v) => v / 255), radius, intensity });
}

// ---------------------------------------------------------------------------------------------
// Sprites: small RGBA layers that are outlined and placed on the canvas.

class Sprite {
  constructor(w, h) {
    this.w = w;
    this.h = h;
    this.px = new Array(w * h).fill(null); // { c: [r,g,b], emit: bool }
  }
  set(x, y, c, emit = false) {
    x = Math.round(x);
    y = Math.round(y);
    if (x < 0 || y < 0 || x >= this.w || y >= this.h) return;
    this.px[y * this.w + x] = { c, emit };
  }
  get(x, y) {
    if (x < 0 || y < 0 || x >= this.w || y >= this.h) return null;
    return this.px[y * this.w + x];
  }
}

const OUTLINE = hex('#140c14');

/** Places a sprite with its top-left at (ox, oy); empty pixels that touch it get a dark outline. */
function blit(sprite, ox, oy, { flip = false, outline = true } = {}) {
  const at = (x, y) => sprite.get(flip ? sprite.w - 1 - x : x, y);
  for (let y = -1; y <= sprite.h; y++) {
    for (let x = -1; x <= sprite.w; x++) {
      const p = at(x, y);
      if (p) {
        if (p.emit) putUnlit(ox + x, oy + y, p.c);
        else putBase(ox + x, oy + y, p.c);
      } else if (outline) {
        const n = [at(x - 1, y), at(x + 1, y), at(x, y - 1), at(x, y + 1)];
        if (n.some((q) => q && !q.emit)) putBase(ox + x, oy + y, OUTLINE);
      }
    }
  }
}

function spriteFromArt(rows, palette) {
  const s = new Sprite(Math.max(...rows.map((r) => r.length)), rows.length);
  rows.forEach((row, y) =>
    [...row].forEach((ch, x) => {
      if (ch === '.' || ch === ' ') return;
      const entry = palette[ch];
      if (!entry) throw new Error(`no colour for "${ch}"`);
      s.set(x, y, entry.c, entry.emit);
    }),
  );
  return s;
}

function line(sprite, x0, y0, x1, y1, c, emit = false) {
  const n = Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0), 1);
  for (let i = 0; i <= n; i++) sprite.set(x0 + ((x1 - x0) * i) / n, y0 + ((y1 - y0) * i) / n, c, emit);
}

// ---------------------------------------------------------------------------------------------
// The room: an isometric floor between two walls meeting in the back corner.

const CX = 128; // the back corner's x
const CY = 62; // the floor's y at the back corner
const WALL_H = 118;

const STONE = hex('#5e5a6c');
const MORTAR = hex('#27232f');
const FLOOR = hex('#4d4a58');

function wallPixel(a, h, side, x, y) {
  // a: distance along the wall from the corner, h: height above the floor line.
  const row = Math.floor(h / 7);
  const offset = row % 2 ? 8 : 0;
  const brick = Math.floor((a + offset) / 16);
  const inRowY = h - row * 7;
  const inBrickX = (a + offset) % 16;
  if (inRowY < 1 || inBrickX < 1) return MORTAR;
  const v = hash(brick, row, side) * 0.28 - 0.14;
  let c = scaleColour(STONE, 1 + v);
  if (hash(brick, row, side + 7) < 0.12) c = mix(c, hex('#4c5a44'), 0.35); // damp, mossy stones
  if (inRowY === 6) c = scaleColour(c, 1.12); // top edge catches the light
  if (inRowY === 1) c = scaleColour(c, 0.82);
  const grain = hash(x, y, 3) < 0.1 ? 0.9 : 1;
  return scaleColour(c, (side === 0 ? 0.78 : 0.95) * grain);
}

const ARCHES = [
  // side 0: left wall, side 1: right wall; a: centre along the wall
  { side: 0, a: 44, half: 13, spring: 30 },
  { side: 0, a: 118, half: 13, spring: 30 },
  { side: 1, a: 44, half: 13, spring: 30 },
  { side: 1, a: 118, half: 13, spring: 30 },
];

function archAt(side, a, h) {
  for (const arch of ARCHES) {
    if (arch.side !== side) continue;
    const da = a - arch.a;
    const inner = Math.abs(da) < arch.half && (h < arch.spring || Math.hypot(da, h - arch.spring) < arch.half);
    if (inner) return { arch, part: 'inside', da, h };
    const outerHalf = arch.half + 4;
    const frame =
      Math.abs(da) < outerHalf && (h < arch.spring || Math.hypot(da, h - arch.spring) < outerHalf);
    if (frame) return { arch, part: 'frame', da, h };
  }
  return null;
}

function drawRoom() {
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const side = x < CX ? 0 : 1;
      const a = Math.abs(x - CX); // screen distance from the corner
      const floorY = CY + a / 2;
      if (y < floorY) {
        const h = floorY - y;
        if (h > WALL_H) {
          // the vault above the walls: near black with a few hanging shadows
          putBase(x, y, mix(hex('#0b0910'), hex('#17131e'), hash(x >> 2, y >> 3, 9) * 0.6));
          continue;
        }
        const along = a * 1.118; // length along the wall for a screen step of 1 (2:1 iso slope)
        const arch = archAt(side, along, h);
        if (arch?.part === 'inside') {
          // the dark passage behind the arch, its far side faintly lit
          const depth = clamp01(arch.h / 50);
          let c = mix(hex('#1d1626'), hex('#07050b'), depth);
          if ((side === 0 ? arch.da > arch.arch.half - 3 : arch.da < -arch.arch.half + 3) && arch.h < arch.arch.spring + 4)
            c = scaleColour(STONE, 0.45); // the wall's thickness
          if (arch.h < 3) c = mix(c, hex('#2c2535'), 0.6); // threshold
          putBase(x, y, c);
        } else if (arch?.part === 'frame') {
          const ang = Math.atan2(arch.h - arch.arch.spring, arch.da);
          const block = arch.h < arch.arch.spring ? Math.floor(arch.h / 8) : 20 + Math.floor(ang * 4);
          const v = hash(block, arch.arch.a, side + 11) * 0.16;
          putBase(x, y, scaleColour(hex('#7a7488'), (side === 0 ? 0.8 : 0.97) + v));
        } else {
          putBase(x, y, wallPixel(along, h, side, x, y));
        }
        if (h < 2) putBase(x, y, scaleColour(MORTAR, 0.8));
      } else {
        putBase(x, y, floorPixel(x, y));
      }
    }
  }
  // the corner seam
  for (let y = CY - WALL_H; y < CY; y++) putBase(CX, y, scaleColour(MORTAR, 0.9));
}

function floorPixel(x, y) {
  // back to tile coordinates: x = CX + (i - j) * 8, y = CY + (i + j) * 4
  const p = (x - CX) / 8;
  const q = (y - CY) / 4;
  const i = (p + q) / 2;
  const j = (q - p) / 2;
  const ti = Math.floor(i);
  const tj = Math.floor(j);
  const fi = i - ti;
  const fj = j - tj;
  if (fi < 0.07 || fj < 0.07) return MORTAR;
  let c = scaleColour(FLOOR, 0.88 + hash(ti, tj, 1) * 0.24);
  if (hash(ti, tj, 2) < 0.12) c = mix(c, hex('#3e4a3a'), 0.35);
  if (fi > 0.9 || fj > 0.9) c = scaleColour(c, 1.12); // bevelled far edges
  // a few cracked tiles
  if (hash(ti, tj, 4) < 0.16 && Math.abs(fi - fj * 0.6 - 0.2) < 0.05) return scaleColour(MORTAR, 1.1);
  if (hash(x, y, 5) < 0.06) c = scaleColour(c, 0.88);
  return c;
}

function wallPoint(side, along, h) {
  const a = along / 1.118;
  return { x: side === 0 ? CX - a : CX + a, y: CY + a / 2 - h };
}

function drawTorch(side, along) {
  const { x, y } = wallPoint(side, along, 46);
  const s = new Sprite(5, 12);
  const iron = hex('#2d2a31');
  const wood = hex('#6b4423');
  for (let k = 5; k < 12; k++) s.set(2, k, k < 8 ? wood : iron);
  s.set(1, 5, iron);
  s.set(3, 5, iron);
  s.set(1, 9, iron);
  s.set(3, 9, iron);
  const flame = ['..y..', '.yoy.', '.ywy.', 'yowoy', '.ooo.'];
  const fp = { y: hex('#ffd35a'), o: hex('#ff7a22'), w: hex('#fff6d0') };
  flame.forEach((r, fy) => [...r].forEach((ch, fx) => ch !== '.' && s.set(fx, fy, fp[ch], true)));
  blit(s, Math.round(x) - 2, Math.round(y) - 6);
  addGlow(x, y - 3, 20, [255, 150, 60], 0.55);
  addLight(x, y, [255, 170, 90], 95, 1.15);
}

function drawBanner(side, along, colour, emblem) {
  const { x, y } = wallPoint(side, along, 92);
  const s = new Sprite(11, 30);
  const dark = scaleColour(colour, 0.6);
  for (let by = 0; by < 30; by++) {
    for (let bx = 0; bx < 11; bx++) {
      const tail = by > 24 && Math.abs(bx - 5) < by - 24; // a swallow-tail end
      if (tail) continue;
      // the cloth hangs along the wall, so it shears with the wall's slope
      s.set(bx, by, bx === 0 || bx === 10 ? dark : by % 9 === 0 ? scaleColour(colour, 0.85) : colour);
    }
  }
  const gold = hex('#e8b838');
  for (let k = 0; k < 11; k++) s.set(k, 0, hex('#3a2a18'));
  emblem.forEach((r, ey) => [...r].forEach((ch, ex) => ch === 'x' && s.set(3 + ex, 8 + ey, gold)));
  const shear = side === 0 ? 0.5 : -0.5;
  const sheared = new Sprite(11, 36);
  for (let by = 0; by < 30; by++)
    for (let bx = 0; bx < 11; bx++) {
      const p = s.get(bx, by);
      if (p) sheared.set(bx, by + 3 + Math.round(bx * shear) + (shear < 0 ? 5 : 0), p.c);
    }
  blit(sheared, Math.round(x) - 5, Math.round(y) - 3);
}

// ---------------------------------------------------------------------------------------------
// Treasure

const GOLD_RAMP = ['#5a3a0c', '#8e5e12', '#c88e1c', '#f0c23a', '#fff0a0'].map(hex);

function drawGoldHeap(cx, cy, rx, ry) {
  const s = new Sprite(rx * 2 + 3, ry + 4);
  for (let y = 0; y <= ry; y++) {
    for (let x = -rx; x <= rx; x++) {
      // a lumpy mound
      const edge = ry * Math.sqrt(Math.max(0, 1 - (x / rx) ** 2)) * (0.85 + 0.15 * Math.sin(x * 1.7));
      const fromTop = ry - y;
      if (fromTop > edge) continue;
      const slope = (-x / rx) * 0.6 + (1 - fromTop / Math.max(edge, 1)) * 0.2;
      let idx = 2 + Math.round(slope * 2 + (hash(cx + x, y, 21) - 0.5) * 1.2);
      if ((x + y * 2) % 5 === 0) idx -= 1; // coin edges
      s.set(x + rx + 1, y + 3, GOLD_RAMP[Math.max(0, Math.min(4, idx))]);
    }
  }
  // loose coins, gems and glints
  const gems = ['#e83a4a', '#3a8ef0', '#3ad07a', '#c85af0'].map(hex);
  for (let k = 0; k < (rx * ry) / 12; k++) {
    const gx = Math.floor(rand() * rx * 2) + 1;
    const gy = Math.floor(rand() * ry) + 3;
    if (!s.get(gx, gy)) continue;
    if (rand() < 0.25) s.set(gx, gy, gems[Math.floor(rand() * gems.length)]);
    else s.set(gx, gy, GOLD_RAMP[4], rand() < 0.5);
  }
  blit(s, cx - rx - 1, cy - ry - 3);
  addLight(cx, cy - ry / 2, [255, 200, 90], rx * 2.2, 0.35);
}

function drawChest(cx, cy, open) {
  // an isometric box: top, left face, right face; wood with gold bands and a lock
  const s = new Sprite(26, 26);
  const woodL = hex('#7a4a22');
  const woodR = hex('#5c3519');
  const woodT = hex('#97602e');
  const band = hex('#d8a530');
  const bandDark = hex('#9a6e1e');
  const ox = 13;
  const oy = 10; // front-bottom corner is at (ox, oy + 12)
  const hgt = 9;
  for (let x = -11; x <= 11; x++) {
    const yBottom = oy + 12 - Math.abs(x) / 2; // bottom edge of the front faces
    for (let y = yBottom - hgt; y <= yBottom; y++) {
      const left = x < 0;
      let c = left ? woodL : woodR;
      if (Math.abs(x) === 11 || x === 0 || x === -6 || x === 6) c = left ? band : bandDark;
      if (y === yBottom || y === Math.round(yBottom - hgt)) c = left ? band : bandDark;
      if ((y - Math.round(yBottom - hgt)) % 3 === 0 && c !== band && c !== bandDark) c = scaleColour(c, 0.85);
      s.set(ox + x, y, c);
    }
  }
  // lock on the front-left face
  for (let y = 0; y < 3; y++) for (let x = -4; x <= -3; x++) s.set(ox + x, oy + 5 + y + 2, hex('#f4d060'));
  if (!open) {
    // a domed lid over the top diamond
    for (let x = -11; x <= 11; x++) {
      const top = oy + 12 - hgt - Math.abs(x) / 2;
      const back = oy + 12 - hgt - 11 + Math.abs(x) / 2 - 1;
      for (let y = back - 3; y <= top; y++) {
        const c = Math.abs(x) === 11 || x === 0 ? band : y < back ? scaleColour(woodT, 1.1) : woodT;
        s.set(ox + x, y, c);
      }
    }
  } else {
    // gold heaped in the open box and the lid standing up behind
    for (let x = -11; x <= 11; x++) {
      const top = oy + 12 - hgt - Math.abs(x) / 2;
      const back = oy + 12 - hgt - 11 + Math.abs(x) / 2;
      for (let y = back - 12; y < back; y++) s.set(ox + x, y, Math.abs(x) === 11 || y === back - 12 ? band : woodR);
      for (let y = back; y <= top; y++) {
        const idx = 2 + Math.round((hash(x, y, 31) - 0.3) * 2.5);
        s.set(ox + x, y - 2, GOLD_RAMP[Math.max(0, Math.min(4, idx))], idx >= 4);
      }
    }
    addGlow(cx, cy - 14, 14, [255, 200, 80], 0.35);
    addLight(cx, cy - 12, [255, 210, 110], 40, 0.45);
  }
  blit(s, cx - ox, cy - (oy + 12));
}

// ---------------------------------------------------------------------------------------------
// Heroes

const SKIN = { k: { c: hex('#e6b088') }, K: { c: hex('#b27a55') } };
const BASE_PAL = {
  ...SKIN,
  e: { c: hex('#1a1218') },
  w: { c: hex('#eef3f8') },
  s: { c: hex('#b9c4d2') },
  S: { c: hex('#7d889b') },
  d: { c: hex('#4a5164') },
  g: { c: hex('#f1c23e') },
  G: { c: hex('#a87a1c') },
  b: { c: hex('#8a5a30') },
  B: { c: hex('#56361c') },
  W: { c: hex('#e8e4dc') },
  y: { c: hex('#9b6a3a') },
};

const KNIGHT = [
  '..........w...',
  '.........ws...',
  '....rr...ws...',
  '...rRr...ws...',
  '...sws...ws...',
  '..swsss..ws...',
  '..sseeS..ws...',
  '..ssssS.GgG...',
  '...SdS...kk...',
  '.uUwsSSSSSk...',
  'uuuUssSSs.....',
  'ugguSrrSs.....',
  'ugguSrrSs.....',
  'uuuUSRRSd.....',
  '.uUsSRRSs.....',
  '...sS..Ss.....',
  '...sS..Sd.....',
  '...Sd..Sd.....',
  '..ddd..ddd....',
];

const WIZARD = [
  '.....p..........',
  '.....Pp.........',
  '....PPp.........',
  '....PPpp........',
  '...PPPppp.......',
  '..PPPPPpppp.....',
  '....KkkK........',
  '....Kkek........',
  '....WWWW........',
  '...pWWWWpppkk...',
  '..pPpWWppppkk...',
  '..pPppWppp......',
  '..pPpppgpp......',
  '..pPpppgpp......',
  '.pPPpppppp......',
  '.pPPppppppp.....',
  'pPPPpppppppp....',
  'PPPPPPPPPPPP....',
];

const ARCHER = [
  '....NNN.......',
  '...NnnnN......',
  '..NnKkkN......',
  '..NnKkek......',
  '..NNkkkN......',
  '..bNNnNN......',
  '.bbnnnnnkkkk..',
  '.bbnnnnnN.....',
  '.bbnBnnnN.....',
  '..bnnnnnN.....',
  '...nnnnnN.....',
  '...BBgBB......',
  '...nnNnN......',
  '...nN.nN......',
  '...bB.bB......',
  '...bB.bB......',
  '..BBB.BBB.....',
];

const MONK = [
  '....kkk.........',
  '...kkkkK........',
  '...kkkeK........',
  '....kkK.........',
  '..ooOOoo........',
  '.kooOoooOkk.....',
  'kk.ooOooOkk.....',
  '...ooOooO.......',
  '...OBBBBO.......',
  '...oooooo.......',
  '..ooooOooo......',
  '..ooo..ooo......',
  '.ooo....ooo.....',
  '.kk......kk.....',
  'bbb......bbb....',
];

function hero(art, extra) {
  return spriteFromArt(art, { ...BASE_PAL, ...extra });
}

function drawKnight(fx, fy, flip, shield) {
  const s = hero(KNIGHT, {
    r: { c: hex('#d23a32') },
    R: { c: hex('#8a1e26') },
    u: { c: hex(shield[0]) },
    U: { c: hex(shield[1]) },
  });
  blit(s, fx - 7, fy - s.h, { flip });
}

function drawWizard(fx, fy, flip, robe, orb) {
  const s = hero(WIZARD, { p: { c: hex(robe[0]) }, P: { c: hex(robe[1]) } });
  const staff = new Sprite(s.w, s.h + 4);
  for (let y = 0; y < s.h; y++) for (let x = 0; x < s.w; x++) if (s.get(x, y)) staff.set(x, y + 4, s.get(x, y).c);
  for (let y = 2; y < staff.h; y++) staff.set(1, y, y % 4 === 0 ? hex('#6b4423') : BASE_PAL.y.c);
  staff.set(1, 0, hex(orb), true);
  staff.set(0, 1, hex(orb), true);
  staff.set(2, 1, hex(orb), true);
  staff.set(1, 1, hex('#ffffff'), true);
  staff.set(1, 2, hex(orb), true);
  blit(staff, fx - 6, fy - staff.h, { flip });
  const orbX = flip ? fx - 6 + staff.w - 2 : fx - 5;
  addGlow(orbX, fy - staff.h + 1, 8, hex(orb), 0.6);
  // the casting hand
  const handX = flip ? fx - 6 + (staff.w - 1 - 12) : fx - 6 + 12;
  return { x: handX, y: fy - staff.h + 13 };
}

function drawArcher(fx, fy, flip, hood) {
  const s = hero(ARCHER, { n: { c: hex(hood[0]) }, N: { c: hex(hood[1]) } });
  const out = new Sprite(s.w + 3, s.h);
  for (let y = 0; y < s.h; y++) for (let x = 0; x < s.w; x++) if (s.get(x, y)) out.set(x, y, s.get(x, y).c);
  // the bow: a curve in front of the drawing hand, its string pulled back
  const wood = hex('#8a5a2a');
  for (let y = 1; y <= 12; y++) {
    const bend = Math.round(2.2 * Math.sin(((y - 1) / 11) * Math.PI));
    out.set(12 + bend, y, wood);
  }
  for (let y = 1; y <= 12; y++) out.set(y < 6 ? 12 - Math.round((y - 1) * 0.5) : 12 - Math.round((12 - y) * 0.5), y, hex('#d8d0c0'));
  // quiver on the back
  for (let y = 4; y < 10; y++) out.set(0, y, hex('#6a3a1c'));
  out.set(0, 3, hex('#e0e0e0'));
  out.set(1, 3, hex('#e04040'));
  blit(out, fx - 6, fy - out.h, { flip });
  return { x: flip ? fx - 6 + 1 : fx - 6 + out.w - 2, y: fy - out.h + 6 };
}

function drawMonk(fx, fy, flip) {
  const s = hero(MONK, { o: { c: hex('#e8862a') }, O: { c: hex('#a85418') } });
  const out = new Sprite(s.w + 2, s.h + 6);
  for (let y = 0; y < s.h; y++) for (let x = 0; x < s.w; x++) if (s.get(x, y)) out.set(x + 1, y + 2, s.get(x, y).c);
  // a staff held across the body
  line(out, 0, 15, 16, 4, hex('#7a4f28'));
  line(out, 1, 15, 17, 4, hex('#a06a36'));
  blit(out, fx - 7, fy - out.h + 4, { flip });
}

// ---------------------------------------------------------------------------------------------
// Dragons, built from shaded round shapes so that they read as solid at this size

const LIGHT_DIR = (() => {
  const v = [-0.55, -0.65, 0.55];
  const n = Math.hypot(...v);
  return v.map((c) => c / n);
})();

function shadeIndex(nx, ny, nz, steps, x, y) {
  const lit = clamp01(nx * LIGHT_DIR[0] + ny * LIGHT_DIR[1] + nz * LIGHT_DIR[2]) * 0.85 + 0.15;
  return Math.max(0, Math.min(steps - 1, Math.floor(lit * steps + (bayer(x, y) - 0.5) * 0.9)));
}

/** A shaded ellipse; `belly` picks a lighter ramp for its lower part. */
function blob(s, cx, cy, rx, ry, ramp, { belly = null, bellyFrom = 0.35, scales = true } = {}) {
  for (let y = Math.floor(cy - ry); y <= cy + ry; y++) {
    for (let x = Math.floor(cx - rx); x <= cx + rx; x++) {
      const dx = (x + 0.5 - cx) / rx;
      const dy = (y + 0.5 - cy) / ry;
      const d2 = dx * dx + dy * dy;
      if (d2 > 1) continue;
      const nz = Math.sqrt(1 - d2);
      const useBelly = belly && dy > bellyFrom;
      const r = useBelly ? belly : ramp;
      let idx = shadeIndex(dx, dy, nz, r.length, x, y);
      if (useBelly && (y - Math.floor(cy)) % 3 === 0) idx = Math.max(0, idx - 1); // belly plates
      if (!useBelly && scales && (x * 2 + y * 3) % 7 === 0 && idx > 0) idx -= 1; // scale pattern
      s.set(x, y, r[idx]);
    }
  }
}

function bezier(p0, p1, p2, t) {
  const u = 1 - t;
  return [u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0], u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1]];
}

function tube(s, p0, p1, p2, r0, r1, ramp, opts = {}) {
  const n = 28;
  for (let k = 0; k <= n; k++) {
    const t = k / n;
    const [x, y] = bezier(p0, p1, p2, t);
    const r = r0 + (r1 - r0) * t;
    blob(s, x, y, r, r, ramp, opts);
  }
}

function fillPolygon(s, pts, colourAt) {
  const ys = pts.map((p) => p[1]);
  for (let y = Math.floor(Math.min(...ys)); y <= Math.ceil(Math.max(...ys)); y++) {
    const xs = [];
    for (let i = 0; i < pts.length; i++) {
      const [x0, y0] = pts[i];
      const [x1, y1] = pts[(i + 1) % pts.length];
      if (y0 === y1) continue;
      if ((y + 0.5 >= Math.min(y0, y1)) && (y + 0.5 < Math.max(y0, y1))) xs.push(x0 + ((y + 0.5 - y0) * (x1 - x0)) / (y1 - y0));
    }
    xs.sort((a, b) => a - b);
    for (let i = 0; i + 1 < xs.length; i += 2)
      for (let x = Math.ceil(xs[i] - 0.5); x <= Math.floor(xs[i + 1] - 0.5); x++) s.set(x, y, colourAt(x, y));
  }
}

/** A bat wing from the shoulder: finger bones out to the tips, membrane scalloped between them. */
function wing(s, shoulder, tips, membrane, bone) {
  for (let i = 0; i + 1 < tips.length; i++) {
    const a = tips[i];
    const b = tips[i + 1];
    // the membrane's edge sags toward the shoulder between two tips
    const mid = [(a[0] + b[0]) / 2 * 0.8 + shoulder[0] * 0.2, (a[1] + b[1]) / 2 * 0.8 + shoulder[1] * 0.2];
    const pts = [shoulder, a];
    for (let k = 1; k < 6; k++) pts.push(bezier(a, mid, b, k / 6));
    pts.push(b);
    fillPolygon(s, pts, (x, y) => {
      const d = Math.hypot(x - shoulder[0], y - shoulder[1]);
      const idx = Math.max(0, Math.min(membrane.length - 1, Math.floor((1 - d / 60) * membrane.length + bayer(x, y) - 0.5)));
      return membrane[idx];
    });
  }
  for (const tip of tips) {
    line(s, shoulder[0], shoulder[1], tip[0], tip[1], bone[1]);
    line(s, shoulder[0], shoulder[1] - 1, tip[0], tip[1] - 1, bone[0]);
    s.set(tip[0], tip[1], hex('#efe6d2'));
  }
}

function spikes(s, pts, colour) {
  for (const [x, y, len] of pts) {
    for (let k = 0; k < len; k++) {
      s.set(x, y - k, colour);
      if (k < len - 2) s.set(x + 1, y - k, scaleColour(colour, 0.8));
    }
  }
}

function claw(s, x, y, dir) {
  const ivory = hex('#ece2c8');
  s.set(x, y, ivory);
  s.set(x + dir, y, ivory);
  s.set(x + 2 * dir, y + 1, ivory);
  s.set(x - dir, y + 1, ivory);
}

/**
 * Draws a dragon facing left (its head toward the left of its own box) and returns where its mouth
 * is, in canvas coordinates. `flip` turns it to face right.
 */
function drawDragon({ ox, oy, flip, body, belly, membrane, bone, horn, eye }) {
  const s = new Sprite(120, 100);
  const far = body.map((c) => scaleColour(c, 0.62));
  const farMembrane = membrane.map((c) => scaleColour(c, 0.6));

  // far wing, raised behind the body
  wing(s, [70, 44], [[96, 2], [112, 16], [118, 36], [108, 52]], farMembrane, [scaleColour(bone[0], 0.7), scaleColour(bone[1], 0.7)]);
  // tail sweeping back and round to the front
  tube(s, [84, 64], [116, 78], [100, 94], 9, 2, body, { belly, bellyFrom: 0.4 });
  fillPolygon(s, [[98, 92], [92, 99], [104, 98]], () => horn);
  // far legs
  blob(s, 84, 74, 6, 9, far);
  blob(s, 52, 76, 5, 8, far);
  // the body
  blob(s, 70, 64, 22, 15, body, { belly, bellyFrom: 0.3 });
  // near legs with claws
  blob(s, 82, 78, 8, 10, body, { belly });
  blob(s, 78, 88, 7, 4, body);
  claw(s, 72, 91, -1);
  claw(s, 76, 92, -1);
  blob(s, 54, 78, 7, 9, body, { belly });
  blob(s, 50, 87, 6, 4, body);
  claw(s, 45, 90, -1);
  claw(s, 49, 91, -1);
  // the neck, rising forward and curving down to the head
  tube(s, [56, 58], [34, 24], [24, 36], 10, 6, body, { belly, bellyFrom: 0.45 });
  // head: skull, snout and an open lower jaw
  blob(s, 24, 34, 9, 7, body, { scales: false });
  blob(s, 13, 38, 9, 4.5, body, { scales: false });
  const mouth = hex('#3a0a10');
  fillPolygon(s, [[21, 41], [4, 44], [6, 47], [20, 44]], () => mouth);
  blob(s, 13, 49, 8, 3, body, { belly, bellyFrom: 0.0, scales: false });
  // teeth
  for (let x = 6; x < 20; x += 3) {
    s.set(x, 42, hex('#f4eedc'));
    s.set(x + 1, 47, hex('#f4eedc'));
  }
  s.set(5, 36, hex('#1a0e10')); // nostril
  // horns sweeping back
  line(s, 26, 28, 40, 20, horn);
  line(s, 27, 29, 41, 21, scaleColour(horn, 0.75));
  line(s, 41, 21, 44, 22, horn);
  line(s, 22, 28, 30, 18, horn);
  line(s, 23, 29, 31, 19, scaleColour(horn, 0.75));
  // back spikes along the neck and the spine
  spikes(s, [[36, 17, 4], [42, 22, 4], [48, 32, 5], [56, 46, 5], [64, 49, 5], [72, 49, 5], [80, 51, 4], [88, 56, 4], [96, 62, 3]], horn);
  // eye
  s.set(20, 32, eye, true);
  s.set(21, 32, eye, true);
  s.set(20, 31, hex('#fff8d0'), true);
  // near wing, half spread above the back
  wing(s, [64, 52], [[40, 6], [58, 0], [80, 8], [92, 26]], membrane, bone);
  blit(s, ox, oy, { flip });
  const mx = flip ? ox + (s.w - 1 - 6) : ox + 6;
  return { mouth: [mx, oy + 45], eye: [flip ? ox + s.w - 21 : ox + 20, oy + 32], box: [ox, oy, s.w, s.h] };
}

// ---------------------------------------------------------------------------------------------
// Spells and missiles: these shine by themselves.

const FIRE = ['#fffbe0', '#ffe27a', '#ffb23a', '#ff6a1e', '#d8321a', '#7a1a18'].map(hex);
// the golden dragon's breath burns white-hot and gold rather than red
const SUNFIRE = ['#ffffff', '#fffbd8', '#fff0a0', '#ffd860', '#f0b030', '#a86a18'].map(hex);
const ICE = ['#ffffff', '#d8fbff', '#8fe8ff', '#4fb8f0', '#2a70c8'].map(hex);

function dot(x, y, r, colour) {
  for (let yy = Math.floor(y - r); yy <= y + r; yy++)
    for (let xx = Math.floor(x - r); xx <= x + r; xx++) if (Math.hypot(xx + 0.5 - x, yy + 0.5 - y) <= r) putUnlit(xx, yy, colour);
}

function breath(from, to, width, palette = FIRE, light = [255, 130, 50]) {
  const [x0, y0] = from;
  const [x1, y1] = to;
  const len = Math.hypot(x1 - x0, y1 - y0);
  const ux = (x1 - x0) / len;
  const uy = (y1 - y0) / len;
  const n = 420;
  // outer, cooler flames first, then the hot core over them
  for (let pass = 0; pass < 2; pass++) {
    for (let k = 0; k < n; k++) {
      const t = rand() ** 0.8;
      const spread = width * t * (pass ? 0.45 : 1);
      const off = (rand() - 0.5) * 2 * spread;
      const x = x0 + ux * len * t - uy * off;
      const y = y0 + uy * len * t + ux * off;
      const heat = pass ? t * 0.6 : 0.35 + t * 0.65;
      const idx = Math.min(palette.length - 1, Math.floor(heat * palette.length + rand() * 0.8));
      dot(x, y, 0.6 + t * 2.2 * (pass ? 0.6 : 1) * rand(), palette[idx]);
    }
  }
  for (let k = 0; k <= 6; k++) {
    const t = k / 6;
    addGlow(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, 10 + t * 16, light, 0.5);
    addLight(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, light, 50, 0.35);
  }
  // embers flying off the edges
  for (let k = 0; k < 40; k++) {
    const t = rand();
    const off = (rand() - 0.5) * width * 3;
    putUnlit(x0 + ux * len * t - uy * off, y0 + uy * len * t + ux * off, palette[1 + Math.floor(rand() * 3)]);
  }
}

function fireball(from, to) {
  const [x0, y0] = from;
  const [x1, y1] = to;
  // the trail, thinning and cooling behind the ball
  for (let k = 0; k < 120; k++) {
    const t = rand();
    const jitter = (1 - t) * 3;
    const x = x0 + (x1 - x0) * t + (rand() - 0.5) * jitter;
    const y = y0 + (y1 - y0) * t + (rand() - 0.5) * jitter;
    dot(x, y, 0.5 + t * 1.3, FIRE[Math.min(5, Math.floor((1 - t) * 4 + rand() * 1.5))]);
  }
  dot(x1, y1, 5, FIRE[3]);
  dot(x1, y1, 3.8, FIRE[2]);
  dot(x1 - 0.5, y1 - 0.5, 2.5, FIRE[1]);
  dot(x1 - 1, y1 - 1, 1.2, FIRE[0]);
  addGlow(x1, y1, 20, [255, 140, 50], 0.8);
  addLight(x1, y1, [255, 150, 60], 60, 0.9);
}

function iceBolt(from, to) {
  const [x0, y0] = from;
  const [x1, y1] = to;
  const len = Math.hypot(x1 - x0, y1 - y0);
  const ux = (x1 - x0) / len;
  const uy = (y1 - y0) / len;
  // a ribbon of frost with shards along it
  for (let k = 0; k < 160; k++) {
    const t = rand();
    const wave = Math.sin(t * 14) * 2;
    const x = x0 + ux * len * t - uy * wave;
    const y = y0 + uy * len * t + ux * wave;
    putUnlit(x, y, ICE[1 + Math.floor(rand() * 3)]);
  }
  const shard = (sx, sy, size) => {
    for (let k = -size; k <= size; k++) {
      const w = size - Math.abs(k);
      for (let j = -Math.floor(w / 2); j <= Math.floor(w / 2); j++) {
        putUnlit(sx + ux * k - uy * j, sy + uy * k + ux * j, Math.abs(j) === Math.floor(w / 2) ? ICE[3] : ICE[k < 0 ? 1 : 0]);
      }
    }
  };
  for (let k = 1; k <= 4; k++) {
    const t = k / 4.6;
    shard(x0 + ux * len * t, y0 + uy * len * t, 2 + k);
  }
  shard(x1, y1, 7);
  // frost bursting where it hits
  for (let k = 0; k < 30; k++) {
    const a = rand() * Math.PI * 2;
    const r = 3 + rand() * 9;
    putUnlit(x1 + Math.cos(a) * r, y1 + Math.sin(a) * r, ICE[Math.floor(rand() * 3)]);
  }
  addGlow(x1, y1, 22, [120, 210, 255], 0.7);
  addGlow(x0, y0, 8, [150, 230, 255], 0.6);
  addLight(x1, y1, [130, 200, 255], 60, 0.8);
  addLight((x0 + x1) / 2, (y0 + y1) / 2, [130, 200, 255], 40, 0.4);
}

function arrow(x, y, dx, dy) {
  const len = Math.hypot(dx, dy);
  const ux = dx / len;
  const uy = dy / len;
  // a faint streak behind the shaft shows the flight
  for (let k = 9; k < 22; k++) if (k % 2 === 0) putUnlit(x - ux * k, y - uy * k, k < 15 ? hex('#b8b0a0') : hex('#6a6470'));
  for (let k = 0; k < 9; k++) putBase(x - ux * k, y - uy * k, hex('#d8aa68'));
  putBase(x + ux, y + uy, hex('#eef3f8'));
  putBase(x + ux * 2, y + uy * 2, hex('#eef3f8'));
  putBase(x - ux * 8 - uy, y - uy * 8 + ux, hex('#f4f4f4'));
  putBase(x - ux * 8 + uy, y - uy * 8 - ux, hex('#e04040'));
}

/** Arrows in flight from a bow toward a target, the last one striking it. */
function volley(from, to, count) {
  const dx = to[0] - from[0];
  const dy = to[1] - from[1];
  for (let k = 1; k <= count; k++) {
    const t = 0.3 + (0.7 * k) / count;
    arrow(from[0] + dx * t + (k % 2 ? 3 : -3), from[1] + dy * t, dx, dy);
  }
}

function brazier(cx, cy) {
  const s = new Sprite(13, 22);
  const iron = hex('#3a3540');
  const ironLit = hex('#6a6270');
  // a bowl on three legs
  for (let x = 0; x < 13; x++) for (let y = 8; y < 12; y++) if (Math.abs(x - 6) <= 6 - (y - 8)) s.set(x, y, y === 8 ? ironLit : iron);
  line(s, 6, 12, 6, 21, iron);
  line(s, 6, 14, 2, 21, iron);
  line(s, 6, 14, 10, 21, iron);
  for (let y = 7; y >= 0; y--) {
    const w = Math.round(5 * Math.sin(((y + 1) / 9) * Math.PI * 0.9));
    for (let x = 6 - w; x <= 6 + w; x++) {
      const idx = Math.min(5, Math.floor(Math.abs(x - 6) / 1.6 + (7 - y) / 3 + hash(x, y, cx) * 1.5));
      if (idx < 5) s.set(x, y, FIRE[idx], true);
    }
  }
  blit(s, cx - 6, cy - 21);
  addGlow(cx, cy - 17, 26, [255, 140, 50], 0.6);
  addLight(cx, cy - 14, [255, 160, 80], 85, 1.1);
}

/** A warding circle that the casters stand in, drawn flat on the floor: two rings and runes. */
function wardCircle(cx, cy, rx, colour) {
  const ring = (r, c) => {
    for (let k = 0; k < 360; k++) {
      const a = (k / 360) * Math.PI * 2;
      putUnlit(cx + Math.cos(a) * r, cy + Math.sin(a) * r * 0.5, c);
    }
  };
  ring(rx, colour);
  ring(rx - 5, scaleColour(colour, 0.75));
  for (let k = 0; k < 12; k++) {
    const a = (k / 12) * Math.PI * 2 + 0.13;
    const x = cx + Math.cos(a) * (rx - 2.5);
    const y = cy + Math.sin(a) * (rx - 2.5) * 0.5;
    putUnlit(x, y, scaleColour(colour, 1.2));
    putUnlit(x + 1, y, scaleColour(colour, 0.9));
  }
  // a six-pointed star inside
  for (let k = 0; k < 6; k++) {
    const a0 = (k / 6) * Math.PI * 2;
    const a1 = ((k + 2) / 6) * Math.PI * 2;
    const n = 40;
    for (let i = 0; i <= n; i++) {
      const t = i / n;
      const ax = Math.cos(a0) * (1 - t) + Math.cos(a1) * t;
      const ay = Math.sin(a0) * (1 - t) + Math.sin(a1) * t;
      putUnlit(cx + ax * (rx - 5), cy + ay * (rx - 5) * 0.5, scaleColour(colour, 0.55));
    }
  }
  addGlow(cx, cy, rx * 1.1, colour, 0.22);
  addLight(cx, cy - 10, colour, rx * 2.2, 0.6);
}

/** Rubble of the battle: bones, a skull, loose coins. */
function debris(count) {
  const bone = hex('#d8d0bc');
  for (let k = 0; k < count; k++) {
    const x = Math.floor(8 + rand() * (W - 16));
    const y = Math.floor(120 + rand() * (H - 124));
    const kind = rand();
    if (kind < 0.45) {
      putBase(x, y, GOLD_RAMP[3]);
      putBase(x + 1, y, GOLD_RAMP[2]);
    } else if (kind < 0.8) {
      const s = new Sprite(5, 2);
      line(s, 0, rand() < 0.5 ? 0 : 1, 4, rand() < 0.5 ? 0 : 1, bone);
      blit(s, x, y);
    } else {
      const skull = spriteFromArt(['.www.', 'wwwww', 'wewew', '.www.', '.w.w.'], {
        w: { c: bone },
        e: { c: hex('#201818') },
      });
      blit(skull, x, y);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Finishing: lighting, glow, vignette, and the enlargement.

function light() {
  const ambient = [0.3, 0.3, 0.42];
  const out = new Uint8Array(W * H * 3);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const f = [...ambient];
      for (const l of lights) {
        const d = Math.hypot(x - l.x, (y - l.y) * 1.3) / l.radius;
        if (d >= 1) continue;
        const k = (1 - d) ** 2 * l.intensity;
        f[0] += l.colour[0] * k;
        f[1] += l.colour[1] * k;
        f[2] += l.colour[2] * k;
      }
      // vignette: the room's far corners fall into darkness
      const vx = (x - W / 2) / (W / 2);
      const vy = (y - H * 0.55) / (H / 2);
      const vig = clamp01(1.15 - 0.45 * (vx * vx + vy * vy));
      const i = (y * W + x) * 3;
      const b = bayer(x, y);
      const own = unlit[y * W + x];
      for (let c = 0; c < 3; c++) {
        // light in steps of 1/6 with ordered dithering between them keeps the pixel-art banding
        const stepped = Math.floor(f[c] * vig * 6 + b) / 6;
        let v = own ? own[c] : base[i + c] * stepped;
        v += glow[i + c] * (0.55 + b * 0.3);
        out[i + c] = Math.max(0, Math.min(255, Math.round(v)));
      }
    }
  }
  return out;
}

function enlarge(small) {
  const big = Buffer.alloc(W * SCALE * H * SCALE * 3);
  for (let y = 0; y < H * SCALE; y++) {
    for (let x = 0; x < W * SCALE; x++) {
      const s = ((y / SCALE | 0) * W + (x / SCALE | 0)) * 3;
      const d = (y * W * SCALE + x) * 3;
      big[d] = small[s];
      big[d + 1] = small[s + 1];
      big[d + 2] = small[s + 2];
    }
  }
  return big;
}

// ---------------------------------------------------------------------------------------------
// The scene

function paint() {
  drawRoom();
  const emblem = ['..x..', '.xxx.', 'xxxxx', '.xxx.', '..x..'];
  drawBanner(0, 82, hex('#8a1c24'), emblem);
  drawBanner(1, 82, hex('#23407a'), emblem);
  for (const [side, along] of [[0, 14], [0, 82], [0, 156], [1, 14], [1, 82], [1, 156]]) drawTorch(side, along);
  debris(46);

  // the hoards behind the dragons, then everything else from back to front
  drawGoldHeap(58, 128, 26, 11);
  drawGoldHeap(200, 126, 28, 12);
  drawChest(128, 98, true);
  drawChest(22, 140, false);
  drawChest(236, 142, true);

  const gold = drawDragon({
    ox: -6,
    oy: 44,
    flip: true,
    body: ['#4a2c08', '#7a4e10', '#b47a18', '#e0a82a', '#f8d860', '#fff2a8'].map(hex),
    belly: ['#6a5020', '#a88a40', '#e0c878', '#fff0c0'].map(hex),
    membrane: ['#5a3410', '#8a5a1c', '#b88a30', '#d8b050'].map(hex),
    bone: [hex('#f0d890'), hex('#8a6a28')],
    horn: hex('#efe4c8'),
    eye: hex('#7af0ff'),
  });
  const red = drawDragon({
    ox: 142,
    oy: 40,
    flip: false,
    body: ['#2a0608', '#561012', '#8a1a1a', '#c02a22', '#e85034', '#ff8a5a'].map(hex),
    belly: ['#5a2a10', '#9a5a24', '#d8944a', '#f8c888'].map(hex),
    membrane: ['#3a0a10', '#641418', '#8e2420', '#b83a2a'].map(hex),
    bone: [hex('#f0b090'), hex('#6a1a14')],
    horn: hex('#2a2228'),
    eye: hex('#ffe040'),
  });
  addGlow(...gold.eye, 5, [120, 240, 255], 0.8);
  addGlow(...red.eye, 5, [255, 220, 60], 0.8);

  wardCircle(128, 184, 44, [150, 120, 255]);
  drawGoldHeap(94, 150, 10, 5);
  drawGoldHeap(170, 148, 9, 4);

  // the heroes: a shield wall in front, casters and archers behind it
  drawMonk(104, 152, false);
  drawMonk(160, 154, true);
  const iceHand = drawWizard(146, 178, true, ['#3c6cd0', '#223e86'], '#9ff0ff');
  const fireHand = drawWizard(112, 180, false, ['#b23434', '#661a24'], '#ffb040');
  drawKnight(90, 176, true, ['#2c5ab8', '#1a3670']);
  drawKnight(168, 176, false, ['#b8322c', '#6e1a18']);
  drawKnight(128, 166, false, ['#d8a830', '#8a6418']);
  const leftBow = drawArcher(78, 204, true, ['#3d8a44', '#23562a']);
  const rightBow = drawArcher(184, 204, false, ['#4a7a34', '#2c4c20']);
  drawChest(60, 214, true);
  brazier(26, 196);
  brazier(232, 198);
  drawGoldHeap(210, 222, 16, 7);
  drawKnight(110, 214, true, ['#5a8a3a', '#34561e']);
  drawWizard(150, 218, false, ['#6a3aa8', '#3c1e6a'], '#d890ff');

  // the fight in the air
  volley([leftBow.x, leftBow.y], [44, 118], 3);
  volley([rightBow.x, rightBow.y], [214, 116], 3);
  breath(red.mouth, [176, 150], 9);
  breath(gold.mouth, [78, 150], 8, SUNFIRE, [255, 220, 120]);
  fireball([fireHand.x, fireHand.y], [58, 104]);
  iceBolt([iceHand.x, iceHand.y], [196, 104]);
}

paint();
const here = dirname(fileURLToPath(import.meta.url));
const target = resolve(process.argv[2] ?? resolve(here, '../public/bg.png'));
writeFileSync(target, encodePng(W * SCALE, H * SCALE, enlarge(light())));
console.log(`wrote ${target}`);
