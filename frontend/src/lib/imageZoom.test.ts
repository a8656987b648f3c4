import { describe, expect, it } from 'vitest';
import { initialView, keyAction, percent, wheelView, zoomAt, type View } from './imageZoom';

describe('image zoom', () => {
  it('"+" thirteen times from 1 reaches 16 and stays; "-" stops at 1 and centres', () => {
    let v: View = initialView;
    const seen: string[] = [];
    for (let i = 0; i < 14; i++) {
      v = zoomAt(v, v.scale * 1.25, 40, -30);
      seen.push(percent(v.scale));
    }
    expect(seen.slice(0, 3)).toEqual(['125%', '156%', '195%']);
    expect(seen.slice(-2)).toEqual(['1600%', '1600%']);
    expect(seen[12]).toBe('1600%');
    expect(seen[11]).not.toBe('1600%');
    expect(v.x).not.toBe(0);
    for (let i = 0; i < 20; i++) v = zoomAt(v, v.scale / 1.25, 40, -30);
    expect(v).toEqual({ scale: 1, x: 0, y: 0 });
  });

  it('keeps the point under the pointer in place', () => {
    // The picture point under (px, py) is (p - pan) / scale before and after.
    const cases: Array<[View, number, number, number]> = [
      [{ scale: 1, x: 0, y: 0 }, 2, 100, 50],
      [{ scale: 3, x: -40, y: 25 }, 5, -120, 80],
      [{ scale: 8, x: 10, y: 10 }, 4, 0, 0],
    ];
    for (const [view, wanted, px, py] of cases) {
      const next = zoomAt(view, wanted, px, py);
      expect((px - next.x) / next.scale).toBeCloseTo((px - view.x) / view.scale);
      expect((py - next.y) / next.scale).toBeCloseTo((py - view.y) / view.scale);
    }
  });

  it.each([
    ['+', 'in'],
    ['=', 'in'],
    ['-', 'out'],
    ['0', 'reset'],
    ['Escape', 'close'],
    ['a', null],
    ['ArrowLeft', null],
  ])('the key %j does %j', (key, action) => {
    expect(keyAction(key)).toBe(action);
  });

  it('a two-finger scroll pans only when zoomed in; with Control it zooms at the pointer', () => {
    const scroll = { deltaX: 5, deltaY: 10, deltaMode: 0, zoom: false };
    expect(wheelView(initialView, scroll, 0, 0, 500)).toEqual(initialView);
    expect(wheelView({ scale: 2, x: 0, y: 0 }, scroll, 0, 0, 500)).toEqual({ scale: 2, x: -5, y: -10 });
    expect(wheelView({ scale: 2, x: 0, y: 0 }, { ...scroll, deltaMode: 1 }, 0, 0, 500)).toEqual({
      scale: 2,
      x: -80,
      y: -160,
    });
    const zoomed = wheelView(initialView, { deltaX: 0, deltaY: -100, deltaMode: 0, zoom: true }, 50, 0, 500);
    expect(zoomed.scale).toBeCloseTo(Math.E);
    expect((50 - zoomed.x) / zoomed.scale).toBeCloseTo(50);
    const page = wheelView({ scale: 4, x: 0, y: 0 }, { deltaX: 0, deltaY: 1, deltaMode: 2, zoom: true }, 0, 0, 100);
    expect(page.scale).toBeCloseTo(4 * Math.exp(-1));
  });
});
