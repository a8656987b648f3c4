// Colours, font and links of the terminal widget, following the page's theme and zoom.

export const TERMINAL_FONT_FAMILY = "Menlo, Monaco, 'DejaVu Sans Mono', 'Liberation Mono', monospace";

export type NamedColour =
  | 'black'
  | 'red'
  | 'green'
  | 'yellow'
  | 'blue'
  | 'magenta'
  | 'cyan'
  | 'white'
  | 'brightBlack'
  | 'brightRed'
  | 'brightGreen'
  | 'brightYellow'
  | 'brightBlue'
  | 'brightMagenta'
  | 'brightCyan'
  | 'brightWhite';

export type TerminalPalette = Record<NamedColour, string> & { extendedAnsi: string[] };

const DARK: Record<NamedColour, string> = {
  black: '#353638',
  red: '#bd8380',
  green: '#8fa58a',
  yellow: '#b5a17d',
  blue: '#829db6',
  magenta: '#a28da9',
  cyan: '#82a6a5',
  white: '#c5c3be',
  brightBlack: '#858580',
  brightRed: '#cf9691',
  brightGreen: '#a5b89b',
  brightYellow: '#c8b58e',
  brightBlue: '#98b0c5',
  brightMagenta: '#b8a3bd',
  brightCyan: '#98b9b5',
  brightWhite: '#dfddd7',
};

const LIGHT: Record<NamedColour, string> = {
  black: '#383a3b',
  red: '#975754',
  green: '#587553',
  yellow: '#836c43',
  blue: '#526f8d',
  magenta: '#7d607e',
  cyan: '#487875',
  white: '#b7b4ac',
  brightBlack: '#73736e',
  brightRed: '#a55f59',
  brightGreen: '#63805a',
  brightYellow: '#8d774c',
  brightBlue: '#5c7b98',
  brightMagenta: '#896e8d',
  brightCyan: '#568680',
  brightWhite: '#d8d5ce',
};

const hex2 = (n: number) => n.toString(16).padStart(2, '0');

// Colours 16 to 255: the 6×6×6 cube, each colour toned down toward its own luminance so the
// extended colours sit with the muted named ones, then 24 grays.
function extendedColours(): string[] {
  const levels = [0, 95, 135, 175, 215, 255];
  const out: string[] = [];
  for (const r of levels) {
    for (const g of levels) {
      for (const b of levels) {
        const gray = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const tone = (c: number) => hex2(Math.round(gray + (c - gray) * 0.55));
        out.push(`#${tone(r)}${tone(g)}${tone(b)}`);
      }
    }
  }
  for (let i = 0; i < 24; i++) {
    const v = hex2(8 + 10 * i);
    out.push(`#${v}${v}${v}`);
  }
  return out;
}

const EXTENDED = extendedColours();

export function terminalPalette(dark: boolean): TerminalPalette {
  return { ...(dark ? DARK : LIGHT), extendedAnsi: [...EXTENDED] };
}

export interface TerminalTheme extends TerminalPalette {
  background: string;
  foreground: string;
  cursor: string;
  selectionBackground: string;
}

// The widget's theme from the page's variables; read gives a variable's value ('' when unset).
export function terminalTheme(dark: boolean, read: (name: string) => string): TerminalTheme {
  const pick = (name: string, fallback: string) => read(name).trim() || fallback;
  return {
    ...terminalPalette(dark),
    background: pick('--bg-primary', '#fafafa'),
    foreground: pick('--text-primary', '#1a1a1a'),
    cursor: pick('--text-secondary', '#73736e'),
    selectionBackground: '#89948b55',
  };
}

// The terminal's font size: nine tenths of the sidebar's title size, times the page zoom.
export function terminalFontSize(read: (name: string) => string): number {
  const number = (name: string, fallback: number) => {
    const v = parseFloat(read(name));
    return Number.isFinite(v) && v > 0 ? v : fallback;
  };
  return ((number('--history-title-font-size', 10.5) * 9) / 10.5) * number('--app-zoom', 1);
}

// Opens a web link of the output in the browser; nothing but http and https is opened.
export function openTerminalLink(
  event: { preventDefault(): void } | null | undefined,
  address: string,
  openInBrowser: ((address: string) => unknown) | null,
): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return false;
  event?.preventDefault();
  if (openInBrowser) void Promise.resolve(openInBrowser(address)).catch(() => {});
  else window.open(address, '_blank', 'noopener,noreferrer');
  return true;
}

export interface TerminalLinkHandler {
  activate(event: MouseEvent, text: string): void;
  hover(event: MouseEvent, text: string): void;
  leave(event: MouseEvent, text: string): void;
}

export function terminalLinkHandler(
  element: { title: string; removeAttribute(name: string): void },
  openInBrowser: ((address: string) => unknown) | null,
): TerminalLinkHandler {
  return {
    activate: (event, text) => void openTerminalLink(event, text, openInBrowser),
    hover: (_event, text) => {
      element.title = text;
    },
    leave: () => element.removeAttribute('title'),
  };
}
