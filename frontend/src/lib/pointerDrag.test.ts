import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { followPointer } from './pointerDrag';

// The window as far as a drag uses it.
let target: EventTarget;
beforeEach(() => {
  target = new EventTarget();
  (globalThis as { window?: unknown }).window = target;
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const pointer = (type: string, buttons: number, clientY = 0) =>
  Object.assign(new Event(type), { buttons, clientY });

describe('followPointer', () => {
  test.each([
    ['the button is released', () => target.dispatchEvent(pointer('pointerup', 0))],
    ['the window loses focus', () => target.dispatchEvent(new Event('blur'))],
    ['a move comes with the button up', () => target.dispatchEvent(pointer('pointermove', 0))],
    ['stop is called', (stop: () => void) => stop()],
  ])('moves reach it until %s, and it ends once', (_name, end) => {
    const seen: number[] = [];
    let ends = 0;
    const stop = followPointer(
      (e) => seen.push(e.clientY),
      () => ends++,
    );
    target.dispatchEvent(pointer('pointermove', 1, 10));
    target.dispatchEvent(pointer('pointermove', 1, 20));
    end(stop);
    target.dispatchEvent(pointer('pointermove', 1, 30));
    target.dispatchEvent(pointer('pointerup', 0));
    stop();
    expect(seen).toEqual([10, 20]);
    expect(ends).toBe(1);
  });
});
