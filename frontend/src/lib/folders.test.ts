import { describe, expect, it } from 'vitest';
import {
  FOLDER_EXISTS_TEXT,
  FOLDER_NAME_RULE_TEXT,
  FOLDER_RESERVED_TEXT,
  type Folder,
  type FolderDocument,
  checkFolderName,
  dropPlacement,
  emptyFolders,
  folderStorageKey,
  folderTree,
  moveConversationToFolder,
  nextFolderName,
  parseFolders,
  relocateFolder,
  removeFolder,
  stampFolders,
  toggleFolder,
} from './folders';

const folder = (id: string, parentId?: string): Folder => ({ id, name: `F ${id}`, pinned: true, ...(parentId ? { parentId } : {}) });
const doc = (folders: Folder[], assignments: Record<string, string[]> = {}): FolderDocument => ({
  folders,
  assignments,
  selected: [''],
});
const order = (d: FolderDocument) => d.folders.map((f) => `${f.id}${f.parentId ? `<${f.parentId}` : ''}`).join(' ');

describe('folderStorageKey', () => {
  it.each([
    ['', 'code', 'lumect-folders-v1:local:code'],
    [null, 'office', 'lumect-folders-v1:local:office'],
    ['ssh/a b:c', 'code', 'lumect-folders-v1:ssh%2Fa%20b%3Ac:code'],
  ])('%j %j', (profile, mode, want) => {
    expect(folderStorageKey(profile, mode)).toBe(want);
  });
});

describe('parseFolders', () => {
  const stored = (v: unknown) => JSON.stringify(v);
  it.each([
    ['a cycle', stored({ folders: [{ id: 'a', name: 'A', parentId: 'b' }, { id: 'b', name: 'B', parentId: 'a' }], assignments: {} }), 'Invalid folder cycle'],
    ['a folder naming itself', stored({ folders: [{ id: 'a', name: 'A', parentId: 'a' }], assignments: {} }), 'Invalid folder cycle'],
    ['folders not a list', stored({ folders: {}, assignments: {} }), 'Invalid saved folder preferences'],
    ['assignments missing', stored({ folders: [] }), 'Invalid saved folder preferences'],
    ['assignments a list', stored({ folders: [], assignments: [] }), 'Invalid saved folder preferences'],
    ['a blank name', stored({ folders: [{ id: 'a', name: '  ' }], assignments: {} }), 'Invalid saved folder'],
    ['a duplicate id', stored({ folders: [{ id: 'a', name: 'A' }, { id: 'a', name: 'B' }], assignments: {} }), 'Invalid saved folder'],
    ['an empty id', stored({ folders: [{ id: '', name: 'A' }], assignments: {} }), 'Invalid saved folder'],
  ])('refuses %s', (_what, text, message) => {
    expect(() => parseFolders(text)).toThrow(new RegExp(`^${message}$`));
  });

  it('refuses text that is not JSON', () => {
    expect(() => parseFolders('{nope')).toThrow(SyntaxError);
  });

  it('gives the empty document when nothing is stored', () => {
    expect(parseFolders(null)).toEqual(emptyFolders());
  });

  it('cleans what it can read', () => {
    const got = parseFolders(
      stored({
        folders: [
          { id: 'a', name: 'A', pinned: 'yes', parentId: 'gone', createdAt: 5, updatedAt: 't' },
          { id: 'b', name: 'B', pinned: true, parentId: 'a' },
        ],
        assignments: { c1: 'a', c2: ['b', 'b', 'gone', 'a', 7], c3: ['gone'], c4: 3 },
        selected: ['', 'gone', 'b', 'b'],
      }),
    );
    expect(got).toEqual({
      folders: [
        { id: 'a', name: 'A', pinned: false, updatedAt: 't' },
        { id: 'b', name: 'B', pinned: true, parentId: 'a' },
      ],
      assignments: { c1: ['a'], c2: ['b', 'a'] },
      selected: ['', 'b'],
    });
  });

  it('reads a selected that is no list as History only', () => {
    expect(parseFolders(stored({ folders: [], assignments: {}, selected: 'x' })).selected).toEqual(['']);
  });
});

describe('relocateFolder', () => {
  // a > b > c, and d at the top
  const tree = doc([folder('a'), folder('b', 'a'), folder('c', 'b'), folder('d')]);
  it.each([
    ['inside another: appended with the new parent', 'd', 'b', 'inside', 'a b<a c<b d<b'],
    ['before a target: its parent and place', 'd', 'c', 'before', 'a b<a d<b c<b'],
    ['after a target', 'a', 'd', 'after', 'b<a c<b d a'],
    ['to the top level', 'c', '', 'root', 'a b<a d c'],
    ['onto the middle of its own subfolder', 'a', 'b', 'inside', null],
    ['beside its own descendant', 'a', 'c', 'before', null],
    ['onto itself', 'b', 'b', 'inside', null],
    ['an unknown target', 'b', 'zz', 'after', null],
    ['an unknown folder', 'zz', 'a', 'inside', null],
  ] as const)('%s', (_what, id, target, placement, want) => {
    const out = relocateFolder(tree, id, target, placement);
    if (want === null) expect(out).toBe(tree);
    else expect(order(out)).toBe(want);
  });
});

