// The page's endless animations make the web view draw a new picture at every change, for as long
// as the launcher stays open. Nobody sees them while the window is in the background, hidden or
// minimised, so they hold still then (index.css keys on the attribute) and go on where they
// stopped once the player comes back.

export const MOTION_PAUSED_ATTRIBUTE = 'data-motion-paused';

/** Keeps the attribute on the root element in step with whether the player can see the page. */
export function pauseMotionWhileAway(win: Window = window): () => void {
  const doc = win.document;
  const apply = () => {
    const away = doc.visibilityState !== 'visible' || !doc.hasFocus();
    doc.documentElement.toggleAttribute(MOTION_PAUSED_ATTRIBUTE, away);
  };
  win.addEventListener('focus', apply);
  win.addEventListener('blur', apply);
  doc.addEventListener('visibilitychange', apply);
  apply();
  return () => {
    win.removeEventListener('focus', apply);
    win.removeEventListener('blur', apply);
    doc.removeEventListener('visibilitychange', apply);
  };
}
