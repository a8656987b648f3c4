// Which transcript entries are near the visible area: one observer for all of them, so a long
// transcript draws only what can be seen.
import type { ViewItem } from './items';
import { placeholderHeight } from './tools';

export const NEAR_MARGIN_PX = 800;

// The first of the items that a transcript shown anew, scrolled to its end, draws at once; the
// ones before it start as placeholders until the observer finds them near. The tail covers the
// viewport and both margins twice over by the placeholders' estimated heights, with emPx a lower
// bound of an entry's em, so that the first frame shows drawn entries and not blank ones.
export function drawnTail(items: Pick<ViewItem, 'kind' | 'text'>[], viewportPx: number, emPx: number): number {
  let budget = 2 * (viewportPx + 2 * NEAR_MARGIN_PX);
  let i = items.length;
  while (i > 0 && budget > 0) budget -= placeholderHeight(items[--i], null) * emPx;
  return i;
}

// Entries are grouped in blocks of this many; a block far from the visible area is one box.
export const BLOCK_SIZE = 100;

// The items in blocks of size, reusing a block of previous whose entries are the same ones, so
// that an append leaves the blocks before the last untouched.
export function blocksOf<T>(items: readonly T[], previous: readonly T[][], size = BLOCK_SIZE): T[][] {
  const blocks: T[][] = [];
  for (let s = 0; s < items.length; s += size) {
    const end = Math.min(s + size, items.length);
    const prev = previous[blocks.length];
    const same = prev !== undefined && prev.length === end - s && prev.every((x, i) => x === items[s + i]);
    blocks.push(same ? prev : items.slice(s, end));
  }
  return blocks;
}

// blocks with item in place of was, the other blocks the same ones; null when no block holds was.
export function replaceInBlocks<T>(blocks: readonly T[][], was: T, item: T): T[][] | null {
  for (let b = blocks.length - 1; b >= 0; b--) {
    const i = blocks[b].lastIndexOf(was);
    if (i < 0) continue;
    const block = blocks[b].slice();
    block[i] = item;
    const out = blocks.slice();
    out[b] = block;
    return out;
  }
  return null;
}

// The gap below an entry, in its em.
const ENTRY_GAP_EM = 0.8;

// The height in an entry's em of a block whose entries are not there: what it measured, or the
// sum of its entries' estimated heights and gaps.
export function blockHeight(items: Pick<ViewItem, 'kind' | 'text'>[], measured: number | null): number {
  if (measured !== null && measured > 0) return measured;
  let em = 0;
  for (const item of items) em += placeholderHeight(item, null) + ENTRY_GAP_EM;
  return em;
}

type Callback = (near: boolean) => void;

// One observer per transcript viewport: the margin must extend the scrolling viewport itself,
// which would otherwise clip every entry outside it.
const observers = new Map<Element | null, { observer: IntersectionObserver; count: number }>();
const watched = new Map<Element, Callback>();

// Tells callback whether node is within 800 px above or below the visible area; without a
// visibility facility everything counts as near.
export function observeMessage(node: Element, callback: Callback): () => void {
  if (typeof IntersectionObserver !== 'function') {
    callback(true);
    return () => {};
  }
  const root = node.closest('.chat-viewport, .child-viewport');
  let entry = observers.get(root);
  if (!entry) {
    const observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries) watched.get(e.target)?.(e.isIntersecting);
      },
      { root, rootMargin: `${NEAR_MARGIN_PX}px 0px ${NEAR_MARGIN_PX}px 0px` },
    );
    entry = { observer, count: 0 };
    observers.set(root, entry);
  }
  const mine = entry;
  mine.count++;
  watched.set(node, callback);
  mine.observer.observe(node);
  return () => {
    if (!watched.delete(node)) return;
    mine.observer.unobserve(node);
    if (--mine.count === 0) {
      mine.observer.disconnect();
      observers.delete(root);
    }
  };
}

// Whether the page's selection is a real one that touches node.
export function selectionTouches(node: Node): boolean {
  const sel = typeof getSelection === 'function' ? getSelection() : null;
  if (!sel || sel.isCollapsed || sel.rangeCount === 0) return false;
  for (let i = 0; i < sel.rangeCount; i++) {
    if (sel.getRangeAt(i).intersectsNode(node)) return true;
  }
  return false;
}
