// Page zoom by keyboard. Ctrl (the platform's command key on Linux) with "+", "=", "-" or "0"
// moves through fixed levels; transcripts keep the paragraph at their top, or stay at the end.
export const ZOOM_LEVELS = [0.5, 0.67, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;

export interface ZoomKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

// The level after a key press, or null when the key is not a zoom key.
export function zoomAfterKey(current: number, e: ZoomKey): number | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.isComposing || e.keyCode === 229) return null;
  if (e.key === '+' || e.key === '=') {
    return ZOOM_LEVELS.find((l) => l > current) ?? ZOOM_LEVELS[ZOOM_LEVELS.length - 1];
  }
  if (e.key === '-') {
    return [...ZOOM_LEVELS].reverse().find((l) => l < current) ?? ZOOM_LEVELS[0];
  }
  if (e.key === '0') return 1;
  return null;
}

export const VIEWPORT_SELECTOR = '.chat-viewport, .child-viewport';
const ANCHOR_SELECTOR =
  '.markdown p, .markdown li, .markdown pre, .user-text, .message-item';

// Within 2 px of the end counts as the end.
export const BOTTOM_THRESHOLD = 2;

export function atBottom(el: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_THRESHOLD;
}

interface Noted {
  viewport: HTMLElement;
  anchor: Element | null;
  top: number;
  bottom: boolean;
}

// The element nearest to the viewport's top edge that still shows below it.
function findAnchor(viewport: HTMLElement): { anchor: Element | null; top: number } {
  const viewTop = viewport.getBoundingClientRect().top;
  let best: Element | null = null;
  let bestTop = 0;
  let bestDistance = Infinity;
  for (const el of viewport.querySelectorAll(ANCHOR_SELECTOR)) {
    const r = el.getBoundingClientRect();
    if (r.bottom <= viewTop) continue;
    const d = Math.abs(r.top - viewTop);
    if (d < bestDistance) {
      bestDistance = d;
      best = el;
      bestTop = r.top;
    }
  }
  return { anchor: best, top: bestTop };
}

export function setZoom(level: number): void {
  const noted: Noted[] = [];
  for (const viewport of document.querySelectorAll<HTMLElement>(VIEWPORT_SELECTOR)) {
    if (viewport.clientHeight === 0) continue;
    const { anchor, top } = findAnchor(viewport);
    noted.push({ viewport, anchor, top, bottom: atBottom(viewport) });
  }
  document.documentElement.style.setProperty('--app-zoom', String(level));
  for (const n of noted) {
    if (n.bottom) {
      n.viewport.scrollTo({ top: n.viewport.scrollHeight, behavior: 'instant' });
    } else if (n.anchor) {
      const moved = n.anchor.getBoundingClientRect().top - n.top;
      n.viewport.scrollBy({ top: moved, behavior: 'instant' });
    }
  }
}

export function installZoomShortcuts(): () => void {
  let level = 1;
  const onKey = (e: KeyboardEvent) => {
    const next = zoomAfterKey(level, e);
    if (next === null) return;
    e.preventDefault();
    level = next;
    setZoom(level);
  };
  window.addEventListener('keydown', onKey);
  return () => {
    window.removeEventListener('keydown', onKey);
    document.documentElement.style.removeProperty('--app-zoom');
  };
}

// Images, media and text of a transcript are never dragged out of it.
export function protectTranscriptDrag(): () => void {
  const onDragStart = (e: DragEvent) => {
    const target = e.target;
    const el = target instanceof Element ? target : (target as Node | null)?.parentElement;
    if (!el?.closest(VIEWPORT_SELECTOR)) return;
    e.preventDefault();
    e.stopPropagation();
  };
  document.addEventListener('dragstart', onDragStart, true);
  return () => document.removeEventListener('dragstart', onDragStart, true);
}
