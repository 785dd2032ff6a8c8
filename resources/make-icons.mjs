#!/usr/bin/env node
// Draws the launcher's emblem, a red-orange sun setting over a mire, and writes it as the
// Windows icon group (windows/duskmire.ico) and the Linux hicolor icons (linux/icons/...).
//
//   node resources/make-icons.mjs
//
// Only Node's own modules: the emblem is computed shape by shape with 8x8 (small sizes) or 4x4
// samples per pixel, so the same script always gives the same pixels. Small sizes drop detail and
// snap their lines to whole pixels, which keeps the 16 and 32 pixel icons crisp instead of blurred.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));

// The order of the icon group: largest first.
const SIZES = [256, 128, 64, 48, 32, 16];

// The page's palette: the launcher's dark ground and Tailwind's red and orange steps.
const colour = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
const PALETTE = {
  ground: colour('#1a1c23'),
  skyLow: colour('#3a1d22'),
  rim: colour('#2c2f3b'),
  orange300: colour('#fdba74'),
  orange400: colour('#fb923c'),
  orange500: colour('#f97316'),
  red500: colour('#ef4444'),
  red600: colour('#dc2626'),
  red800: colour('#991b1b'),
  moor: colour('#111218'),
  water: colour('#15161c'),
  reed: colour('#08090c'),
};

const mix = (a, b, t) => a.map((value, i) => value + (b[i] - value) * t);
const clamp01 = (t) => Math.min(1, Math.max(0, t));
const smoothstep = (edge0, edge1, x) => {
  const t = clamp01((x - edge0) / (edge1 - edge0));
  return t * t * (3 - 2 * t);
};

// Signed distance to a rounded square centred in the unit square; negative inside.
function roundedSquare(u, v, margin, radius) {
  const half = 0.5 - margin;
  const qx = Math.abs(u - 0.5) - half + radius;
  const qy = Math.abs(v - 0.5) - half + radius;
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - radius;
}

// Signed distance to a horizontal capsule from (x0, y) to (x1, y) with radius r.
function capsule(u, v, x0, x1, y, r) {
  const px = Math.min(Math.max(u, x0), x1);
  return Math.hypot(u - px, v - y) - r;
}

// Everything that depends on the size: the level of detail, and for the small sizes positions in
// whole pixels counted from the horizon, where a blurred edge would show.
function layout(size) {
  const detail = size >= 64 ? 2 : size >= 32 ? 1 : 0;
  const base = {
    detail,
    size,
    margin: detail === 2 ? 0.035 : 0,
    corner: detail === 0 ? 0.19 : 0.2,
    rimWidth: detail === 0 ? 0 : 1 / size,
    // At 64 pixels the grasses would be noise; the cattails alone still read.
    reeds: size >= 128 ? 'all' : size >= 64 ? 'cattails' : 'none',
  };
  if (detail === 2) {
    // At 64 pixels the thin bands fall between rows: give each whole rows, at least one.
    const snap = (t) => (size > 64 ? t : Math.round(t * size) / size);
    const snapBand = ([centre, height, ...rest]) => {
      if (size > 64) return [centre, height, ...rest];
      const top = Math.round((centre - height / 2) * size);
      const bottom = Math.max(top + 1, Math.round((centre + height / 2) * size));
      return [(top + bottom) / 2 / size, (bottom - top) / size, ...rest];
    };
    const reflection = ([centre, share, thickness, opacity]) => {
      const [y, h] = snapBand([centre, thickness]);
      return [y, share, h, opacity];
    };
    return {
      ...base,
      horizon: snap(0.655),
      sun: { x: 0.5, y: 0.585, r: 0.285 },
      // Mist bands across the lower half of the sun, thicker towards the horizon: [centre, height].
      bands: [
        [0.455, 0.012],
        [0.51, 0.018],
        [0.565, 0.024],
        [0.618, 0.03],
      ].map(snapBand),
      // Reflections on the water: [centre, half-width as a share of the sun's radius, thickness,
      // opacity].
      reflections: [
        [0.7, 0.9, 0.016, 0.95],
        [0.745, 0.72, 0.014, 0.8],
        [0.79, 0.52, 0.012, 0.65],
        [0.835, 0.34, 0.011, 0.5],
        [0.88, 0.18, 0.01, 0.35],
      ].map(reflection),
    };
  }
  const pixel = 1 / size;
  const horizonRow = Math.round(0.655 * size);
  // [first row relative to the horizon, rows]; reflections add [share, opacity].
  const plan = {
    16: {
      sunRow: 9,
      radius: 0.34,
      gaps: [[-2, 1]],
      reflections: [
        [2, 1, 0.8, 0.95],
        [4, 1, 0.45, 0.7],
      ],
    },
    32: {
      sunRow: 19,
      radius: 0.3,
      gaps: [
        [-3, 1],
        [-6, 1],
      ],
      reflections: [
        [2, 1, 0.85, 0.95],
        [4, 1, 0.6, 0.75],
        [6, 1, 0.35, 0.55],
      ],
    },
    48: {
      sunRow: 28,
      radius: 0.29,
      gaps: [
        [-4, 2],
        [-9, 1],
      ],
      reflections: [
        [3, 2, 0.88, 0.95],
        [7, 1, 0.62, 0.75],
        [10, 1, 0.4, 0.6],
        [13, 1, 0.2, 0.45],
      ],
    },
  }[size];
  const rows = (first, count) => [(horizonRow + first + count / 2) * pixel, count * pixel];
  return {
    ...base,
    horizon: horizonRow * pixel,
    sun: { x: 0.5, y: plan.sunRow * pixel, r: plan.radius },
    bands: plan.gaps.map(([first, count]) => rows(first, count)),
    reflections: plan.reflections.map(([first, count, share, opacity]) => {
      const [centre, thickness] = rows(first, count);
      return [centre, share, thickness, opacity];
    }),
  };
}

