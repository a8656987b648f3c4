import { describe, expect, it } from 'vitest';
import { type KeyContext, type KeyInput, helpText, keyAction, mayTakeFocus, sendAction, submitAction } from './composerInput';

describe('send or queue', () => {
  const idle = { busy: false, sending: false, attaching: false };
  const busy = { busy: true, sending: false, attaching: false };
  it.each([
    ['', idle, { kind: 'none' }],
    ['hello', { ...idle, sending: true }, { kind: 'none' }],
    ['hello', { ...idle, attaching: true }, { kind: 'none' }],
    ['hello', idle, { kind: 'submit' }],
    ['hello', busy, { kind: 'queue' }],
    ['/review the diff', busy, { kind: 'queue' }],
    ['/update', busy, { kind: 'update' }],
    ['/update now', idle, { kind: 'submit' }],
    ['/export', busy, { kind: 'export', format: '' }],
    ['/export  html ', idle, { kind: 'export', format: 'html' }],
    ['/exporter', idle, { kind: 'submit' }],
  ])('%j while %j: %j', (text, state, want) => {
    expect(sendAction(text, state)).toEqual(want);
  });

  it.each([
    ['/model', { kind: 'models', query: '' }],
    ['/models  gpt  5 ', { kind: 'models', query: 'gpt  5' }],
    ['/help', { kind: 'help', skillsOnly: false }],
    ['/skills', { kind: 'help', skillsOnly: true }],
    ['/clear', { kind: 'clear' }],
    ['/review this', { kind: 'prompt' }],
    ['tell me about /model', { kind: 'prompt' }],
  ])('submitting %j: %j', (text, want) => {
    expect(submitAction(text)).toEqual(want);
  });

  it('lists commands and skills for /help and skills alone for /skills, never profiles', () => {
    const list = [
      { name: 'help', description: 'Show available commands', skill: false, profile: false },
      { name: 'review', description: 'Review the diff', skill: true, profile: false },
      { name: 'scout', description: 'Subagent profile · m', skill: false, profile: true },
    ];
    expect(helpText(list, false)).toBe('/help — Show available commands\n/review — Review the diff');
    expect(helpText(list, true)).toBe('/review — Review the diff');
  });
});

describe('keys', () => {
  const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput => ({
    key: k,
    shiftKey: false,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });
  const ctx = (c: Partial<KeyContext> = {}): KeyContext => ({
    blank: false,
    queued: 0,
    completionsShown: false,
    caretAtStart: false,
    caretAtEnd: false,
    hasSelection: false,
    ...c,
  });
  it.each([
    ['Enter alone breaks the line', key('Enter'), ctx(), 'none'],
    ['Shift+Enter sends', key('Enter', { shiftKey: true }), ctx(), 'send'],
    ['Ctrl+Enter sends', key('Enter', { ctrlKey: true }), ctx(), 'send'],
    ['Meta+Enter sends', key('Enter', { metaKey: true }), ctx(), 'send'],
    ['Ctrl+Enter sends over the list', key('Enter', { ctrlKey: true }), ctx({ completionsShown: true }), 'send'],
    ['Enter completes from the list', key('Enter'), ctx({ completionsShown: true }), 'complete'],
    ['Tab completes from the list', key('Tab'), ctx({ completionsShown: true }), 'complete'],
    ['Tab without a list is the page\u2019s', key('Tab'), ctx(), 'none'],
    ['Escape dismisses the list', key('Escape'), ctx({ completionsShown: true }), 'dismiss'],
    ['Escape without a list is left alone', key('Escape'), ctx(), 'none'],
    ['Down moves the highlight', key('ArrowDown'), ctx({ completionsShown: true, caretAtEnd: true }), 'highlightNext'],
    ['Up moves the highlight', key('ArrowUp'), ctx({ completionsShown: true, caretAtStart: true }), 'highlightPrevious'],
    ['Up in a blank box takes the queue back', key('ArrowUp'), ctx({ blank: true, queued: 2, caretAtStart: true }), 'takeBack'],
    ['Up at the start recalls', key('ArrowUp'), ctx({ caretAtStart: true }), 'recallPrevious'],
    ['Up inside the text moves the caret', key('ArrowUp'), ctx(), 'none'],
    ['Up over a selection is the text area\u2019s', key('ArrowUp'), ctx({ caretAtStart: true, hasSelection: true }), 'none'],
    ['Shift+Up selects', key('ArrowUp', { shiftKey: true }), ctx({ caretAtStart: true }), 'none'],
    ['Down at the end recalls', key('ArrowDown'), ctx({ caretAtEnd: true }), 'recallNext'],
    ['keys during composition are the input method\u2019s', key('Enter', { shiftKey: true, isComposing: true }), ctx(), 'none'],
    ['key code 229 is the input method\u2019s', key('Enter', { ctrlKey: true, keyCode: 229 }), ctx(), 'none'],
  ])('%s', (_name, k, c, want) => {
    expect(keyAction(k, c)).toBe(want);
  });
});

describe('focus', () => {
  const el = (tag: string, attrs: Record<string, string> = {}, editable = false) =>
    ({ tagName: tag.toUpperCase(), getAttribute: (n: string) => attrs[n] ?? null, isContentEditable: editable }) as unknown as Element;
  const box = el('textarea');
  const doc = (active: Element | null, dialog = false) =>
    ({ activeElement: active, querySelector: () => (dialog ? el('dialog') : null) }) as unknown as Document;
  it.each([
    ['nothing focused', doc(null), true],
    ['the box itself', doc(box), true],
    ['a button', doc(el('button')), true],
    ['a checkbox', doc(el('input', { type: 'checkbox' })), true],
    ['an open dialog', doc(null, true), false],
    ['another text area', doc(el('textarea')), false],
    ['a text input', doc(el('input')), false],
    ['a search input', doc(el('input', { type: 'search' })), false],
    ['an editable element', doc(el('div', {}, true)), false],
  ])('with %s the box may take the focus: %s', (_name, d, want) => {
    expect(mayTakeFocus(d, box)).toBe(want);
  });
});
