import { describe, expect, test } from 'vitest';
import { NEAR_MARGIN_PX, drawnTail } from './visibility';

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
