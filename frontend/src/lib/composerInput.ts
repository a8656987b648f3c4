// What the composer does with a text and a key: the page's own commands, the choice between
// sending and queueing, and the keys of the text area. Pure functions.
import type { SlashCompletion } from './composerCompletion';

export function firstWord(text: string): string {
  const m = /^\s*(\S+)/u.exec(text);
  return m ? m[1] : '';
}

// The text after its first word, without surrounding white space.
export function afterFirstWord(text: string): string {
  const trimmed = text.trim();
  const word = firstWord(trimmed);
  return trimmed.slice(word.length).trim();
}

export type SendAction =
  | { kind: 'none' }
  | { kind: 'update' }
  | { kind: 'export'; format: string }
  | { kind: 'queue' }
  | { kind: 'submit' };

export interface SendState {
  busy: boolean; // a turn runs
  sending: boolean;
  attaching: boolean;
}

// What pressing Send (or Queue) does with the trimmed text.
export function sendAction(text: string, s: SendState): SendAction {
  if (text === '' || s.sending || s.attaching) return { kind: 'none' };
  if (text === '/update') return { kind: 'update' };
  if (firstWord(text) === '/export') return { kind: 'export', format: afterFirstWord(text) };
  return s.busy ? { kind: 'queue' } : { kind: 'submit' };
}

export type SubmitAction =
  | { kind: 'models'; query: string }
  | { kind: 'help'; skillsOnly: boolean }
  | { kind: 'clear' }
  | { kind: 'prompt' };

// How a text that is submitted while no turn runs is carried out.
export function submitAction(text: string): SubmitAction {
  const word = firstWord(text);
  if (word === '/model' || word === '/models') return { kind: 'models', query: afterFirstWord(text) };
  if (word === '/help') return { kind: 'help', skillsOnly: false };
  if (word === '/skills') return { kind: 'help', skillsOnly: true };
  if (word === '/clear') return { kind: 'clear' };
  return { kind: 'prompt' };
}

// The answer of "/help" (commands and skills) or "/skills" (skills only): one line per entry.
export function helpText(list: SlashCompletion[], skillsOnly: boolean): string {
  return list
    .filter((e) => !e.profile && (!skillsOnly || e.skill))
    .map((e) => `/${e.name} — ${e.description}`)
    .join('\n');
}

export function composerHint(mode: string): string {
  return mode === 'claw' ? 'Describe the task you want Lumgrip to drive…' : 'Ask anything, or drag&drop files';
}

export type KeyAction =
  | 'none'
  | 'takeBack'
  | 'highlightNext'
  | 'highlightPrevious'
  | 'complete'
  | 'dismiss'
  | 'recallPrevious'
  | 'recallNext'
  | 'send';

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

export interface KeyContext {
  blank: boolean; // the box holds nothing but white space
  queued: number;
  completionsShown: boolean;
  caretAtStart: boolean;
  caretAtEnd: boolean;
  hasSelection: boolean;
}

// The composer's action for a key in the text area; 'none' leaves the key to the text area.
// Ctrl stands in for Command: Ctrl+Enter and Shift+Enter send, Enter alone breaks the line.
export function keyAction(k: KeyInput, c: KeyContext): KeyAction {
  if (k.isComposing || k.keyCode === 229) return 'none';
  const command = k.ctrlKey || k.metaKey;
  const plain = !command && !k.shiftKey && !k.altKey;
  if (k.key === 'ArrowUp' && plain && c.blank && c.queued > 0) return 'takeBack';
  if (c.completionsShown && !command && !k.shiftKey) {
    if (k.key === 'ArrowDown') return 'highlightNext';
    if (k.key === 'ArrowUp') return 'highlightPrevious';
    if (k.key === 'Tab' || k.key === 'Enter') return 'complete';
    if (k.key === 'Escape') return 'dismiss';
  }
  if (plain && !c.hasSelection) {
    if (k.key === 'ArrowUp' && c.caretAtStart) return 'recallPrevious';
    if (k.key === 'ArrowDown' && c.caretAtEnd) return 'recallNext';
  }
  if (k.key === 'Enter' && (k.shiftKey || command)) return 'send';
  return 'none';
}

// Whether the box may take the focus now: not while a dialog is open or while another text field
// or editable element holds it.
export function mayTakeFocus(doc: Pick<Document, 'querySelector' | 'activeElement'>, box: Element | null): boolean {
  if (doc.querySelector('dialog[open], [aria-modal="true"]')) return false;
  const active = doc.activeElement as HTMLElement | null;
  if (!active || active === box) return true;
  const tag = active.tagName?.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return false;
  if (tag === 'input') {
    const type = (active.getAttribute('type') ?? 'text').toLowerCase();
    if (!['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type)) return false;
  }
  return !active.isContentEditable;
}
