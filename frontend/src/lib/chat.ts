// The chat view's list and how each pushed event, window event and answer changes it. Pure: the
// view applies the result and carries out the effects (follow the newest output, ask for a
// file preview).
import { deltaText } from './contextUsage';
import { type FilePreview, type ViewItem, normalizeItems } from './items';
import type { TaskSnapshot } from './tasks';
import { proposedFile } from './tools';

export interface ChatState {
  items: ViewItem[];
  taskSnapshot: TaskSnapshot | null;
  lastHydratedSession: string;
  renderKey: string;
  // Taken by everything that starts new content or switches the conversation, so that an
  // older hydration answer is dropped.
  hydration: number;
}

export interface ChatEffects {
  // Issue a follow request.
  scroll?: boolean;
  // Switch following on and reset the scroll watcher (before the follow request).
  follow?: boolean;
  // Ask the program for the preview of this call, remembering the generation.
  preview?: { toolCallId: string; generation: number };
}

export interface ChatUpdate {
  state: ChatState;
  effects: ChatEffects;
}

export function initialChat(): ChatState {
  return { items: [], taskSnapshot: null, lastHydratedSession: '', renderKey: '', hydration: 0 };
}

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const first = (r: Rec, ...keys: string[]): unknown => {
  for (const k of keys) if (r[k] !== undefined && r[k] !== null) return r[k];
  return undefined;
};

// A tool's arguments as the transcript shows them: indented JSON.
export function argsText(args: unknown): string {
  if (args === undefined || args === null) return '{}';
  if (typeof args === 'string') {
    try {
      return JSON.stringify(JSON.parse(args), null, 2);
    } catch {
      return args;
    }
  }
  return JSON.stringify(args, null, 2);
}

function argsObject(args: unknown): unknown {
  if (typeof args !== 'string') return args;
  try {
    return JSON.parse(args);
  } catch {
    return null;
  }
}

function lastIndex(items: ViewItem[], pred: (i: ViewItem) => boolean): number {
  for (let i = items.length - 1; i >= 0; i--) if (pred(items[i])) return i;
  return -1;
}

function replaceAt(items: ViewItem[], i: number, item: ViewItem): ViewItem[] {
  const next = items.slice();
  next[i] = item;
  return next;
}

const same = (state: ChatState): ChatUpdate => ({ state, effects: {} });
const scrolled = (state: ChatState): ChatUpdate => ({ state, effects: { scroll: true } });

export function errorText(payload: unknown): string {
  if (typeof payload === 'string') return payload;
  const message = rec(payload).message;
  if (typeof message === 'string') return message;
  return JSON.stringify(payload);
}

