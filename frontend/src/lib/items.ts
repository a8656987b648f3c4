// The conversation items the program hands the page (the greeting of a fresh conversation, a
// stored conversation's transcript), as the page reads them.

export interface ConversationItem {
  responseMetrics?: { tokens: number; durationMs: number };
  kind: string;
  text: string;
  toolName?: string;
  toolCallId?: string;
  done: boolean;
  expanded: boolean;
  success: boolean;
}

// The lines to show for a list of items: each item's text, in order. Anything that is not an
// item with a text is skipped rather than shown as "undefined", and a reply that is not a list
// shows nothing.
export function itemLines(items: unknown): string[] {
  if (!Array.isArray(items)) return [];
  const lines: string[] = [];
  for (const item of items) {
    if (item === null || typeof item !== 'object') continue;
    const text = (item as { text?: unknown }).text;
    if (typeof text === 'string' && text !== '') lines.push(text);
  }
  return lines;
}

// A file-change preview of a tool call that waits for approval (page-only).
export interface FilePreview {
  path: string;
  before: string;
  after: string;
  kind: string;
  note: string;
}

// One entry of a transcript as the page keeps it.
export interface ViewItem {
  kind: string;
  text: string;
  toolName?: string;
  toolCallId?: string;
  done: boolean;
  expanded: boolean;
  success?: boolean;
  responseMetrics?: { tokens: number; durationMs: number };
  preview?: FilePreview;
}

// An item as the program sent it, made whole: every item has a kind and a text, is done unless
// it says otherwise, and starts folded unless it says otherwise.
export function normalizeItem(raw: unknown): ViewItem {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const item: ViewItem = {
    kind: typeof r.kind === 'string' && r.kind !== '' ? r.kind : 'system',
    text: typeof r.text === 'string' ? r.text : '',
    done: r.done !== false,
    expanded: r.expanded === true,
  };
  if (typeof r.toolName === 'string' && r.toolName !== '') item.toolName = r.toolName;
  if (typeof r.toolCallId === 'string' && r.toolCallId !== '') item.toolCallId = r.toolCallId;
  if ('success' in r) item.success = r.success as boolean;
  if ('responseMetrics' in r) item.responseMetrics = r.responseMetrics as ViewItem['responseMetrics'];
  return item;
}

export function normalizeItems(raw: unknown): ViewItem[] {
  return Array.isArray(raw) ? raw.map(normalizeItem) : [];
}
