import { describe, expect, it } from 'vitest';
import {
  HISTORY_LIMIT,
  type PromptHistory,
  emptyHistory,
  historyKey,
  parseStoredHistory,
  recallNext,
  recallPrevious,
  remember,
} from './composerHistory';

function withEntries(...entries: string[]): PromptHistory {
  return { ...emptyHistory(), entries };
}

describe('history key', () => {
  it.each([
    ['p-1', 'code', '/home/u/proj', 'lumect-prompt-history:p-1:code:/home/u/proj'],
    ['', 'office', '/tmp/a', 'lumect-prompt-history:local:office:/tmp/a'],
    [undefined, 'claw', '/tmp/a', 'lumect-prompt-history:local:claw:/tmp/a'],
    ['p-1', 'code', '/home/u/other', 'lumect-prompt-history:p-1:code:/home/u/other'],
  ])('profile %j, mode %s and folder %s give %s', (profile, mode, folder, want) => {
    expect(historyKey(profile, mode, folder)).toBe(want);
  });
});

describe('remembering', () => {
  it('skips blanks and immediate repeats but keeps older repeats', () => {
    let h = emptyHistory();
    for (const t of ['a', 'a', '  ', '', 'b', 'a']) h = remember(h, t);
    expect(h.entries).toEqual(['a', 'b', 'a']);
  });

  it('keeps the newest 1,000 entries and ends a recall', () => {
    let h = emptyHistory();
    for (let i = 0; i < HISTORY_LIMIT + 5; i++) h = remember(h, `p${i}`);
    expect(h.entries.length).toBe(HISTORY_LIMIT);
    expect(h.entries[0]).toBe('p5');
    const recalling = recallPrevious(h, 'draft')!.history;
    expect(remember(recalling, `p${HISTORY_LIMIT + 4}`).offset).toBe(0);
  });

  it.each([
    [null, []],
    ['not json', []],
    ['{"a":1}', []],
    ['["x", 3, null, "y"]', ['x', 'y']],
  ])('reads the stored value %j as %j', (stored, want) => {
    expect(parseStoredHistory(stored)).toEqual(want);
  });
});

describe('recall', () => {
  it('goes back newest first, stops at the oldest and comes forward to the saved draft', () => {
    const steps: string[] = [];
    let h = withEntries('first', 'second', 'third');
    for (let i = 0; i < 4; i++) {
      const r = recallPrevious(h, 'my draft');
      if (!r) {
        steps.push('(none)');
        continue;
      }
      h = r.history;
      steps.push(r.text);
    }
    for (let i = 0; i < 4; i++) {
      const r = recallNext(h);
      if (!r) {
        steps.push('(none)');
        continue;
      }
      h = r.history;
      steps.push(r.text);
    }
    expect(steps).toEqual(['third', 'second', 'first', '(none)', 'second', 'third', 'my draft', '(none)']);
  });

  it('has nothing to recall in an empty history', () => {
    expect(recallPrevious(emptyHistory(), 'x')).toBeNull();
    expect(recallNext(emptyHistory())).toBeNull();
  });
});
