import { describe, expect, it } from 'vitest';
import { initialLocation, isDrag, locationText, locationTooltip, panelPlacement, shortPath } from './location';

describe('the location control', () => {
  it.each([
    ['/Users/ann/code/app', '~/code/app'],
    ['/home/ann', '~'],
    ['/homework/x', '/homework/x'],
    ['/srv/data', '/srv/data'],
  ])('%s is shown as %s', (path, short) => {
    expect(shortPath(path)).toBe(short);
  });

  it('reads a sandbox with and without its folder, and a folder', () => {
    expect(locationText(initialLocation)).toBe('Sandbox');
    expect(locationTooltip(initialLocation)).toBe('Sandbox · created on first send');
    const box = { ...initialLocation, path: '/home/ann/.local/state/lumect/sandboxes/ab' };
    expect(locationTooltip(box)).toBe(`Sandbox · ${box.path}`);
    expect(locationText(box)).toBe('~/.local/state/lumect/sandboxes/ab');
    expect(locationTooltip({ ...initialLocation, sandbox: false, path: '/srv/w' })).toBe('/srv/w');
  });

  it('opens the panel above the control and inside the window', () => {
    expect(panelPlacement({ top: 870, right: 1000 }, { width: 1200, height: 900 })).toEqual({
      bottom: 38,
      right: 200,
      maxHeight: 854,
    });
    expect(panelPlacement({ top: 950, right: 1300 }, { width: 1200, height: 900 })).toEqual({
      bottom: 8,
      right: 8,
      maxHeight: 884,
    });
    expect(isDrag({ x: 0, y: 0 }, { x: 3, y: 2 })).toBe(false);
    expect(isDrag({ x: 0, y: 0 }, { x: 5, y: 0 })).toBe(true);
  });
});
