import { describe, expect, it } from 'vitest';
import {
  HIGHLIGHT_LIMIT,
  PREVIEW_LIMIT,
  fileRows,
  gutterWidth,
  highlightedRows,
  languageOf,
  previewLines,
  previewRows,
  splitHighlighted,
} from './codeRows';

describe('fileRows', () => {
  it.each([
    ['1\tint x;\n', [{ prefix: '1\t', text: 'int x;', kind: '' }]],
    ['12 +added', [{ prefix: '12 +', text: 'added', kind: 'add' }]],
    ['7 -gone', [{ prefix: '7 -', text: 'gone', kind: 'remove' }]],
    ['3  same', [{ prefix: '3  ', text: 'same', kind: '' }]],
    // Not numbered rows: no digits, digits then a letter, a marker without the space.
    ['plain text', [{ prefix: '', text: 'plain text', kind: '' }]],
    ['42abc', [{ prefix: '', text: '42abc', kind: '' }]],
    ['5+x', [{ prefix: '', text: '5+x', kind: '' }]],
    ['  4\tindented number', [{ prefix: '', text: '  4\tindented number', kind: '' }]],
    // One trailing line break is dropped, a second one is an empty last row.
    [
      'a\n\n',
      [
        { prefix: '', text: 'a', kind: '' },
        { prefix: '', text: '', kind: '' },
      ],
    ],
    [
      '1\tx\r\n2\ty\r\n',
      [
        { prefix: '1\t', text: 'x', kind: '' },
        { prefix: '2\t', text: 'y', kind: '' },
      ],
    ],
  ])('%j', (text, rows) => {
    expect(fileRows(text)).toEqual(rows);
  });

  it('keeps a tab inside the text of a numbered row', () => {
    expect(fileRows('9\t\tindented')).toEqual([{ prefix: '9\t', text: '\tindented', kind: '' }]);
  });
});

describe('highlightedRows', () => {
  it.each([
    ['a/b/main.PY', 'python'],
    ['x.rs', 'rust'],
    ['run.zsh', 'bash'],
    ['lib.hpp', 'cpp'],
    ['conf.yml', 'yaml'],
    ['index.ts', 'typescript'],
    ['Makefile', ''],
    ['.bashrc', ''],
    ['C:\\src\\a.go', 'go'],
  ])('%s is highlighted as %j', (path, lang) => {
    expect(languageOf(path)).toBe(lang);
  });

  it('closes the spans open at each line end and reopens them on the next row', () => {
    const html = '<span class="a">one\n<span class="b">two\nthree</span></span>\nfour';
    expect(splitHighlighted(html)).toEqual([
      '<span class="a">one</span>',
      '<span class="a"><span class="b">two</span></span>',
      '<span class="a"><span class="b">three</span></span>',
      'four',
    ]);
  });

  it('gives self-contained rows for a comment spanning lines', () => {
    const rows = highlightedRows(
      [{ text: '/* a comment' }, { text: '   over two lines */' }, { text: 'int x = 1;' }],
      'a.cc',
    );
    expect(rows).toHaveLength(3);
    for (const row of rows) {
      const opens = (row.match(/<span\b/g) ?? []).length;
      const closes = (row.match(/<\/span>/g) ?? []).length;
      expect(opens).toBe(closes);
    }
    expect(rows[1]).toMatch(/^<span class="hljs-comment">/);
    expect(rows[2]).toContain('hljs-type');
  });

  it('escapes markup in the text, highlighted or not', () => {
    const hostile = [{ text: '<img src=x onerror=alert(1)>' }, { text: '"&\'' }];
    for (const path of ['a.py', 'unknown.zzz']) {
      const joined = highlightedRows(hostile, path).join('\n');
      expect(joined).not.toContain('<img');
      expect(joined).toContain('&lt;img');
    }
  });

  it('only escapes a text above the limit', () => {
    const line = 'def f(): return "<b>"';
    const rows = Array.from({ length: Math.ceil(HIGHLIGHT_LIMIT / line.length) + 1 }, () => ({ text: line }));
    const out = highlightedRows(rows, 'big.py');
    expect(out).toHaveLength(rows.length);
    expect(out[0]).toBe('def f(): return &quot;&lt;b&gt;&quot;');
  });

  it('keeps one row per line, empty lines included', () => {
    expect(highlightedRows([{ text: '' }, { text: 'x = 1' }, { text: '' }], 'a.py')).toHaveLength(3);
  });
});

