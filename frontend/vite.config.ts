/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';

// Only the module script needs a CORS-mode fetch; the stylesheet link stays a plain link.
function plainStylesheetLink(): Plugin {
  return {
    name: 'plain-stylesheet-link',
    enforce: 'post',
    transformIndexHtml(html) {
      return html.replace(/<link rel="stylesheet" crossorigin /g, '<link rel="stylesheet" ');
    },
  };
}

export default defineConfig({
  // The launcher serves the built files from the root of its own origin.
  base: '/',
  plugins: [react(), plainStylesheetLink()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.50 and current Chromium both take modern syntax.
    target: 'es2020',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // A deadline for a stuck test, not a speed target: on a busy machine a test that takes 0.5 s
    // alone has been seen to take over 5 s, vitest's default.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
