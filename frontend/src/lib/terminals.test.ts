import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  CreateTerminal: vi.fn(),
  CreateTerminalFrom: vi.fn(),
  CloseTerminal: vi.fn(),
  RenameTerminal: vi.fn(),
  ListTerminals: vi.fn(),
  GetSettings: vi.fn(),
}));
vi.mock('./runtime', () => ({ App: api, EventsOn: () => () => {}, bindingAvailable: true }));

import {
  TERMINAL_NAME_TEXT,
  activeTerminal,
  applyTerminalPreferences,
  closePaneShortcut,
  closeTerminal,
  createTerminal,
  dockDestination,
  renameTerminal,
  reorderTerminals,
  selectAllShortcut,
  setTerminalSize,
  splitShortcut,
  splitTerminal,
  terminalError,
  terminalLayout,
  terminalPreferences,
  terminalSplits,
  terminals,
} from './terminals';

const info = (id: string) => ({ id, name: `Terminal ${id}`, directory: '/w', sandbox: false });
const ids = () => get(terminals).map((t) => t.id);

beforeEach(() => {
  for (const f of Object.values(api)) f.mockReset();
  terminals.set([]);
  terminalSplits.set([]);
  activeTerminal.set('');
  terminalError.set('');
  terminalLayout.set({ position: 'bottom', fraction: 0 });
});

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});
const cs = { ctrlKey: true, shiftKey: true };

describe('shortcuts leave the shell its own Ctrl keys', () => {
  it.each([
    [key('D', cs), 'vertical', false, false],
    [key('d', { ...cs, altKey: true }), 'horizontal', false, false],
    [key('W', cs), null, true, false],
    [key('A', cs), null, false, true],
    // What the shell must still get.
    [key('d', { ctrlKey: true }), null, false, false],
    [key('w', { ctrlKey: true }), null, false, false],
    [key('a', { ctrlKey: true }), null, false, false],
    [key('W', { ...cs, altKey: true }), null, false, false],
    [key('D', { ...cs, metaKey: true }), null, false, false],
  ])('%j: split %s, close %s, select all %s', (e, split, close, all) => {
    expect(splitShortcut(e)).toBe(split);
    expect(closePaneShortcut(e)).toBe(close);
    expect(selectAllShortcut(e)).toBe(all);
  });
});

describe('applyTerminalPreferences', () => {
  it.each([
    [{ terminalPosition: 'right', sidebarListLimit: 10, terminalScreenReader: true }, ['right', 10, true]],
    [{ terminalPosition: 'left', sidebarListLimit: 0, terminalScreenReader: 'yes' }, ['bottom', 6, false]],
    [{ sidebarListLimit: 'many' }, ['bottom', 6, false]],
    [{ sidebarListLimit: '12' }, ['bottom', 12, false]],
    [{ sidebarListLimit: 99 }, ['bottom', 30, false]],
    [{ sidebarListLimit: -3 }, ['bottom', 1, false]],
    [null, ['bottom', 6, false]],
  ])('%j', (settings, [position, limit, reader]) => {
    applyTerminalPreferences(settings);
    expect(get(terminalPreferences)).toEqual({
      terminalPosition: position,
      sidebarListLimit: limit,
      terminalScreenReader: reader,
    });
  });
});

describe('setTerminalSize', () => {
  it.each([
    [0.5, 0.5],
    [0.9, 0.8],
    [0.02, 0],
    [-1, 0],
    ['half', 0],
  ])('%s gives %s', (share, want) => {
    setTerminalSize(share);
    expect(get(terminalLayout).fraction).toBe(want);
  });
});

describe('dockDestination', () => {
  const rect = { left: 100, top: 0, width: 300, height: 300 };
  it.each([
    [350, 10, 'right'],
    [150, 250, 'bottom'],
    [350, 250, 'right'],
    [150, 150, null],
    [50, 250, null],
  ])('(%s, %s) gives %s', (x, y, want) => {
    expect(dockDestination(rect, x, y)).toBe(want);
  });
});

describe('creating and splitting', () => {
  it('splits the source in its tree and shows the new terminal; a failed split shows the source again', async () => {
    terminals.set([info('A')]);
    activeTerminal.set('A');
    api.CreateTerminalFrom.mockResolvedValueOnce(info('B'));
    await splitTerminal('A', 'vertical');
    expect(api.CreateTerminalFrom).toHaveBeenCalledWith('A', 80, 24);
    expect(ids()).toEqual(['A', 'B']);
    expect(get(activeTerminal)).toBe('B');
    expect(get(terminalSplits)).toEqual([
      { split: 'B', direction: 'vertical', ratio: 0.5, first: { id: 'A' }, second: { id: 'B' } },
    ]);

    api.CreateTerminalFrom.mockResolvedValueOnce(info('C'));
    await splitTerminal('B', 'horizontal');
    expect(get(terminalSplits)).toHaveLength(1);
    expect(get(terminalSplits)[0]).toMatchObject({ second: { split: 'C', direction: 'horizontal' } });

    activeTerminal.set('C');
    api.CreateTerminalFrom.mockRejectedValueOnce(new Error('at most 32 terminals may be open'));
    await splitTerminal('C', 'vertical');
    expect(get(terminalError)).toBe('at most 32 terminals may be open');
    expect(ids()).toEqual(['A', 'B', 'C']);
  });

  it('docks a first terminal at the preferred position', async () => {
    applyTerminalPreferences({ terminalPosition: 'right' });
    api.CreateTerminal.mockResolvedValueOnce(info('A'));
    await createTerminal();
    expect(get(terminalLayout)).toEqual({ position: 'right', fraction: 0.5 });
    applyTerminalPreferences({});
  });
});

