import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { manualScroll } from './scroll';

// A scrolling element 1000 px tall in a 100 px window, with its page.
function viewport(scrollTop: number) {
  const page = new EventTarget();
  const node = Object.assign(new EventTarget(), {
    scrollTop,
    scrollHeight: 1000,
    clientHeight: 100,
    ownerDocument: page,
  });
  const follows: boolean[] = [];
  const watch = manualScroll(node, (f) => follows.push(f));
  const fire = (target: EventTarget, type: string, props: Record<string, unknown> = {}) =>
    target.dispatchEvent(Object.assign(new Event(type), props));
  return { node, page, follows, watch, fire };
}

const END = 900;

describe('manualScroll', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ['wheel up at the end', END, 'wheel', { deltaY: -40 }, [false]],
    ['wheel down above the end', 500, 'wheel', { deltaY: 40 }, [false]],
    ['wheel down at the end', END, 'wheel', { deltaY: 40 }, [true]],
    ['wheel down within 2 px of the end', END - 2, 'wheel', { deltaY: 40 }, [true]],
    ['a pinch (wheel with Control)', 500, 'wheel', { deltaY: -40, ctrlKey: true }, []],
    ['sideways wheel', 500, 'wheel', { deltaY: 0, deltaX: 20 }, []],
    ['touch movement', END, 'touchmove', {}, [false]],
    ['Arrow Up', END, 'keydown', { key: 'ArrowUp' }, [false]],
    ['End at the end', END, 'keydown', { key: 'End' }, []],
    ['Space at the end', END, 'keydown', { key: ' ' }, []],
    ['Shift-Space at the end', END, 'keydown', { key: ' ', shiftKey: true }, [false]],
    ['Page Down above the end', 500, 'keydown', { key: 'PageDown' }, [false]],
    ['a letter', 500, 'keydown', { key: 'a' }, []],
  ])('%s reports %j at once', (_what, top, type, props, want) => {
    const v = viewport(top);
    v.fire(v.node, type, props);
    expect(v.follows).toEqual(want);
    v.watch.destroy();
  });

  it('after an interruption, settling 200 ms later reports whether the user left the view at the end', () => {
    const v = viewport(END);
    v.fire(v.node, 'wheel', { deltaY: -40 });
    v.node.scrollTop = 400;
    v.fire(v.node, 'scroll');
    expect(v.watch.isInteracting()).toBe(true);
    vi.advanceTimersByTime(199);
    expect(v.follows).toEqual([false, false]);
    v.node.scrollTop = END;
    v.fire(v.node, 'scroll');
    vi.advanceTimersByTime(200);
    expect(v.follows).toEqual([false, false, true, true]);
    expect(v.watch.isInteracting()).toBe(false);
  });

  it('a held pointer keeps the user in charge until it is released anywhere on the page', () => {
    const v = viewport(500);
    v.fire(v.node, 'pointerdown');
    expect(v.watch.isInteracting()).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(v.follows).toEqual([]);
    v.fire(v.page, 'pointerup');
    vi.advanceTimersByTime(200);
    expect(v.follows).toEqual([false]);
    expect(v.watch.isInteracting()).toBe(false);
  });

  it('without interaction a scroll reports following only on reaching the end; reset ends interaction', () => {
    const v = viewport(500);
    v.fire(v.node, 'scroll');
    v.node.scrollTop = END;
    v.fire(v.node, 'scroll');
    expect(v.follows).toEqual([true]);
    v.fire(v.node, 'keydown', { key: 'Home' });
    v.watch.reset();
    vi.advanceTimersByTime(500);
    expect(v.follows).toEqual([true, false]);
    expect(v.watch.isInteracting()).toBe(false);
  });
});
