import { afterEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetFakeBridge } from './fakeBridge';

// Testing Library's async wrapper settles pending work with a zero timeout, which never fires under
// fake timers unless it can advance them; it looks for Jest's global to do so.
(globalThis as { jest?: unknown }).jest = {
  advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms),
};

afterEach(() => {
  cleanup();
  resetFakeBridge();
  vi.useRealTimers();
});
