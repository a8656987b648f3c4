// Text selections in the transcript: telling a view that the selection is in it (so that it
// does not replace the text under it), and letting a selection start on a control or run over a
// draggable row without pressing or dragging it.

type SelectionCallback = (selected: boolean) => void;

const watchers = new Map<Element, SelectionCallback>();
const holding = new Set<Element>();

function contains(element: Element, node: Node | null): boolean {
  return node !== null && element.contains(node);
}

function onSelectionChange() {
  const sel = document.getSelection();
  const now = new Set<Element>();
  if (sel && sel.rangeCount > 0 && !sel.isCollapsed && sel.toString() !== '') {
    for (const element of watchers.keys()) {
      if (contains(element, sel.anchorNode) || contains(element, sel.focusNode)) now.add(element);
    }
  }
  for (const element of [...holding]) {
    if (!now.has(element)) {
      holding.delete(element);
      watchers.get(element)?.(false);
    }
  }
  for (const element of now) {
    if (!holding.has(element)) {
      holding.add(element);
      watchers.get(element)?.(true);
    }
  }
}

// Tells callback true when the page's selection starts or ends inside element and false when it
// leaves; returns the remover.
export function watchMarkdownSelection(element: Element, callback: SelectionCallback): () => void {
  if (typeof document === 'undefined') return () => {};
  if (watchers.size === 0) document.addEventListener('selectionchange', onSelectionChange);
  watchers.set(element, callback);
  return () => {
    watchers.delete(element);
    holding.delete(element);
    if (watchers.size === 0) document.removeEventListener('selectionchange', onSelectionChange);
  };
}

export const DRAG_THRESHOLD_PX = 4;

const CONTROL = 'button, summary, [role="button"]';
const LAYOUT_HANDLE = '[data-layout-handle], [role="separator"]';

interface CaretPosition {
  node: Node;
  offset: number;
}

function caretAt(x: number, y: number): CaretPosition | null {
  const doc = document as Document & {
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
  };
  if (doc.caretPositionFromPoint) {
    const p = doc.caretPositionFromPoint(x, y);
    return p ? { node: p.offsetNode, offset: p.offset } : null;
  }
  const range = document.caretRangeFromPoint?.(x, y);
  return range ? { node: range.startContainer, offset: range.startOffset } : null;
}

// Installs the page-wide selection protection; returns its remover.
export function protectTextSelection(): () => void {
  let press: { x: number; y: number } | null = null;
  let caret: CaretPosition | null = null;
  let dragged = false;
  let pausedRow: HTMLElement | null = null;

  const restoreRow = () => {
    if (pausedRow) pausedRow.setAttribute('draggable', 'true');
    pausedRow = null;
  };
  const clear = () => {
    restoreRow();
    press = null;
    caret = null;
    dragged = false;
  };

  const onDown = (e: PointerEvent) => {
    clear();
    const target = e.target instanceof Element ? e.target : null;
    if (!target || target.closest(LAYOUT_HANDLE)) return;
    if (e.button !== 0) return;
    press = { x: e.clientX, y: e.clientY };
    const row = target.closest<HTMLElement>('[draggable="true"]');
    const selectable = target.closest('[data-selectable-text]');
    const control = target.closest(CONTROL);
    // A control inside a draggable row is its drag handle, unless it is marked as text.
    if (control && (!row || selectable)) caret = caretAt(e.clientX, e.clientY);
    if (selectable && row && row.contains(selectable)) {
      row.setAttribute('draggable', 'false');
      pausedRow = row;
    }
  };

  const onMove = (e: PointerEvent) => {
    if (!press) return;
    if (!dragged && Math.hypot(e.clientX - press.x, e.clientY - press.y) <= DRAG_THRESHOLD_PX) return;
    dragged = true;
    if (!caret) return;
    const to = caretAt(e.clientX, e.clientY);
    const sel = document.getSelection();
    if (to && sel) {
      sel.setBaseAndExtent(caret.node, caret.offset, to.node, to.offset);
      e.preventDefault();
    }
  };

  const onClick = (e: MouseEvent) => {
    const sel = document.getSelection();
    if (dragged && e.isTrusted && sel && !sel.isCollapsed && sel.toString() !== '') {
      e.preventDefault();
      e.stopPropagation();
    }
    press = null;
    caret = null;
    dragged = false;
  };

  const listeners: Array<[EventTarget, string, EventListener]> = [
    [document, 'pointerdown', onDown as EventListener],
    [document, 'pointermove', onMove as EventListener],
    [document, 'click', onClick as EventListener],
    // The click that follows a release must still see the drag: a release gives the row back
    // its dragging, and the click (or the next press) clears the rest.
    [document, 'pointerup', restoreRow],
    [document, 'pointercancel', clear],
    // Only the window's own blur: in the capture phase every element's blur passes here too.
    [window, 'blur', (e: Event) => e.target === window && clear()],
  ];
  for (const [on, name, fn] of listeners) on.addEventListener(name, fn, true);
  return () => {
    for (const [on, name, fn] of listeners) on.removeEventListener(name, fn, true);
    clear();
  };
}