// The far edge of the moor: two low swells, the right one lower, that bite into the setting sun.
function ridge(u, shape) {
  if (shape.detail < 2) return shape.horizon;
  const swell = (centre, width, height) => height * Math.exp(-(((u - centre) / width) ** 2));
  return shape.horizon - swell(0.22, 0.2, 0.05) - swell(0.78, 0.17, 0.032) - 0.006;
}

// Reeds and cattails in the foreground: [root x, tip y, bend, half-width, cattail head?, taper?].
const REEDS = [
  [0.155, 0.37, -0.02, 0.0075, true, false],
  [0.205, 0.47, 0.012, 0.0065, true, false],
  [0.12, 0.52, -0.07, 0.013, false, true],
  [0.245, 0.6, 0.06, 0.011, false, true],
  [0.845, 0.43, 0.018, 0.0075, true, false],
  [0.885, 0.56, 0.07, 0.012, false, true],
  [0.8, 0.62, -0.05, 0.01, false, true],
];

function inReed(u, v, shape) {
  if (shape.reeds === 'none') return false;
  const floor = 0.965;
  for (const [root, tip, bend, width, head, taper] of REEDS) {
    if (taper && shape.reeds === 'cattails') continue;
    if (v < tip - 0.06 || v > floor) continue;
    const s = clamp01((floor - v) / (floor - tip)); // 0 at the root, 1 at the tip
    const centre = root + bend * s * s;
    if (head) {
      // The cattail: a capsule standing on the stalk just below its tip.
      const headTop = tip + 0.015;
      const headBottom = tip + 0.1;
      const dy = Math.max(headTop - v, 0, v - headBottom);
      const headCentre = root + bend * clamp01((floor - (headTop + headBottom) / 2) / (floor - tip)) ** 2;
      if (Math.hypot(u - headCentre, dy) < 0.021) return true;
      if (v >= tip - 0.045 && Math.abs(u - centre) < width * 0.55) return true; // the spike
    }
    if (v < tip) continue;
    const half = taper ? width * (1 - s) ** 0.8 : width;
    if (Math.abs(u - centre) < half) return true;
  }
  return false;
}

// The colour of one sample as [r, g, b, a], straight alpha, sRGB components in 0..1.
function shade(u, v, shape) {
  const edge = roundedSquare(u, v, shape.margin, shape.corner);
  if (edge > 0) return [0, 0, 0, 0];
  const { sun, horizon } = shape;

  // Sky: the dark ground warming towards the horizon, with a glow around the sun.
  let rgb = mix(PALETTE.ground, PALETTE.skyLow, smoothstep(0.1, horizon, v) * 0.85);
  const glow = Math.exp(-((Math.hypot(u - sun.x, (v - sun.y) * 1.3) / (sun.r * 1.45)) ** 2));
  rgb = mix(rgb, PALETTE.red600, glow * 0.35);

  // The sun, cut by mist bands, graded from pale orange to red at the horizon.
  const sunTop = sun.y - sun.r;
  if (Math.hypot(u - sun.x, v - sun.y) <= sun.r && v < horizon) {
    const inBand = shape.bands.some(([y, h]) => Math.abs(v - y) < h / 2);
    if (!inBand) {
      const t = clamp01((v - sunTop) / (horizon - sunTop));
      const tint =
        t < 0.35
          ? mix(PALETTE.orange300, PALETTE.orange400, t / 0.35)
          : t < 0.7
            ? mix(PALETTE.orange400, PALETTE.red500, (t - 0.35) / 0.35)
            : mix(PALETTE.red500, PALETTE.red600, (t - 0.7) / 0.3);
      rgb = tint;
    }
  }

  if (v >= ridge(u, shape) && v < horizon) rgb = PALETTE.moor;

  if (v >= horizon) {
    // The mire: dark water that takes the sun's light in broken streaks.
    rgb = mix(PALETTE.water, PALETTE.ground, smoothstep(horizon, 1, v) * 0.6);
    const sheen = Math.exp(-(((u - sun.x) / (sun.r * 1.1)) ** 2)) * (1 - smoothstep(horizon, 1, v));
    rgb = mix(rgb, PALETTE.red800, sheen * 0.35);
    for (const [y, share, thickness, opacity] of shape.reflections) {
      const halfWidth = sun.r * share;
      if (capsule(u, v, sun.x - halfWidth, sun.x + halfWidth, y, thickness / 2) <= 0) {
        const tint = mix(PALETTE.orange500, PALETTE.red500, clamp01((y - horizon) / 0.2));
        rgb = mix(rgb, tint, opacity);
      }
    }
    if (shape.detail === 2 && v < horizon + 0.007) {
      rgb = mix(rgb, PALETTE.orange400, 0.55 * Math.exp(-(((u - sun.x) / 0.4) ** 2)));
    }
  }

  if (inReed(u, v, shape)) rgb = PALETTE.reed;

  // A faint rim keeps the dark emblem apart from a dark panel behind it.
  if (shape.rimWidth > 0 && edge > -shape.rimWidth) rgb = mix(rgb, PALETTE.rim, 0.8);
  return [...rgb, 1];
}

