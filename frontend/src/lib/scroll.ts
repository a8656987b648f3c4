// Following the newest output of a transcript, and noticing when the user takes over.
import { atBottom } from './zoom';

export const SETTLE_MS = 200;

export interface ScrollWatch {
  isInteracting(): boolean;
  reset(): void;
  destroy(): void;
}

interface Scrollable extends EventTarget {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
  ownerDocument?: EventTarget | null;
}

// Keys that scroll a focused viewport.
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);
// Of those, the ones that only move further down.
const DOWN_KEYS = new Set(['ArrowDown', 'PageDown', 'End']);

// Watches node and tells onFollow whether the view should follow the newest output: false as
// soon as the user scrolls, drags or presses a scrolling key, and once things settle again
// whether the user left the view at the end.
export function manualScroll(node: Scrollable, onFollow: (follow: boolean) => void): ScrollWatch {
  let interacting = false;
  let pointerHeld = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const page: EventTarget = node.ownerDocument ?? node;

  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const settle = () => {
    stopTimer();
    timer = setTimeout(() => {
      timer = null;
      if (pointerHeld) return;
      interacting = false;
      onFollow(atBottom(node));
    }, SETTLE_MS);
  };
  const interrupt = () => {
    interacting = true;
    onFollow(false);
    settle();
  };

  const onWheel = (e: Event) => {
    const w = e as WheelEvent;
    if (w.ctrlKey || !w.deltaY) return;
    if (w.deltaY > 0 && atBottom(node) && !pointerHeld) {
      stopTimer();
      interacting = false;
      onFollow(true);
      return;
    }
    interrupt();
  };
  const onTouch = () => interrupt();
  const onPointerDown = () => {
    pointerHeld = true;
    interacting = true;
    stopTimer();
  };
  const onPointerUp = () => {
    if (!pointerHeld) return;
    pointerHeld = false;
    settle();
  };
  const onKey = (e: Event) => {
    const k = e as KeyboardEvent;
    if (!SCROLL_KEYS.has(k.key)) return;
    if (atBottom(node) && (DOWN_KEYS.has(k.key) || (k.key === ' ' && !k.shiftKey))) return;
    interrupt();
  };
  const onScroll = () => {
    if (interacting) {
      onFollow(atBottom(node));
      settle();
    } else if (atBottom(node)) {
      onFollow(true);
    }
  };

  node.addEventListener('wheel', onWheel, { passive: true });
  node.addEventListener('touchmove', onTouch, { passive: true });
  node.addEventListener('pointerdown', onPointerDown);
  node.addEventListener('keydown', onKey);
  node.addEventListener('scroll', onScroll, { passive: true });
  page.addEventListener('pointerup', onPointerUp);
  page.addEventListener('pointercancel', onPointerUp);

  return {
    isInteracting: () => interacting,
    reset: () => {
      stopTimer();
      interacting = false;
      pointerHeld = false;
    },
    destroy: () => {
      stopTimer();
      node.removeEventListener('wheel', onWheel);
      node.removeEventListener('touchmove', onTouch);
      node.removeEventListener('pointerdown', onPointerDown);
      node.removeEventListener('keydown', onKey);
      node.removeEventListener('scroll', onScroll);
      page.removeEventListener('pointerup', onPointerUp);
      page.removeEventListener('pointercancel', onPointerUp);
    },
  };
}

// Calls onChange, from the ResizeObserver's callback (right after layout; the caller schedules
// what it reads), while node or one of its children changes size, or children come and go.
export function observeTranscript(node: HTMLElement, onChange: () => void): () => void {
  const sizes = typeof ResizeObserver === 'function' ? new ResizeObserver(() => onChange()) : null;
  const watchChildren = () => {
    if (!sizes) return;
    sizes.disconnect();
    sizes.observe(node);
    for (const child of node.children) sizes.observe(child);
  };
  watchChildren();
  const children = new MutationObserver(() => {
    watchChildren();
    onChange();
  });
  children.observe(node, { childList: true });
  return () => {
    sizes?.disconnect();
    children.disconnect();
  };
}
