import { describe, expect, it } from 'vitest';
import {
  COMPLETION_LIMIT,
  type SlashCompletion,
  applyCompletion,
  completionToken,
  matchingCompletions,
  normalizeCompletions,
} from './composerCompletion';

const entry = (name: string, kind: 'command' | 'skill' | 'profile' = 'command'): SlashCompletion => ({
  name,
  description: `about ${name}`,
  skill: kind === 'skill',
  profile: kind === 'profile',
});

const list = [
  entry('clear'),
  entry('export'),
  entry('help'),
  entry('model'),
  entry('models'),
  entry('Review', 'skill'),
  entry('reviewer', 'profile'),
  entry('scout', 'profile'),
];

describe('completion token', () => {
  it.each([
    ['/', { kind: 'command', prefix: '/', query: '', start: 0 }],
    ['/mod', { kind: 'command', prefix: '/', query: 'mod', start: 0 }],
    ['/mod el', null],
    ['/a/b', null],
    [' /mod', null],
    ['ask @', { kind: 'mention', prefix: '@', query: '', start: 4 }],
    ['@rev', { kind: 'mention', prefix: '@', query: 'rev', start: 0 }],
    ['ask\n$sc_o-1', { kind: 'mention', prefix: '$', query: 'sc_o-1', start: 4 }],
    ['mail@rev', null],
    ['ask @rev.', null],
    ['plain text', null],
  ])('%j gives %j', (before, want) => {
    expect(completionToken(before)).toEqual(want);
  });
});

describe('matching entries', () => {
  const names = (text: string, dismissed: string | null = null) =>
    matchingCompletions(list, completionToken(text), text, dismissed).map((e) => e.name);

  it.each([
    ['/', ['clear', 'export', 'help', 'model', 'models', 'Review']],
    ['/MOD', ['model', 'models']],
    ['/rev', ['Review']],
    ['/x', []],
    ['hi @', ['reviewer', 'scout']],
    ['hi @R', ['reviewer']],
    ['hi', []],
  ])('%j lists %j', (text, want) => {
    expect(names(text)).toEqual(want);
  });

  it('lists nothing for the text it was dismissed at, and again once the text changes', () => {
    expect(names('/mo', '/mo')).toEqual([]);
    expect(names('/mod', '/mo')).toEqual(['model', 'models']);
  });

  it('shows at most 30 entries', () => {
    const many = Array.from({ length: 40 }, (_, i) => entry(`cmd${i}`));
    expect(matchingCompletions(many, completionToken('/c'), '/c', null).length).toBe(COMPLETION_LIMIT);
  });

  it('keeps only well-formed entries of the backend', () => {
    expect(normalizeCompletions([{ name: 'a', description: 'd', skill: true }, { name: '' }, 'x', null])).toEqual([
      { name: 'a', description: 'd', skill: true, profile: false },
    ]);
    expect(normalizeCompletions(null)).toEqual([]);
  });
});

describe('completing', () => {
  it.each([
    // text, caret, entry, result, caret after
    ['/mo', 3, 'model', '/model ', 7],
    ['/mo', 2, 'model', '/model ', 7],
    ['ask @re', 7, 'reviewer', 'ask @reviewer ', 14],
    ['ask @re please', 7, 'reviewer', 'ask @reviewer please', 14],
    ['ask @rxyz more', 6, 'reviewer', 'ask @reviewer more', 14],
    ['ask @re, then', 7, 'reviewer', 'ask @reviewer , then', 14],
  ])('%j with the caret at %i and %s becomes %j', (text, caret, name, want, wantCaret) => {
    const token = completionToken(text.slice(0, caret))!;
    expect(applyCompletion(text, caret, token, entry(name))).toEqual({ text: want, caret: wantCaret });
  });
});
