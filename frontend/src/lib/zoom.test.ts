import { describe, expect, it } from 'vitest';
import { effectiveTheme, nextTheme, themeIcon } from './theme';
import { zoomAfterKey } from './zoom';

const key = (k: string, extra: Partial<Parameters<typeof zoomAfterKey>[1]> = {}) => ({
  key: k,
  ctrlKey: true,
  metaKey: false,
  altKey: false,
  ...extra,
});

describe('zoomAfterKey', () => {
  it.each([
    [1, key('='), 1.1],
    [1, key('+'), 1.1],
    [0.9, key('-'), 0.8],
    [2, key('='), 2],
    [0.5, key('-'), 0.5],
    [1.75, key('0'), 1],
    [1, key('=', { ctrlKey: false, metaKey: true }), 1.1],
    // A level between the steps moves to the next step.
    [1.2, key('='), 1.25],
    [1.2, key('-'), 1.1],
  ])('from %s, %j gives %s', (from, e, want) => {
    expect(zoomAfterKey(from, e)).toBe(want);
  });

  it.each([
    ['without the modifier', key('=', { ctrlKey: false })],
    ['with Alt', key('=', { altKey: true })],
    ['while composing', key('=', { isComposing: true })],
    ['key code 229', key('=', { keyCode: 229 })],
    ['another key', key('a')],
  ])('leaves a key alone %s', (_what, e) => {
    expect(zoomAfterKey(1, e)).toBeNull();
  });
});

describe('theme', () => {
  it.each([
    ['light', 'dark', '☾'],
    ['dark', 'system', '⚙'],
    ['system', 'light', '☀'],
    ['purple', 'light', '☀'],
  ])('the button goes from %s to %s, showing %s', (from, to, icon) => {
    expect(nextTheme(from)).toBe(to);
    expect(themeIcon(to)).toBe(icon);
  });

  it.each([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
  ])('%s with a dark preference %s shows %s', (mode, dark, want) => {
    expect(effectiveTheme(mode, dark)).toBe(want);
  });
});
