import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  INTERNAL_DROP_EVENT,
  beginInternalDrag,
  consumeInternalDrag,
  endInternalDrag,
  internalDragActive,
  routeNativeInternalDrop,
} from './internalDrag';

let drops: unknown[];
beforeEach(() => {
  vi.useFakeTimers();
  const target = new EventTarget();
  drops = [];
  target.addEventListener(INTERNAL_DROP_EVENT, (e) => drops.push((e as CustomEvent).detail));
  vi.stubGlobal('window', target);
  // Forget any drag an earlier test left behind.
  endInternalDrag();
  vi.advanceTimersByTime(1000);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('routeNativeInternalDrop', () => {
  it.each([
    ['no paths', [], true],
    ['blank paths', ['', '  '], true],
    ['a real file', ['/tmp/a.txt'], false],
    ['a real file among blanks', ['', '/tmp/a.txt'], false],
  ])('during a drag, a native drop with %s is ours: %s', (_what, paths, ours) => {
    beginInternalDrag('terminal-tab', 'T1');
    expect(routeNativeInternalDrop(10, 20, paths)).toBe(ours);
    expect(drops).toEqual(ours ? [{ kind: 'terminal-tab', id: 'T1', x: 10, y: 20 }] : []);
  });

  it('without a drag every drop is a file drop', () => {
    expect(routeNativeInternalDrop(1, 2, [])).toBe(false);
    expect(drops).toEqual([]);
  });

  it('sends one drop per drag, none after a drop handler took it, and still claims it', () => {
    beginInternalDrag('terminal-panel', 'panel');
    expect(routeNativeInternalDrop(1, 2, [])).toBe(true);
    expect(routeNativeInternalDrop(1, 2, [])).toBe(true);
    beginInternalDrag('folder', 'F');
    consumeInternalDrag();
    expect(routeNativeInternalDrop(3, 4, [])).toBe(true);
    expect(drops).toHaveLength(1);
  });

  it('knows an ended drag for one second, so a late native drop still lands, unless a new drag began', () => {
    beginInternalDrag('terminal-tab', 'T1');
    endInternalDrag();
    expect(internalDragActive()).toBe(false);
    vi.advanceTimersByTime(900);
    expect(routeNativeInternalDrop(5, 6, [])).toBe(true);
    beginInternalDrag('terminal-tab', 'T2');
    endInternalDrag();
    beginInternalDrag('terminal-tab', 'T3');
    vi.advanceTimersByTime(1500);
    expect(internalDragActive()).toBe(true);
    endInternalDrag();
    vi.advanceTimersByTime(1000);
    expect(routeNativeInternalDrop(7, 8, [])).toBe(false);
    expect(drops).toEqual([{ kind: 'terminal-tab', id: 'T1', x: 5, y: 6 }]);
  });
});