// The change one backend event makes; unknown events change nothing.
export function applyEvent(state: ChatState, name: string, payload: unknown): ChatUpdate {
  const p = rec(payload);
  switch (name) {
    case 'session:loaded': {
      const id = str(p.id);
      return {
        state: {
          ...state,
          taskSnapshot: null,
          hydration: state.hydration + 1,
          lastHydratedSession: id,
          renderKey: id,
          items: normalizeItems(p.items),
        },
        effects: { follow: true, scroll: true },
      };
    }
    case 'session:created':
      return same({ ...state, hydration: state.hydration + 1, lastHydratedSession: str(p.id) });
    case 'agent:message-start':
    case 'agent:thinking-start': {
      const kind = name === 'agent:message-start' ? 'assistant' : 'thinking';
      const item: ViewItem = { kind, text: '', done: false, expanded: kind === 'assistant' };
      return same({ ...state, hydration: state.hydration + 1, items: [...state.items, item] });
    }
    case 'agent:message-delta':
    case 'agent:thinking-delta': {
      const kind = name === 'agent:message-delta' ? 'assistant' : 'thinking';
      const i = lastIndex(state.items, (it) => it.kind === kind && !it.done);
      if (i < 0) return same(state);
      const item = state.items[i];
      return scrolled({
        ...state,
        items: replaceAt(state.items, i, { ...item, text: item.text + deltaText(payload), done: false }),
      });
    }
    case 'agent:message-end':
    case 'agent:thinking-end': {
      const kind = name === 'agent:message-end' ? 'assistant' : 'thinking';
      const i = lastIndex(state.items, (it) => it.kind === kind && !it.done);
      if (i < 0) return scrolled(state);
      return scrolled({ ...state, items: replaceAt(state.items, i, { ...state.items[i], done: true }) });
    }
    case 'agent:tool-call': {
      const id = str(first(p, 'ID', 'id'));
      const args = first(p, 'Args', 'args');
      const i = id === '' ? -1 : state.items.findIndex((it) => it.kind === 'tool-call' && it.toolCallId === id);
      if (i >= 0) {
        // The streamed preview of a file write is followed by its final arguments; any other
        // repeat of a call is the same call again.
        const existing = state.items[i];
        const tool = existing.toolName ?? str(first(p, 'Name', 'name'));
        if (args === undefined || (tool !== 'write_file' && tool !== 'edit_file')) return same(state);
        return scrolled({ ...state, items: replaceAt(state.items, i, { ...existing, text: argsText(args) }) });
      }
      const item: ViewItem = { kind: 'tool-call', text: argsText(args), done: false, expanded: false };
      const toolName = str(first(p, 'Name', 'name'));
      if (toolName) item.toolName = toolName;
      if (id) item.toolCallId = id;
      return scrolled({ ...state, items: [...state.items, item] });
    }
    case 'agent:approval-request': {
      if (str(p.subAgentId) !== '') return same(state);
      const id = str(p.toolCallId);
      let items = state.items;
      let i = id === '' ? -1 : items.findIndex((it) => it.kind === 'tool-call' && it.toolCallId === id);
      if (i < 0) {
        const item: ViewItem = { kind: 'tool-call', text: argsText(p.args), done: false, expanded: true };
        const toolName = str(first(p, 'toolName', 'name'));
        if (toolName) item.toolName = toolName;
        if (id) item.toolCallId = id;
        items = [...items, item];
        i = items.length - 1;
      }
      const call = items[i];
      const preview = proposedFile(call.toolName ?? str(first(p, 'toolName', 'name')), argsObject(p.args));
      const next: ViewItem = { ...call, expanded: true };
      if (preview) next.preview = preview;
      const effects: ChatEffects = { scroll: true };
      if (preview && id) effects.preview = { toolCallId: id, generation: state.hydration };
      return { state: { ...state, items: replaceAt(items, i, next) }, effects };
    }
    case 'agent:tool-result': {
      const id = str(first(p, 'ID', 'id'));
      let call: ViewItem | undefined;
      const items = state.items.map((it) => {
        if (it.kind !== 'tool-call' || it.toolCallId !== id || id === '') return it;
        call ??= it;
        return it.done ? it : { ...it, done: true };
      });
      const result = str(first(p, 'Result', 'result'));
      const failed = str(first(p, 'Error', 'error')) !== '';
      // A launched sub-agent shows as its card; its launch line would only repeat it.
      if (
        !failed &&
        call?.toolName === 'delegate' &&
        result.startsWith(`Sub-agent launched (ID: ${id}). Running in the background`)
      ) {
        return same({ ...state, items });
      }
      const item: ViewItem = { kind: 'tool-result', text: result, done: true, expanded: false, success: !failed };
      const toolName = str(first(p, 'Name', 'name')) || call?.toolName || '';
      if (toolName) item.toolName = toolName;
      if (id) item.toolCallId = id;
      return scrolled({ ...state, items: [...items, item] });
    }
    case 'agent:error':
    case 'agent:environment-warning':
      return scrolled({
        ...state,
        items: [...state.items, { kind: 'error', text: errorText(payload), done: true, expanded: true }],
      });
    case 'agent:done':
      if (state.items.every((it) => it.done)) return same(state);
      return same({ ...state, items: state.items.map((it) => (it.done ? it : { ...it, done: true })) });
    case 'agent:response-metrics': {
      const i = lastIndex(state.items, (it) => it.kind === 'assistant');
      if (i < 0) return same(state);
      const metrics = payload as ViewItem['responseMetrics'];
      return same({ ...state, items: replaceAt(state.items, i, { ...state.items[i], responseMetrics: metrics }) });
    }
    case 'agent:task-update':
      if (!Array.isArray(payload)) return same(state);
      return same({ ...state, taskSnapshot: { tasks: payload, at: state.items.length } });
    case 'agent:compact-end': {
      if (first(p, 'Error', 'error')) return same(state);
      const summary = str(first(p, 'Summary', 'summary'));
      if (summary === '') return same(state);
      return scrolled({
        ...state,
        items: [...state.items, { kind: 'summary', text: summary, done: true, expanded: false }],
      });
    }
    default:
      return same(state);
  }
}

