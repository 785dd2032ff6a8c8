// The "pulse": the element fades to half its opacity and back every 2 s, eased by
// cubic-bezier(.4,0,.6,1) both ways. Drawn smoothly, it makes the web view paint a frame every
// display refresh for as long as the launcher is open, which on a software renderer keeps a core
// busy. The same curve held in PULSE_STEPS levels per cycle looks the same at this slow pace and
// changes the picture at most PULSE_STEPS times per cycle.
export const PULSE_STEPS = 12;
export const PULSE_SECONDS = 2;

// The eased progress at time x (0..1) of cubic-bezier(x1,y1,x2,y2), solved as browsers do.
function cubicBezier(x1, y1, x2, y2) {
  const at = (a, b, t) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  return (x) => {
    let low = 0;
    let high = 1;
    for (let i = 0; i < 40; i += 1) {
      const mid = (low + high) / 2;
      if (at(x1, x2, mid) < x) low = mid;
      else high = mid;
    }
    return at(y1, y2, (low + high) / 2);
  };
}

// The opacity of the smooth pulse at a fraction of its cycle.
export function smoothPulseOpacity(fraction) {
  const ease = cubicBezier(0.4, 0, 0.6, 1);
  const half = fraction < 0.5 ? fraction * 2 : (1 - fraction) * 2;
  return 1 - 0.5 * ease(half);
}

// Each step holds the smooth curve's value at the middle of its slot, so the held levels straddle
// the curve instead of lagging behind it; the slots where the smooth pulse starts from the
// element's own opacity and reaches half of it hold those exactly.
//
// Next to either end the eased curve is so flat that a step moves the opacity by under a hundredth,
// less than three of a colour channel's 255 levels: nobody sees it, yet each change costs the web
// view a whole new picture (two of the twelve a cycle). Such a step holds the end level
// instead, and a keyframe that repeats the level before it is left out.
const UNSEEN_OPACITY_STEP = 0.01;

function steppedPulseKeyframes(steps) {
  const frames = {};
  let held = null;
  for (let i = 0; i < steps; i += 1) {
    const start = i / steps;
    let opacity = smoothPulseOpacity(start + 0.5 / steps);
    if (i === 0 || 1 - opacity < UNSEEN_OPACITY_STEP) opacity = 1;
    if (i === steps / 2 || opacity - 0.5 < UNSEEN_OPACITY_STEP) opacity = 0.5;
    const level = `${+opacity.toFixed(3)}`;
    if (level !== held) frames[`${+(start * 100).toFixed(4)}%`] = { opacity: level };
    held = level;
  }
  frames['100%'] = { opacity: '1' };
  return frames;
}

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: {
    extend: {
      colors: {
        'launcher-dark': '#1a1c23',
        'launcher-card': '#242731',
      },
      fontFamily: {
        sans: [
          '-apple-system',
          'BlinkMacSystemFont',
          '"Segoe UI"',
          'Roboto',
          'Helvetica',
          'Arial',
          'sans-serif',
          '"Apple Color Emoji"',
          '"Segoe UI Emoji"',
          '"Segoe UI Symbol"',
        ],
      },
      boxShadow: {
        'green-glow': '0 0 10px rgba(34,197,94,.8)',
      },
      keyframes: {
        pulse: steppedPulseKeyframes(PULSE_STEPS),
      },
      animation: {
        pulse: `pulse ${PULSE_SECONDS}s step-end infinite`,
      },
    },
  },
  plugins: [],
};
