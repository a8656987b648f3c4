import { describe, expect, it } from 'vitest';
import { type ConversationTab, maxTabs, navigateTabs, reorderTabs } from './tabs';

const tab = (key: string, id = key.toLowerCase(), title = key) => ({ key, id, title });
const keys = (tabs: ConversationTab[]) => tabs.map((t) => t.key).join(',');
const ten = Array.from({ length: maxTabs }, (_, i) => tab(`K${i}`));

describe('navigateTabs', () => {
  it.each([
    ['replaces the active tab', [tab('A'), tab('B'), tab('C')], 'B', tab('D'), false, 'A,D,C'],
    ['appends when asked', [tab('A'), tab('B'), tab('C')], 'B', tab('D'), true, 'A,B,C,D'],
    ['replaces a tab of the same key in place', [tab('A'), tab('B')], 'A', tab('B', 'b2', 'new'), true, 'A,B'],
    ['refuses an eleventh tab', ten, 'K0', tab('X'), true, ten.map((t) => t.key).join(',')],
    ['no active tab: the new tab alone', [tab('A'), tab('B')], 'gone', tab('C'), false, 'C'],
    ['empty list', [], '', tab('A'), false, 'A'],
  ])('%s', (_what, tabs, active, next, append, want) => {
    expect(keys(navigateTabs(tabs, active, next, append))).toBe(want);
  });

  it('takes the new tab data for a known key', () => {
    const out = navigateTabs([tab('A'), tab('B')], 'A', tab('B', 'b2', 'Renamed'));
    expect(out[1]).toEqual(tab('B', 'b2', 'Renamed'));
  });

  it('leaves its input alone', () => {
    const tabs = [tab('A')];
    navigateTabs(tabs, 'A', tab('B'));
    expect(keys(tabs)).toBe('A');
  });
});

describe('reorderTabs', () => {
  const abc = [tab('A'), tab('B'), tab('C')];
  it.each([
    ['moves a tab in front of another', 'C', 'A', 'C,A,B'],
    ['moves forward', 'A', 'C', 'B,A,C'],
    ['to the end when the other is unknown', 'A', 'Z', 'B,C,A'],
    ['a missing tab leaves the list', 'Z', 'A', 'A,B,C'],
    ['equal keys leave the list', 'B', 'B', 'A,B,C'],
  ])('%s', (_what, key, before, want) => {
    expect(keys(reorderTabs(abc, key, before))).toBe(want);
  });
});
