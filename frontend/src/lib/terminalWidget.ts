// The terminal-emulator widget and its two add-ons, loaded when the first terminal is shown: they
// are bundled as chunks of their own, so a page without terminals never loads them.
import type { Terminal } from '@xterm/xterm';
import type { FitAddon } from '@xterm/addon-fit';
import type { WebLinksAddon } from '@xterm/addon-web-links';

export interface TerminalWidget {
  Terminal: typeof Terminal;
  FitAddon: typeof FitAddon;
  WebLinksAddon: typeof WebLinksAddon;
}

let loading: Promise<TerminalWidget> | null = null;

export function loadTerminalWidget(): Promise<TerminalWidget> {
  if (!loading) {
    loading = Promise.all([
      import('@xterm/xterm'),
      import('@xterm/addon-fit'),
      import('@xterm/addon-web-links'),
      import('@xterm/xterm/css/xterm.css'),
    ]).then(([xterm, fit, links]) => ({
      Terminal: xterm.Terminal,
      FitAddon: fit.FitAddon,
      WebLinksAddon: links.WebLinksAddon,
    }));
    // A failed load is tried again by the next surface.
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
