import { describe, expect, it } from 'vitest';
import { itemLines } from './items';

describe('itemLines', () => {
  it('gives the texts of the greeting and its notices, in order', () => {
    const system = (text: string) => ({ kind: 'system', text, done: true, expanded: false, success: false });
    const items = [
      system('Lumect v-dev ready. Serving m at directory /w'),
      system('Sandbox session · isolation is restored when execution resumes.'),
      system('a notice\nof two lines'),
    ];
    expect(itemLines(items)).toEqual([
      'Lumect v-dev ready. Serving m at directory /w',
      'Sandbox session · isolation is restored when execution resumes.',
      'a notice\nof two lines',
    ]);
  });

  it.each([
    ['null', null],
    ['an object', { text: 'x' }],
    ['a text', 'Lumect'],
  ])('shows nothing for a reply that is %s', (_what, reply) => {
    expect(itemLines(reply)).toEqual([]);
  });

  it('skips entries without a text', () => {
    expect(itemLines([null, 3, { kind: 'system' }, { text: 7 }, { text: '' }, { text: 'kept' }])).toEqual(['kept']);
  });
});
