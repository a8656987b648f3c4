import { describe, expect, it } from 'vitest';
import {
  type PaneNode,
  nearestPane,
  paneIDs,
  paneLayout,
  prunePanes,
  resizePane,
  splitPane,
} from './terminalPanes';

const leaf = (id: string): PaneNode => ({ id });
const v = (split: string, first: PaneNode, second: PaneNode, ratio = 0.5): PaneNode => ({
  split,
  direction: 'vertical',
  ratio,
  first,
  second,
});
const h = (split: string, first: PaneNode, second: PaneNode, ratio = 0.5): PaneNode => ({
  split,
  direction: 'horizontal',
  ratio,
  first,
  second,
});

// A | (B over C), then D beside C: A | (B over (C | D)).
const tree = v('B', leaf('A'), h('C', leaf('B'), v('D', leaf('C'), leaf('D'))));

// Deep-frozen copies show that no function changes what it is given.
function frozen<T>(value: T): T {
  const copy = structuredClone(value);
  const freeze = (o: unknown) => {
    if (o && typeof o === 'object') {
      Object.values(o).forEach(freeze);
      Object.freeze(o);
    }
  };
  freeze(copy);
  return copy;
}

describe('paneIDs', () => {
  it.each([
    ['a leaf', leaf('A'), ['A']],
    ['a nested tree, first parts first', tree, ['A', 'B', 'C', 'D']],
    ['no tree', null, []],
  ])('%s', (_what, node, want) => {
    expect(paneIDs(node)).toEqual(want);
  });
});

describe('nearestPane', () => {
  const all = (...ids: string[]) => new Set(ids);
  it.each([
    ['a lone leaf has none', leaf('A'), 'A', all(), null],
    ['the neighbour across a simple split', v('B', leaf('A'), leaf('B')), 'A', all('B'), 'B'],
    ['the last of the first part for a second part', v('B', leaf('A'), leaf('B')), 'B', all('A'), 'A'],
    ['inside its own part first', tree, 'C', all('A', 'B', 'D'), 'D'],
    ['D falls back to C, its own split', tree, 'D', all('A', 'B', 'C'), 'C'],
    ['B takes the first remaining of its second part', tree, 'B', all('A', 'C', 'D'), 'C'],
    ['A takes the first remaining id of the second part', tree, 'A', all('C', 'D'), 'C'],
    ['C with D gone too falls back to B', tree, 'C', all('A', 'B'), 'B'],
    ['B with nothing after it left goes to A', tree, 'B', all('A'), 'A'],
    ['an id outside the tree has none', tree, 'X', all('A', 'B', 'C', 'D'), null],
    ['nothing remaining gives none', tree, 'A', all(), null],
  ])('%s', (_what, node, id, remaining, want) => {
    expect(nearestPane(frozen(node), id, remaining)).toBe(want);
  });
});

describe('splitPane', () => {
  it('makes the leaf a split named by the new id, old leaf first', () => {
    expect(splitPane(frozen(leaf('A')), 'A', 'B', 'vertical')).toEqual(v('B', leaf('A'), leaf('B')));
  });

  it('splits a leaf deep inside and keeps every other node', () => {
    const before = frozen(tree);
    const after = splitPane(before, 'D', 'E', 'horizontal');
    expect(after).toEqual(v('B', leaf('A'), h('C', leaf('B'), v('D', leaf('C'), h('E', leaf('D'), leaf('E'))))));
    expect((after as { first: PaneNode }).first).toBe((before as { first: PaneNode }).first);
    expect(before).toEqual(tree);
  });

  it('gives the same tree back when the id is not in it', () => {
    const before = frozen(tree);
    expect(splitPane(before, 'X', 'E', 'vertical')).toBe(before);
  });
});

describe('prunePanes', () => {
  it.each([
    ['a kept leaf', leaf('A'), ['A'], leaf('A')],
    ['a dropped leaf', leaf('A'), [], null],
    ['a split with both parts kept', v('B', leaf('A'), leaf('B')), ['A', 'B'], v('B', leaf('A'), leaf('B'))],
    ['a split with one part left becomes that part', v('B', leaf('A'), leaf('B')), ['B'], leaf('B')],
    ['a nested split collapses upward', tree, ['A', 'D'], v('B', leaf('A'), leaf('D'))],
    ['dropping the first part keeps the second whole', tree, ['B', 'C', 'D'], h('C', leaf('B'), v('D', leaf('C'), leaf('D')))],
    ['nothing kept', tree, ['X'], null],
  ])('%s', (_what, node, keep, want) => {
    expect(prunePanes(frozen(node), new Set(keep))).toEqual(want);
  });
});

describe('resizePane', () => {
  it.each([
    ['the named split gets the ratio', 'C', 0.3, 0.3],
    ['below the floor clamps to 0.1', 'C', 0.01, 0.1],
    ['above the ceiling clamps to 0.9', 'C', 1.5, 0.9],
  ])('%s', (_what, name, ratio, want) => {
    const before = frozen(tree);
    const after = resizePane(before, name, ratio) as { second: { ratio: number } };
    expect(after.second.ratio).toBe(want);
    expect(before).toEqual(tree);
  });

  it('leaves a tree without that split as it is', () => {
    const before = frozen(tree);
    expect(resizePane(before, 'X', 0.3)).toBe(before);
  });
});

describe('paneLayout', () => {
  it('gives one lone leaf the whole body and no grip', () => {
    expect(paneLayout(leaf('A'))).toEqual({ panes: { A: { left: 0, top: 0, width: 1, height: 1 } }, grips: [] });
  });

  it('places nested splits by their ratios, one grip per split with its whole rectangle', () => {
    const layout = paneLayout(v('B', leaf('A'), h('C', leaf('B'), leaf('C'), 0.25), 0.4));
    expect(layout.panes.A).toEqual({ left: 0, top: 0, width: 0.4, height: 1 });
    expect(layout.panes.B.left).toBeCloseTo(0.4);
    expect(layout.panes.B.width).toBeCloseTo(0.6);
    expect(layout.panes.B.top).toBe(0);
    expect(layout.panes.B.height).toBeCloseTo(0.25);
    expect(layout.panes.C.top).toBeCloseTo(0.25);
    expect(layout.panes.C.height).toBeCloseTo(0.75);
    expect(layout.grips).toEqual([
      { left: 0, top: 0, width: 1, height: 1, id: 'B', direction: 'vertical', ratio: 0.4 },
      { left: 0.4, top: 0, width: 0.6, height: 1, id: 'C', direction: 'horizontal', ratio: 0.25 },
    ]);
  });

  it('lays out nothing for no tree', () => {
    expect(paneLayout(null)).toEqual({ panes: {}, grips: [] });
  });
});