describe('gutterWidth', () => {
  it.each([
    [[], 5],
    [[{ prefix: '1\t' }], 5],
    [[{ prefix: '12345\t' }], 7],
    [[{ prefix: '1 + ' }, { prefix: '1000 - ' }], 8],
  ])('%j is %i wide', (rows, width) => {
    expect(gutterWidth(rows)).toBe(width);
  });
});

const file = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`);

describe('previewLines', () => {
  it('an edit of one line in the middle shows three context lines around it', () => {
    const before = file(20);
    const after = [...before];
    after[9] = 'changed';
    const lines = previewLines({ kind: 'edit_file', before: before.join('\n'), after: after.join('\n') });
    expect(lines).toEqual([
      { kind: 'context', number: 7, text: 'line 7' },
      { kind: 'context', number: 8, text: 'line 8' },
      { kind: 'context', number: 9, text: 'line 9' },
      { kind: 'remove', number: 10, text: 'line 10' },
      { kind: 'add', number: 10, text: 'changed' },
      { kind: 'context', number: 11, text: 'line 11' },
      { kind: 'context', number: 12, text: 'line 12' },
      { kind: 'context', number: 13, text: 'line 13' },
    ]);
  });

  it('numbers removed lines by the old text and added ones by the new', () => {
    const lines = previewLines({ kind: 'edit_file', before: 'a\nb\nc\nd', after: 'a\nX\nY\nZ\nd' });
    expect(lines).toEqual([
      { kind: 'context', number: 1, text: 'a' },
      { kind: 'remove', number: 2, text: 'b' },
      { kind: 'remove', number: 3, text: 'c' },
      { kind: 'add', number: 2, text: 'X' },
      { kind: 'add', number: 3, text: 'Y' },
      { kind: 'add', number: 4, text: 'Z' },
      { kind: 'context', number: 5, text: 'd' },
    ]);
  });

  it.each([
    ['a write of new content is all added, from 1', { kind: 'write_file', before: '', after: 'x\ny' }, [
      { kind: 'add', number: 1, text: 'x' },
      { kind: 'add', number: 2, text: 'y' },
    ]],
    ['a read shows the old text as context', { kind: 'read_file', before: 'p\nq', after: '' }, [
      { kind: 'context', number: 1, text: 'p' },
      { kind: 'context', number: 2, text: 'q' },
    ]],
    ['a deletion of every line', { kind: 'edit_file', before: 'x\ny', after: '' }, [
      { kind: 'remove', number: 1, text: 'x' },
      { kind: 'remove', number: 2, text: 'y' },
    ]],
    // An edit that changes nothing still shows where it is: the last lines, as context.
    ['no change', { kind: 'edit_file', before: 'a\nb\nc\nd', after: 'a\nb\nc\nd' }, [
      { kind: 'context', number: 2, text: 'b' },
      { kind: 'context', number: 3, text: 'c' },
      { kind: 'context', number: 4, text: 'd' },
    ]],
    ['nothing at all', { kind: 'delete_file', before: '', after: '' }, []],
    // A repeated line at the seam is not counted twice as common at both ends.
    ['a duplicated line inserted', { kind: 'edit_file', before: 'a\na', after: 'a\na\na' }, [
      { kind: 'context', number: 1, text: 'a' },
      { kind: 'context', number: 2, text: 'a' },
      { kind: 'add', number: 3, text: 'a' },
    ]],
  ] as const)('%s', (_name, preview, want) => {
    expect(previewLines(preview)).toEqual(want);
  });

  it('previews at most the limit of rows, each with its number and marker', () => {
    const rows = previewRows(previewLines({ kind: 'write_file', before: '', after: file(2500).join('\n') }));
    expect(rows).toHaveLength(PREVIEW_LIMIT);
    expect(rows[0]).toEqual({ prefix: '1 + ', text: 'line 1', kind: 'add' });
    const mixed = previewRows([
      { kind: 'context', number: 9, text: 'c' },
      { kind: 'remove', number: 10, text: 'r' },
    ]);
    expect(mixed.map((r) => [r.prefix, r.kind])).toEqual([
      ['9   ', ''],
      ['10 - ', 'remove'],
    ]);
  });
});
