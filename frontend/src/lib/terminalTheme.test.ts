import { afterEach, describe, expect, it, vi } from 'vitest';
import { openTerminalLink, terminalFontSize, terminalPalette, terminalTheme } from './terminalTheme';

describe('terminalPalette', () => {
  it.each([
    [true, 'black', '#353638'],
    [true, 'brightWhite', '#dfddd7'],
    [false, 'red', '#975754'],
    [false, 'brightCyan', '#568680'],
  ] as const)('dark %s: %s is %s', (dark, name, want) => {
    expect(terminalPalette(dark)[name]).toBe(want);
  });

  // Index i of the extended list is colour 16 + i.
  it.each([
    [16, '#000000'],
    // Pure red (255, 0, 0): gray 54.213; 54.213 + (255 - 54.213) × 0.55 = 164.646.
    [196, '#a51818'],
    // Pure blue (0, 0, 255): gray 18.411.
    [21, '#080895'],
    [231, '#ffffff'],
    [232, '#080808'],
    [255, '#eeeeee'],
  ])('colour %s is %s', (index, want) => {
    const colours = terminalPalette(true).extendedAnsi;
    expect(colours).toHaveLength(240);
    expect(colours[index - 16]).toBe(want);
  });

  it('shares the extended colours between the themes', () => {
    expect(terminalPalette(true).extendedAnsi).toEqual(terminalPalette(false).extendedAnsi);
  });
});

describe('terminalTheme and terminalFontSize', () => {
  const vars = (v: Record<string, string>) => (name: string) => v[name] ?? '';

  it('takes the page colours, else the light defaults', () => {
    const set = terminalTheme(true, vars({ '--bg-primary': ' #1e1e1e', '--text-primary': '#e0e0e0' }));
    expect([set.background, set.foreground, set.cursor, set.black]).toEqual(['#1e1e1e', '#e0e0e0', '#73736e', '#353638']);
    const unset = terminalTheme(false, vars({}));
    expect([unset.background, unset.foreground, unset.cursor]).toEqual(['#fafafa', '#1a1a1a', '#73736e']);
    expect(unset.selectionBackground).toBe('#89948b55');
  });

  it.each([
    [{}, 9],
    [{ '--history-title-font-size': '10.5px', '--app-zoom': '2' }, 18],
    [{ '--history-title-font-size': '14px' }, 12],
    [{ '--app-zoom': 'oops' }, 9],
  ])('%j gives font size %s', (v, want) => {
    expect(terminalFontSize(vars(v))).toBeCloseTo(want);
  });
});

describe('openTerminalLink', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['https://example.com/a', true],
    ['http://127.0.0.1:8080/', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['not a url', false],
  ])('%s opens: %s', (address, opens) => {
    const opened: string[] = [];
    const prevent = vi.fn();
    expect(openTerminalLink({ preventDefault: prevent }, address, (a) => opened.push(a))).toBe(opens);
    expect(opened).toEqual(opens ? [address] : []);
    expect(prevent).toHaveBeenCalledTimes(opens ? 1 : 0);
  });

  it('opens a new window without opener and referrer when the browser facility is missing', () => {
    const open = vi.fn();
    vi.stubGlobal('window', { open });
    openTerminalLink(null, 'https://example.com/', null);
    expect(open).toHaveBeenCalledWith('https://example.com/', '_blank', 'noopener,noreferrer');
  });
});
