import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The page is served from the program's memory: everything it loads is in dist/, nothing comes
// from the network.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // The page is one bundle read from memory; KaTeX and the highlighter make it large.
    chunkSizeWarningLimit: 2000,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // A guard against a hang, not a speed limit: the long-answer and 4 MiB queue cases take a
    // second on their own and several times that on a loaded two-core machine.
    testTimeout: 30000,
  },
});
