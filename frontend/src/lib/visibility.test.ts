import { describe, expect, test } from 'vitest';
import { NEAR_MARGIN_PX, blockHeight, blocksOf, drawnTail, replaceInBlocks } from './visibility';

const item = (kind: string, chars = 0) => ({ kind, text: 'x'.repeat(chars) });

describe('drawnTail', () => {
  // Budget: twice the viewport and both margins, 2 * (200 + 1600) = 3,600 px.
  const viewport = 200;
  const budget = 2 * (viewport + 2 * NEAR_MARGIN_PX);

  test.each([
    // Tool entries are 2.5 em: 3,600 / 25 px = 144 of them fill the budget.
    ['a long list of tool entries', Array.from({ length: 2000 }, () => item('tool-call')), 10, 2000 - 144],
    // A short list is drawn whole.
    ['a list shorter than the budget', Array.from({ length: 10 }, () => item('tool-result')), 10, 0],
    ['an empty list', [], 10, 0],
    // One answer taller than the budget is drawn on its own (1.6 em per 100 characters).
    ['a very long last answer', [item('user', 10), item('assistant', 100_000)], 10, 1],
  ])('%s', (_name, items, emPx, first) => {
    expect(drawnTail(items, viewport, emPx)).toBe(first);
  });

  test('the drawn tail covers the budget by the estimated heights', () => {
    const items = Array.from({ length: 500 }, (_, i) => item(i % 2 ? 'assistant' : 'tool-call', (i * 37) % 900));
    const first = drawnTail(items, viewport, 13);
    const est = (it: { kind: string; text: string }) =>
      13 * (it.kind === 'assistant' ? Math.max(2, 1.6 * Math.ceil(it.text.length / 100)) : 2.5);
    const covered = items.slice(first).reduce((sum, it) => sum + est(it), 0);
    expect(covered).toBeGreaterThanOrEqual(budget);
    // Without its first entry it would fall short: nothing more is drawn than needed.
    expect(covered - est(items[first])).toBeLessThan(budget);
  });
});

describe('blocksOf', () => {
  const list = (n: number) => Array.from({ length: n }, (_, i) => ({ i }));

  test.each([
    ['an empty list', 0, []],
    ['fewer than a block', 3, [3]],
    ['whole blocks', 8, [4, 4]],
    ['a partial last block', 10, [4, 4, 2]],
  ])('%s', (_name, n, sizes) => {
    const items = list(n);
    const blocks = blocksOf(items, [], 4);
    expect(blocks.map((b) => b.length)).toEqual(sizes);
    expect(blocks.flat()).toEqual(items);
  });

  test('an append keeps the blocks before the last, a change makes its block anew', () => {
    const items = list(10);
    const before = blocksOf(items, [], 4);
    const appended = blocksOf([...items, { i: 10 }], before, 4);
    expect(appended[0]).toBe(before[0]);
    expect(appended[1]).toBe(before[1]);
    expect(appended[2]).not.toBe(before[2]);
    expect(appended[2].map((x) => x.i)).toEqual([8, 9, 10]);

    const changed = [...items];
    changed[5] = { i: 55 };
    const after = blocksOf(changed, appended, 4);
    expect(after[0]).toBe(appended[0]);
    expect(after[1]).not.toBe(appended[1]);
    expect(after[1][1]).toBe(changed[5]);
    // Fewer items: the blocks past the end go.
    expect(blocksOf(items.slice(0, 5), after, 4).map((b) => b.length)).toEqual([4, 1]);
  });
});

describe('replaceInBlocks', () => {
  test('makes anew only the block that held the item', () => {
    const items = Array.from({ length: 10 }, (_, i) => ({ i }));
    const blocks = blocksOf(items, [], 4);
    const item = { i: 50 };
    const out = replaceInBlocks(blocks, items[5], item)!;
    expect(out[0]).toBe(blocks[0]);
    expect(out[2]).toBe(blocks[2]);
    expect(out[1].map((x) => x.i)).toEqual([4, 50, 6, 7]);
    expect(blocks[1][1]).toBe(items[5]);
    expect(replaceInBlocks(blocks, { i: 5 }, item)).toBeNull();
  });
});

describe('blockHeight', () => {
  test.each([
    // Estimated: each entry's placeholder height and the 0.8 em gap below it.
    ['tool entries', [item('tool-call'), item('tool-result')], null, 2 * (2.5 + 0.8)],
    ['a long answer', [item('assistant', 250)], null, 1.6 * 3 + 0.8],
    ['no entries', [], null, 0],
    // A measured height wins over the estimate.
    ['a measured block', [item('tool-call')], 42, 42],
    ['a zero measurement', [item('tool-call')], 0, 3.3],
  ])('%s', (_name, items, measured, em) => {
    expect(blockHeight(items, measured)).toBeCloseTo(em);
  });
});
