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
