import { useEffect, useRef, type RefObject } from 'react';

// What Tab may land on inside a dialog. Links and fields in the news markup count too.
const TABBABLE = 'a[href], button, input, select, textarea, [tabindex]';

export function tabbablesIn(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      // Hidden or collapsed elements take no focus; the clamped news text still lays out its links.
      el.getClientRects().length > 0,
  );
}

/** Focuses `target` when it can take focus, else the dialog's panel itself. */
export function focusInside(panel: HTMLElement, target: HTMLElement | null) {
  const usable = target !== null && !(target as HTMLButtonElement).disabled && target.isConnected;
  (usable ? target : panel).focus({ preventScroll: true });
}

/**
 * Keeps the keyboard inside an open modal dialog: focus moves in when it opens, Tab and Shift+Tab
 * wrap around inside the panel, Escape asks `onEscape` to close it, and focus goes back to
 * `opener` when the dialog goes away (also when it closes by itself). The screen behind is made
 * inert by the screen itself.
 *
 * The panel needs tabIndex -1, so that focus has somewhere to stay while every control in it is
 * disabled.
 */
export function useDialogFocus(
  panel: RefObject<HTMLElement>,
  initial: RefObject<HTMLElement>,
  opener: HTMLElement | null,
  onEscape: () => void,
) {
  // The listener lives as long as the dialog; what Escape does may change meanwhile (not while a
  // claim is being sent).
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const box = panel.current;
    if (box === null) return undefined;
    focusInside(box, initial.current);

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !event.isComposing && !event.defaultPrevented) {
        event.preventDefault();
        escape.current();
        return;
      }
      if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
      const stops = tabbablesIn(box);
      const active = document.activeElement;
      const inside = active instanceof HTMLElement && box.contains(active);
      const first = stops[0];
      const last = stops[stops.length - 1];
      let next: HTMLElement | undefined;
      if (stops.length === 0) next = box;
      else if (!inside || active === box) next = event.shiftKey ? last : first;
      else if (event.shiftKey && active === first) next = last;
      else if (!event.shiftKey && active === last) next = first;
      if (next === undefined) return; // the browser's own order between the two ends
      event.preventDefault();
      next.focus();
    };
    // Anything that still pulls focus out (the window regaining focus, a script) is brought back.
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !box.contains(event.target)) box.focus({ preventScroll: true });
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn, true);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn, true);
      // Runs after the screen behind has stopped being inert, so the opener can take focus again.
      if (opener?.isConnected) opener.focus({ preventScroll: true });
    };
    // The dialog's elements live as long as it is open; the opener is fixed when it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
