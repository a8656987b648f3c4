// The split-pane trees of the terminal panel. A tree is a leaf (one terminal) or a split of two
// parts named by the terminal whose creation made it. Every function here is pure: it builds new
// nodes and never changes the ones it is given.

export type PaneDirection = 'vertical' | 'horizontal';

export interface PaneLeaf {
  id: string;
}

export interface PaneSplit {
  split: string;
  // "vertical": the parts side by side, first on the left; "horizontal": stacked, first on top.
  direction: PaneDirection;
  // Share of the first part, 0.1 to 0.9.
  ratio: number;
  first: PaneNode;
  second: PaneNode;
}

export type PaneNode = PaneLeaf | PaneSplit;

export interface PaneRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PaneGrip extends PaneRect {
  id: string;
  direction: PaneDirection;
  ratio: number;
}

export interface PaneLayout {
  panes: Record<string, PaneRect>;
  grips: PaneGrip[];
}

export const MIN_PANE_RATIO = 0.1;
export const MAX_PANE_RATIO = 0.9;

export function isSplit(node: PaneNode): node is PaneSplit {
  return 'split' in node;
}

export function paneIDs(node: PaneNode | null | undefined): string[] {
  if (!node) return [];
  if (!isSplit(node)) return [node.id];
  return [...paneIDs(node.first), ...paneIDs(node.second)];
}

// The pane that takes over when id goes away: the nearest one on its own side of each split,
// else the closest one across it (the first of the part after, the last of the part before).
export function nearestPane(node: PaneNode, id: string, remaining: ReadonlySet<string>): string | null {
  if (!isSplit(node)) return null;
  if (paneIDs(node.first).includes(id)) {
    return nearestPane(node.first, id, remaining) ?? paneIDs(node.second).find((p) => remaining.has(p)) ?? null;
  }
  if (paneIDs(node.second).includes(id)) {
    return (
      nearestPane(node.second, id, remaining) ??
      paneIDs(node.first)
        .filter((p) => remaining.has(p))
        .at(-1) ??
      null
    );
  }
  return null;
}

export function splitPane(node: PaneNode, id: string, newID: string, direction: PaneDirection): PaneNode {
  if (!isSplit(node)) {
    if (node.id !== id) return node;
    return { split: newID, direction, ratio: 0.5, first: node, second: { id: newID } };
  }
  const first = splitPane(node.first, id, newID, direction);
  const second = splitPane(node.second, id, newID, direction);
  if (first === node.first && second === node.second) return node;
  return { ...node, first, second };
}

export function prunePanes(node: PaneNode, keep: ReadonlySet<string>): PaneNode | null {
  if (!isSplit(node)) return keep.has(node.id) ? node : null;
  const first = prunePanes(node.first, keep);
  const second = prunePanes(node.second, keep);
  if (first && second) {
    return first === node.first && second === node.second ? node : { ...node, first, second };
  }
  return first ?? second;
}

export function clampRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return 0.5;
  return Math.min(MAX_PANE_RATIO, Math.max(MIN_PANE_RATIO, ratio));
}

export function resizePane(node: PaneNode, name: string, ratio: number): PaneNode {
  if (!isSplit(node)) return node;
  if (node.split === name) return { ...node, ratio: clampRatio(ratio) };
  const first = resizePane(node.first, name, ratio);
  const second = resizePane(node.second, name, ratio);
  if (first === node.first && second === node.second) return node;
  return { ...node, first, second };
}

export function paneLayout(node: PaneNode | null | undefined): PaneLayout {
  const layout: PaneLayout = { panes: {}, grips: [] };
  const place = (n: PaneNode, r: PaneRect) => {
    if (!isSplit(n)) {
      layout.panes[n.id] = r;
      return;
    }
    layout.grips.push({ ...r, id: n.split, direction: n.direction, ratio: n.ratio });
    if (n.direction === 'vertical') {
      const w = r.width * n.ratio;
      place(n.first, { left: r.left, top: r.top, width: w, height: r.height });
      place(n.second, { left: r.left + w, top: r.top, width: r.width - w, height: r.height });
    } else {
      const h = r.height * n.ratio;
      place(n.first, { left: r.left, top: r.top, width: r.width, height: h });
      place(n.second, { left: r.left, top: r.top + h, width: r.width, height: r.height - h });
    }
  };
  if (node) place(node, { left: 0, top: 0, width: 1, height: 1 });
  return layout;
}