// Streamed pieces waiting for the next frame, in arrival order, the consecutive pieces of one
// stream joined: a long transcript then rebuilds its list once a frame rather than once a piece.
export interface DeltaRun {
  name: 'agent:message-delta' | 'agent:thinking-delta';
  text: string;
}

export const isDelta = (name: string): name is DeltaRun['name'] =>
  name === 'agent:message-delta' || name === 'agent:thinking-delta';

export function queueDelta(runs: DeltaRun[], name: DeltaRun['name'], payload: unknown): void {
  const text = deltaText(payload);
  const last = runs.at(-1);
  if (last && last.name === name) last.text += text;
  else runs.push({ name, text });
}

// The change the queued pieces make, as if each had been applied when it came.
export function applyDeltas(state: ChatState, runs: DeltaRun[]): ChatUpdate {
  let effects: ChatEffects = {};
  for (const run of runs) {
    const u = applyEvent(state, run.name, run.text);
    state = u.state;
    effects = { ...effects, ...u.effects };
  }
  return { state, effects };
}

// The composer's window events.
export function applyUserMessage(state: ChatState, detail: unknown): ChatUpdate {
  const d = rec(detail);
  const item: ViewItem = { kind: 'user', text: str(d.text), done: true, expanded: true };
  if (str(d.id)) item.toolCallId = str(d.id);
  return {
    state: { ...state, hydration: state.hydration + 1, items: [...state.items, item] },
    effects: { follow: true, scroll: true },
  };
}

export function applySendFailed(state: ChatState, id: unknown): ChatUpdate {
  const items = state.items.filter((it) => !(it.kind === 'user' && it.toolCallId === id));
  return same(items.length === state.items.length ? state : { ...state, items });
}

export function applySystemMessage(state: ChatState, text: unknown): ChatUpdate {
  const item: ViewItem = {
    kind: 'system',
    text: typeof text === 'string' ? text : String(text ?? ''),
    done: true,
    expanded: false,
  };
  return scrolled({ ...state, items: [...state.items, item] });
}

// The items of the conversation the program reports as current; null when the answer is late.
export function applyHydration(state: ChatState, generation: number, id: string, items: unknown): ChatUpdate | null {
  if (generation !== state.hydration) return null;
  return {
    state: { ...state, lastHydratedSession: id, renderKey: id, taskSnapshot: null, items: normalizeItems(items) },
    effects: { follow: true, scroll: true },
  };
}

// The program's own preview of a call waiting for approval, or its failure.
export function applyPreview(
  state: ChatState,
  request: { toolCallId: string; generation: number },
  answer: { preview: FilePreview } | { error: string },
): ChatState {
  if (request.generation !== state.hydration) return state;
  const i = state.items.findIndex((it) => it.kind === 'tool-call' && it.toolCallId === request.toolCallId);
  if (i < 0) return state;
  const item = state.items[i];
  if ('preview' in answer) {
    return { ...state, items: replaceAt(state.items, i, { ...item, preview: answer.preview }) };
  }
  if (!item.preview) return state;
  const preview = { ...item.preview, note: `${item.preview.note} · ${answer.error}` };
  return { ...state, items: replaceAt(state.items, i, { ...item, preview }) };
}

// The index of the one answer or thought that next holds in place of prev's, when nothing else
// differs (what a streamed piece or the end of a message changes), else -1. Such a change leaves
// the task list, the tool paths and which items show as they were.
export function messageChangeAt(prev: readonly ViewItem[], next: readonly ViewItem[]): number {
  if (prev.length !== next.length) return -1;
  let at = -1;
  for (let i = next.length - 1; i >= 0; i--) {
    if (prev[i] === next[i]) continue;
    if (at >= 0) return -1;
    at = i;
  }
  if (at < 0) return -1;
  const kind = next[at].kind;
  return (kind === 'assistant' || kind === 'thinking') && prev[at].kind === kind ? at : -1;
}

// Each assistant answer with text, numbered from 0 in list order (the fork's response number).
export function responseOrdinals(items: ViewItem[]): Map<ViewItem, number> {
  const out = new Map<ViewItem, number>();
  let n = 0;
  for (const it of items) if (it.kind === 'assistant' && it.text !== '') out.set(it, n++);
  return out;
}
