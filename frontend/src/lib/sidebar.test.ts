import { describe, expect, it } from 'vitest';
import {
  SIDEBAR_DEFAULT,
  SIDEBAR_MAX,
  SIDEBAR_MIN,
  clampSidebarRatio,
  fuzzyScore,
  historySearchIndex,
  normalize,
  rankHistory,
  readSidebarRatio,
  rowDisplayName,
  scrollGeometry,
  sidebarRatioAfterDrag,
  treeRows,
  validTitle,
} from './sidebar';

describe('sidebar width', () => {
  it.each([
    ['stored 0.5 opens at the maximum', readSidebarRatio('0.5'), SIDEBAR_MAX],
    ['a stored text that is no number opens at the default', readSidebarRatio('wide'), SIDEBAR_DEFAULT],
    ['nothing stored', readSidebarRatio(null), SIDEBAR_DEFAULT],
    ['below the minimum', clampSidebarRatio(0.01), SIDEBAR_MIN],
    ['not finite', clampSidebarRatio(Infinity), SIDEBAR_DEFAULT],
    ['in range', clampSidebarRatio(0.25), 0.25],
    ['drag adds movement over width times zoom', sidebarRatioAfterDrag(0.2, 100, 1000, 2), 0.25],
    ['drag with no width keeps the clamped start', sidebarRatioAfterDrag(0.9, 100, 0, 1), SIDEBAR_MAX],
    ['drag with no zoom keeps the start', sidebarRatioAfterDrag(0.2, 100, 1000, 0), 0.2],
    ['drag past the edge clamps', sidebarRatioAfterDrag(0.2, -900, 1000, 1), SIDEBAR_MIN],
  ])('%s', (_what, got, want) => {
    expect(got).toBeCloseTo(want, 10);
  });
});

describe('history search', () => {
  it('normalizes compatibility forms and drops combining marks', () => {
    expect(normalize('Café ﬁle Ｘ')).toBe('cafe file x');
  });

  it.each([
    ['at the start', 'deploy notes', 'deploy', 1100],
    ['inside, five characters in', '/srv/deploy', 'deploy', 995],
    ['far inside, the position counts at most 100', `${'x'.repeat(150)}ab`, 'ab', 900],
    // d at 0, right after position -1 (+12 +8); b at 5 after "_" (+1 +8, gap of 4): 25
    ['fuzzy over a word start', 'docs_build', 'db', 25],
    // a,b adjacent: a at 0 (+12 +8, follows position -1), b at 1 (+12)
    ['fuzzy adjacent letters score more', 'abx', 'ab', 1100],
    ['letters out of order', 'ba', 'ab', -Infinity],
    ['a letter missing', 'abc', 'abz', -Infinity],
  ])('fuzzyScore %s', (_what, text, query, want) => {
    expect(fuzzyScore(text, query)).toBe(want);
  });

  it('scores gaps, capped at 20, and word starts in the fuzzy pass', () => {
    // a at 0: +12 (follows -1) +8 (start); c at 30: +1, gap 29 capped to -20
    expect(fuzzyScore(`a${'z'.repeat(29)}c`, 'ac')).toBe(12 + 8 + 1 - 20);
  });

  const rows = [
    { id: 'r1', title: 'Other work', directory: '/srv/deploy/app' },
    { id: 'r2', title: 'Deploy pipeline', summary: 'ship it' },
    { id: 'r3', summary: 'unrelated' },
    { id: 'r4', title: 'deploy docs', model: 'gpt-x' },
  ];
  const index = historySearchIndex(rows);
  const ids = (q: string) => rankHistory(index, q).map((r) => r.id);

  it.each([
    // A title-start match (1000 + 100 + 30) ranks above a folder-path match five characters in.
    ['deploy', ['r2', 'r4', 'r1']],
    ['', ['r1', 'r2', 'r3', 'r4']],
    ['   ', ['r1', 'r2', 'r3', 'r4']],
    // Both words must match some field.
    ['deploy gpt', ['r4']],
    ['DÉPLOY  SHIP', ['r2']],
    ['nothing-matches-this', []],
  ])('rankHistory %j', (query, want) => {
    expect(ids(query)).toEqual(want);
  });

  it('keeps list order for equal scores', () => {
    const same = historySearchIndex([
      { id: 'b', title: 'alpha' },
      { id: 'a', title: 'alpha' },
    ]);
    expect(rankHistory(same, 'alpha').map((r) => r.id)).toEqual(['b', 'a']);
  });
});

