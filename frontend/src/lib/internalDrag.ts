// Drags that start and end inside the page: terminal tabs, the terminal panel, folders,
// conversations and conversation tabs. The web view may end such a drag as a native file drop
// without paths; routeNativeInternalDrop turns that back into the page's own drop.

export type InternalDragKind = 'terminal-tab' | 'terminal-panel' | 'folder' | 'conversation' | 'tab';

export const DRAG_TYPE_TERMINAL = 'application/x-lumect-terminal';
export const DRAG_TYPE_TERMINAL_PANEL = 'application/x-lumect-terminal-panel';
export const DRAG_TYPE_FOLDER = 'application/x-lumect-folder';
export const DRAG_TYPE_CONVERSATION = 'application/x-lumect-conversation';
export const DRAG_TYPE_TAB = 'application/x-lumect-tab';

export const INTERNAL_DROP_EVENT = 'lumect:internal-drop';

export interface InternalDrag {
  kind: InternalDragKind;
  id: string;
  consumed: boolean;
  ended: boolean;
}

export interface InternalDropDetail {
  kind: InternalDragKind;
  id: string;
  x: number;
  y: number;
}

// How long an ended drag is still known: the native drop may come after the page's drag end.
const ENDED_DRAG_LIFETIME = 1000;

let current: InternalDrag | null = null;
let expiry: ReturnType<typeof setTimeout> | null = null;

function cancelExpiry(): void {
  if (expiry !== null) clearTimeout(expiry);
  expiry = null;
}

export function beginInternalDrag(kind: InternalDragKind, id: string): void {
  cancelExpiry();
  current = { kind, id, consumed: false, ended: false };
}

export function endInternalDrag(): void {
  if (!current) return;
  current.ended = true;
  const ended = current;
  cancelExpiry();
  expiry = setTimeout(() => {
    expiry = null;
    if (current === ended) current = null;
  }, ENDED_DRAG_LIFETIME);
}

export function internalDragActive(): boolean {
  return current !== null && !current.ended;
}

export function consumeInternalDrag(): void {
  if (current) current.consumed = true;
}

export function currentInternalDrag(): Readonly<InternalDrag> | null {
  return current;
}

// The native drop hook's first question: is this our own drag? A drop with any non-blank path is
// a real file drop.
export function routeNativeInternalDrop(x: number, y: number, paths: readonly string[] | null | undefined): boolean {
  if (!current) return false;
  if ((paths ?? []).some((p) => typeof p === 'string' && p.trim() !== '')) return false;
  if (!current.consumed) {
    current.consumed = true;
    const detail: InternalDropDetail = { kind: current.kind, id: current.id, x, y };
    window.dispatchEvent(new CustomEvent(INTERNAL_DROP_EVENT, { detail }));
  }
  return true;
}
