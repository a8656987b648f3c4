import { defineConfig } from 'vite';

// The demo page of the window and bridge tests: the runtime module and nothing else.
export default defineConfig({
  root: 'demo',
  base: '/',
  build: {
    target: 'es2022',
    outDir: '../dist-demo',
    emptyOutDir: true,
    reportCompressedSize: false,
  },
});