function render(size) {
  const shape = layout(size);
  const samples = size >= 128 ? 4 : 8;
  const pixels = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      // Average premultiplied colours, so edges against transparency do not darken.
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let j = 0; j < samples; j++) {
        for (let i = 0; i < samples; i++) {
          const u = (x + (i + 0.5) / samples) / size;
          const v = (y + (j + 0.5) / samples) / size;
          const [sr, sg, sb, sa] = shade(u, v, shape);
          r += sr * sa;
          g += sg * sa;
          b += sb * sa;
          a += sa;
        }
      }
      const offset = (y * size + x) * 4;
      const count = samples * samples;
      if (a > 0) {
        pixels[offset] = Math.round((r / a) * 255);
        pixels[offset + 1] = Math.round((g / a) * 255);
        pixels[offset + 2] = Math.round((b / a) * 255);
      }
      pixels[offset + 3] = Math.round((a / count) * 255);
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

// An 8-bit RGBA PNG. Each row takes the filter with the smallest sum of absolute bytes, the
// usual heuristic, which roughly halves the file against no filtering.
function encodePng(size, pixels) {
  const stride = size * 4;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = pixels.subarray(y * stride, (y + 1) * stride);
    const above = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    let best = null;
    for (let filter = 0; filter <= 4; filter++) {
      const out = Buffer.alloc(stride + 1);
      out[0] = filter;
      let cost = 0;
      for (let i = 0; i < stride; i++) {
        const left = i >= 4 ? row[i - 4] : 0;
        const up = above[i];
        const upLeft = i >= 4 ? above[i - 4] : 0;
        let predicted = 0;
        if (filter === 1) predicted = left;
        else if (filter === 2) predicted = up;
        else if (filter === 3) predicted = (left + up) >> 1;
        else if (filter === 4) {
          const p = left + up - upLeft;
          const pa = Math.abs(p - left);
          const pb = Math.abs(p - up);
          const pc = Math.abs(p - upLeft);
          predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
        }
        const value = (row[i] - predicted) & 0xff;
        out[i + 1] = value;
        cost += value < 128 ? value : 256 - value;
      }
      if (best === null || cost < best.cost) best = { cost, out };
    }
    rows.push(best.out);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // red, green, blue and alpha
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// An icon file whose images are stored as PNG, in the order given. The directory entry says 0
// for a side of 256, as the format has one byte for it.
function encodeIco(images) {
  const directory = Buffer.alloc(6 + 16 * images.length);
  directory.writeUInt16LE(0, 0);
  directory.writeUInt16LE(1, 2); // an icon, not a cursor
  directory.writeUInt16LE(images.length, 4);
  let offset = directory.length;
  images.forEach(({ size, png }, index) => {
    const entry = 6 + 16 * index;
    directory[entry] = size % 256;
    directory[entry + 1] = size % 256;
    directory[entry + 2] = 0; // no palette
    directory[entry + 3] = 0;
    directory.writeUInt16LE(1, entry + 4); // colour planes
    directory.writeUInt16LE(32, entry + 6); // bits per pixel
    directory.writeUInt32LE(png.length, entry + 8);
    directory.writeUInt32LE(offset, entry + 12);
    offset += png.length;
  });
  return Buffer.concat([directory, ...images.map(({ png }) => png)]);
}

function main() {
  const images = SIZES.map((size) => ({ size, png: encodePng(size, render(size)) }));
  for (const { size, png } of images) {
    const folder = join(here, 'linux', 'icons', 'hicolor', `${size}x${size}`, 'apps');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'duskmire.png'), png);
  }
  mkdirSync(join(here, 'windows'), { recursive: true });
  writeFileSync(join(here, 'windows', 'duskmire.ico'), encodeIco(images));
}

main();