describe('removeFolder, toggleFolder, moveConversationToFolder', () => {
  it('moves the children up with their conversations and drops the id everywhere', () => {
    const d: FolderDocument = {
      folders: [folder('top'), folder('mid', 'top'), folder('leaf', 'mid')],
      assignments: { c1: ['mid'], c2: ['leaf', 'mid'] },
      selected: ['', 'mid'],
    };
    const out = removeFolder(d, 'mid');
    expect(order(out)).toBe('top leaf<top');
    expect(out.assignments).toEqual({ c2: ['leaf'] });
    expect(out.selected).toEqual(['']);
    expect(removeFolder(d, 'nope')).toBe(d);
  });

  it('moves top-level children to the top level', () => {
    expect(order(removeFolder(doc([folder('a'), folder('b', 'a')]), 'a'))).toBe('b');
  });

  it.each([
    ['adds a folder', { c: ['a'] }, 'c', 'b', { c: ['a', 'b'] }],
    ['removes a folder', { c: ['a', 'b'] }, 'c', 'a', { c: ['b'] }],
    ['drops an emptied entry', { c: ['a'] }, 'c', 'a', {}],
    ['a new conversation', {}, 'n', 'a', { n: ['a'] }],
  ])('toggleFolder %s', (_what, assignments, conversation, id, want) => {
    expect(toggleFolder(doc([folder('a'), folder('b')], assignments), conversation, id).assignments).toEqual(want);
  });

  it('toggleFolder leaves the document for an unknown folder', () => {
    const d = doc([folder('a')]);
    expect(toggleFolder(d, 'c', 'x')).toBe(d);
  });

  const two = doc([folder('a'), folder('b')], { c: ['a'] });
  it.each([
    ['from History adds the target', '', 'b', { c: ['a', 'b'] }],
    ['from a folder moves it', 'a', 'b', { c: ['b'] }],
    ['already there from History', '', 'a', null],
    ['same source and target', 'a', 'a', null],
    ['unknown target', '', 'x', null],
  ])('moveConversationToFolder %s', (_what, source, target, want) => {
    const out = moveConversationToFolder(two, 'c', source, target);
    if (want === null) expect(out).toBe(two);
    else expect(out.assignments).toEqual(want);
  });
});

describe('folderTree', () => {
  it('walks depth first and leaves out folded descendants', () => {
    const list = [folder('a'), folder('b'), folder('a1', 'a'), folder('a11', 'a1'), folder('b1', 'b')];
    const show = (folded: Record<string, boolean>) => folderTree(list, folded).map((e) => `${e.folder.id}:${e.depth}`);
    expect(show({})).toEqual(['a:0', 'a1:1', 'a11:2', 'b:0', 'b1:1']);
    expect(show({ a1: true, b: true })).toEqual(['a:0', 'a1:1', 'b:0']);
  });
});

describe('folder names', () => {
  it('proposes the first free sample name, case aside', () => {
    const named = (...names: string[]) => names.map((name, i) => ({ ...folder(`f${i}`), name }));
    expect(nextFolderName([])).toBe('Sample Folder');
    expect(nextFolderName(named('sample folder'))).toBe('Sample Folder 2');
    expect(nextFolderName(named('Sample Folder', 'Sample Folder 2'))).toBe('Sample Folder 3');
    expect(nextFolderName(named('Sample Folder', 'Sample Folder 3'))).toBe('Sample Folder 2');
  });

  const folders = [{ ...folder('a'), name: 'Work' }];
  it.each([
    [' Plans ', undefined, { name: 'Plans' }],
    ['', undefined, { error: FOLDER_NAME_RULE_TEXT }],
    ['x'.repeat(81), undefined, { error: FOLDER_NAME_RULE_TEXT }],
    ['bad\nname', undefined, { error: FOLDER_NAME_RULE_TEXT }],
    ['History', undefined, { error: FOLDER_RESERVED_TEXT }],
    ['history', undefined, { error: FOLDER_RESERVED_TEXT }],
    ['WORK', undefined, { error: FOLDER_EXISTS_TEXT }],
    ['work', 'a', { name: 'work' }],
  ])('checkFolderName %j', (draft, except, want) => {
    expect(checkFolderName(draft, folders, except)).toEqual(want);
  });
});

describe('stampFolders', () => {
  it('keeps times of unchanged folders and sets them where something changed', () => {
    const before = doc(
      [
        { ...folder('a'), createdAt: 't0', updatedAt: 't0' },
        { ...folder('b'), createdAt: 't0', updatedAt: 't0' },
        { ...folder('c'), createdAt: 't0', updatedAt: 't0' },
      ],
      { x: ['c'] },
    );
    const after = doc([before.folders[0], { ...before.folders[1], name: 'B2' }, before.folders[2], folder('n')], {
      x: ['c'],
      y: ['a'],
    });
    const out = stampFolders(before, after, 'now');
    expect(out.folders.map((f) => `${f.id} ${f.createdAt} ${f.updatedAt}`)).toEqual([
      'a t0 now', // a conversation joined it
      'b t0 now', // renamed
      'c t0 t0',
      'n now now',
    ]);
  });

  it('marks a parent whose children changed', () => {
    const before = doc([{ ...folder('p'), updatedAt: 't0' }, { ...folder('k'), updatedAt: 't0' }]);
    const after = relocateFolder(before, 'k', 'p', 'inside');
    expect(stampFolders(before, after, 'now').folders.map((f) => f.updatedAt)).toEqual(['now', 'now']);
  });
});

describe('dropPlacement', () => {
  it.each([
    [100, 'before'],
    [104, 'before'],
    [110, 'inside'],
    [116, 'after'],
  ])('at %d on a heading from 100, 20 high', (y, want) => {
    expect(dropPlacement(y, 100, 20)).toBe(want);
  });
});