describe('treeRows', () => {
  const shape = (rows: ReturnType<typeof treeRows>) => rows.map((r) => `${r.summary.id}:${r.level}${r.hasChildren ? '+' : ''}`);
  it.each([
    ['nests children under parents in order', [{ id: 'a' }, { id: 'b', parentAgentId: 'a' }, { id: 'c' }, { id: 'd', parentAgentId: 'b' }], [], ['a:0+', 'b:1+', 'd:2', 'c:0']],
    ['a parent naming itself is a root', [{ id: 'a', parentAgentId: 'a' }], [], ['a:0']],
    ['an unknown parent makes a root', [{ id: 'a', parentAgentId: 'ghost' }], [], ['a:0']],
    ['a parent cycle still shows both', [{ id: 'a', parentAgentId: 'b' }, { id: 'b', parentAgentId: 'a' }], [], ['a:0+', 'b:1+']],
    ['collapsed summaries hide their descendants', [{ id: 'a' }, { id: 'b', parentAgentId: 'a' }, { id: 'c', parentAgentId: 'b' }, { id: 'x' }], ['a'], ['a:0+', 'x:0']],
    ['a later duplicate replaces the data, keeps the place', [{ id: 'a', name: 'old' }, { id: 'b' }, { id: 'a', name: 'new', parentAgentId: 'b' }], [], ['b:0+', 'a:1']],
  ])('%s', (_what, list, collapsed, want) => {
    expect(shape(treeRows(list, new Set(collapsed)))).toEqual(want);
  });

  it('takes the later duplicate data', () => {
    expect(treeRows([{ id: 'a', name: 'old' }, { id: 'a', name: 'new' }], new Set())[0].summary.name).toBe('new');
  });
});

describe('row texts', () => {
  it.each([
    ['pending title first', { id: 'x', title: 't', summary: 's' }, 'p', 'p'],
    ['title', { id: 'x', title: 't', summary: 's' }, undefined, 't'],
    ['summary', { id: 'x', summary: 's' }, undefined, 's'],
    ['untitled third row in code mode', { id: 'x' }, undefined, 'Code session 3'],
  ])('display name: %s', (_what, row, pending, want) => {
    expect(rowDisplayName(row, 2, 'Code', pending)).toBe(want);
  });

  it.each([
    ['  trimmed  ', 'trimmed'],
    ['', null],
    ['   ', null],
    ['a'.repeat(120), 'a'.repeat(120)],
    ['a'.repeat(121), null],
    ['😀'.repeat(120), '😀'.repeat(120)],
    ['tab\there', null],
    ['del\u007f', null],
    ['next line \u0085 passes', 'next line \u0085 passes'],
  ])('validTitle %j', (draft, want) => {
    expect(validTitle(draft)).toBe(want);
  });
});

describe('scroll bar geometry', () => {
  it.each([
    // visible 208: track 200; thumb 200*208/1040 = 40; travel 160; half way
    [208, 1040, 416, { track: 200, thumb: 40, travel: 160, offset: 80 }],
    // very long content: the thumb stays 28 high
    [108, 100000, 0, { track: 100, thumb: 28, travel: 72, offset: 0 }],
    // content shorter than the track
    [108, 50, 0, { track: 100, thumb: 100, travel: 0, offset: 0 }],
    // tiny element: no negative track
    [4, 100, 10, { track: 0, thumb: 0, travel: 0, offset: 0 }],
  ])('visible %d content %d at %d', (visible, content, position, want) => {
    expect(scrollGeometry(visible, content, position)).toEqual(want);
  });
});