describe('closing', () => {
  it('moves the focus to the nearest pane of the split, or to the terminal now at the closed one’s place', async () => {
    terminals.set([info('A'), info('B'), info('C')]);
    terminalSplits.set([{ split: 'B', direction: 'vertical', ratio: 0.5, first: { id: 'A' }, second: { id: 'B' } }]);
    terminalLayout.set({ position: 'bottom', fraction: 0.3 });
    api.CloseTerminal.mockResolvedValue(null);

    activeTerminal.set('A');
    await closeTerminal('A');
    expect(get(activeTerminal)).toBe('B');
    expect(get(terminalSplits)).toEqual([{ id: 'B' }]);

    terminals.set([info('B'), info('C'), info('D')]);
    activeTerminal.set('C');
    await closeTerminal('C');
    expect(get(activeTerminal)).toBe('D');

    activeTerminal.set('D');
    await closeTerminal('D');
    expect(get(activeTerminal)).toBe('B');
    await closeTerminal('B');
    expect(get(activeTerminal)).toBe('');
    expect(get(terminalLayout).fraction).toBe(0);
  });

  it('puts a terminal whose close failed back between the same neighbours, even after other closes', async () => {
    terminals.set(['A', 'B', 'C', 'D'].map(info));
    activeTerminal.set('B');
    terminalLayout.set({ position: 'bottom', fraction: 0.3 });
    let fail!: (err: Error) => void;
    api.CloseTerminal.mockImplementationOnce(() => new Promise((_, reject) => (fail = reject)));
    api.CloseTerminal.mockResolvedValue(null);
    const first = closeTerminal('B');
    await vi.waitFor(() => expect(ids()).toEqual(['A', 'C', 'D']));
    expect(get(activeTerminal)).toBe('C');
    // A close of A waits behind B's; meanwhile D moves before C.
    const second = closeTerminal('A');
    reorderTerminals('D', 'C');
    fail(new Error('bridge gone'));
    await first;
    await second;
    // Back before C, its first former successor still listed.
    expect(ids()).toEqual(['D', 'B', 'C']);
    expect(get(activeTerminal)).toBe('B');
    expect(get(terminalLayout).fraction).toBe(0.3);
    expect(get(terminalError)).toBe('Could not close terminal: bridge gone');
  });

  it('closes in order, one after another', async () => {
    terminals.set(['A', 'B'].map(info));
    const order: string[] = [];
    api.CloseTerminal.mockImplementation(async (id: string) => {
      order.push(`start ${id}`);
      await new Promise((r) => setTimeout(r, 5));
      order.push(`end ${id}`);
    });
    await Promise.all([closeTerminal('A'), closeTerminal('B')]);
    expect(order).toEqual(['start A', 'end A', 'start B', 'end B']);
  });
});

describe('renaming and reordering', () => {
  it.each([
    ['', TERMINAL_NAME_TEXT],
    ['x'.repeat(81), TERMINAL_NAME_TEXT],
    ['a\tb', TERMINAL_NAME_TEXT],
    ['a\u007fb', TERMINAL_NAME_TEXT],
  ])('refuses %j without a call', async (name, text) => {
    await expect(renameTerminal('A', name)).rejects.toThrow(text);
    expect(api.RenameTerminal).not.toHaveBeenCalled();
  });

  it('stores the trimmed name once the program took it, and passes a refusal on', async () => {
    terminals.set([info('A')]);
    api.RenameTerminal.mockResolvedValueOnce(null);
    await renameTerminal('A', '  build  ');
    expect(api.RenameTerminal).toHaveBeenCalledWith('A', 'build');
    expect(get(terminals)[0].name).toBe('build');
    // The page lets U+0085 through; the program refuses it.
    api.RenameTerminal.mockRejectedValueOnce(new Error('use a terminal name of 1–80 characters without control characters'));
    await expect(renameTerminal('A', 'a\u0085b')).rejects.toThrow('use a terminal name');
    expect(get(terminals)[0].name).toBe('build');
    // 80 code points of another script pass.
    api.RenameTerminal.mockResolvedValueOnce(null);
    await renameTerminal('A', '端'.repeat(80));
    expect([...get(terminals)[0].name]).toHaveLength(80);
  });

  it.each([
    ['C', 'A', false, ['C', 'A', 'B']],
    ['A', 'C', true, ['B', 'C', 'A']],
    ['A', 'B', true, ['B', 'A', 'C']],
    ['A', 'A', false, ['A', 'B', 'C']],
    ['A', 'X', false, ['A', 'B', 'C']],
  ])('moves %s to %s (after: %s)', (id, target, after, want) => {
    terminals.set(['A', 'B', 'C'].map(info));
    reorderTerminals(id, target, after);
    expect(ids()).toEqual(want);
  });
});
