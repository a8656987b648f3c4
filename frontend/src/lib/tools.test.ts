import { describe, expect, it } from 'vitest';
import {
  displayURLFits,
  extractPrimaryArg,
  firstLine,
  parseDisplayMarker,
  placeholderHeight,
  proposedFile,
  resultIsError,
  summaryTitle,
  toolPaths,
  toolTitle,
} from './tools';

describe('tool entries', () => {
  it.each([
    ['shell', 'Bash'],
    ['edit_file', 'Update'],
    ['delegate', 'Subagent'],
    ['my_tool', 'my_tool'],
    [undefined, 'Tool'],
  ])('%s is titled %s', (tool, title) => {
    expect(toolTitle(tool)).toBe(title);
  });

  it.each([
    ['bash', { command: 'ls -l' }, 'ls -l'],
    ['glob', { path: 'src' }, 'src'],
    ['glob', { pattern: '*.ts', path: 'src' }, '*.ts'],
    ['delegate', { name: 'helper' }, 'helper'],
    ['think', { thought: 'x' }, ''],
    ['other', { n: 3, long: 'x'.repeat(200), short: 'yes' }, 'yes'],
  ])('the primary argument of %s %j is %j', (tool, args, want) => {
    expect(extractPrimaryArg(tool, JSON.stringify(args))).toBe(want);
  });

  it('an unparsable argument text has no primary argument', () => {
    expect(extractPrimaryArg('shell', '{"command":')).toBe('');
  });

  it.each([
    [{ success: true, text: 'fine' }, false],
    [{ success: false, text: 'fine' }, true],
    [{ success: true, text: 'Error: no such file\nmore' }, true],
    [{ success: true, text: 'FATAL thing' }, true],
    [{ success: true, text: 'command failed: exit status 2' }, true],
    [{ success: true, text: 'ok\nerror on the second line' }, false],
  ])('%j counts as an error: %s', (item, want) => {
    expect(resultIsError(item)).toBe(want);
  });

  it('cuts first lines at 120 characters and titles summaries', () => {
    expect(firstLine(`${'a'.repeat(130)}\nb`)).toBe(`${'a'.repeat(120)}…`);
    expect(summaryTitle('SUBSESSION_TITLE:  Fixing the build\nrest')).toBe('Fixing the build');
    expect(summaryTitle('SUBSESSION_TITLE:\nrest')).toBe('Context summary');
  });

  it.each([
    ['[[LUMECT_DISPLAY|video|/tmp/a.mp4|A clip]]', { kind: 'video', path: '/tmp/a.mp4', caption: 'A clip' }],
    ['  [[LUMECT_DISPLAY|image|/tmp/a.png|]]\n', { kind: 'image', path: '/tmp/a.png', caption: '' }],
    ['[[LUMECT_DISPLAY|audio|/tmp/a.mp3|x]]', null],
    ['[[LUMECT_DISPLAY|image||x]]', null],
    ['shown: [[LUMECT_DISPLAY|image|/a|x]]', null],
  ])('the display marker %j', (text, want) => {
    expect(parseDisplayMarker(text)).toEqual(want);
  });

  it.each([
    ['pdf', 'data:application/pdf;base64,AA', true],
    ['pdf', 'data:image/svg+xml;base64,AA', false],
    ['image', 'data:image/svg+xml;base64,AA', true],
    ['image', 'data:text/html;base64,AA', false],
    ['video', 'data:video/mp4;base64,AA', true],
    ['video', 'javascript:alert(1)', false],
  ] as const)('a %s marker shows %s: %s', (kind, url, fits) => {
    expect(displayURLFits(kind, url)).toBe(fits);
  });

  it('maps call ids to their path arguments', () => {
    const call = (id: string, args: unknown) => ({
      kind: 'tool-call',
      text: JSON.stringify(args),
      toolCallId: id,
      done: true,
      expanded: false,
    });
    const paths = toolPaths([call('a', { path: '/x' }), call('b', { path: 3 }), call('c', { command: 'ls' })]);
    expect([...paths]).toEqual([['a', '/x']]);
  });

  it.each([
    [
      'edit_file',
      { path: 'p', old_string: 'a', new_string: 'b' },
      { before: 'a', after: 'b', note: 'Requested replacement' },
    ],
    ['write_file', { path: 'p', content: 'c' }, { before: '', after: 'c' }],
    ['delete_file', { path: 'p' }, { note: 'Deletion requested' }],
    ['edit_file', { path: 'p' }, null],
    ['shell', { path: 'p' }, null],
  ])('the proposed change of %s %j', (tool, args, want) => {
    const got = proposedFile(tool, args);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject({ path: 'p', kind: tool, ...want });
  });

  it.each([
    [{ kind: 'assistant', text: '' }, null, 2],
    [{ kind: 'user', text: 'x'.repeat(250) }, null, 1.6 * 3],
    [{ kind: 'tool-call', text: 'x'.repeat(5000) }, null, 2.5],
    [{ kind: 'assistant', text: 'x' }, 7.5, 7.5],
  ])('an undrawn %j keeps %s em measured as %s em', (item, measured, want) => {
    expect(placeholderHeight(item, measured)).toBeCloseTo(want);
  });
});
