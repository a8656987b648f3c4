// The composer's prompt history: the prompts sent from one connection profile, mode and working
// folder, recalled newest first with the arrow keys. Pure values; the composer stores them.

export const HISTORY_LIMIT = 1000;
export const HISTORY_KEY_PREFIX = 'lumect-prompt-history:';

export interface PromptHistory {
  entries: string[]; // oldest first
  offset: number; // how far back the recall is: 0 when not recalling, 1 for the newest entry
  draft: string; // the box's text when recalling began
}

export function emptyHistory(): PromptHistory {
  return { entries: [], offset: 0, draft: '' };
}

// The storage key of a history: the profile ("local" when there is none), the mode and the folder.
export function historyKey(profileId: unknown, mode: string, folder: unknown): string {
  const profile = typeof profileId === 'string' && profileId !== '' ? profileId : 'local';
  return `${HISTORY_KEY_PREFIX}${profile}:${mode}:${typeof folder === 'string' ? folder : ''}`;
}

// A stored history: a JSON list of which only the texts count; anything unreadable is none.
export function parseStoredHistory(stored: string | null | undefined): string[] {
  if (!stored) return [];
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is string => typeof v === 'string').slice(-HISTORY_LIMIT);
}

// The history with the prompt appended, unless it is blank or repeats the newest entry; a recall
// under way ends either way.
export function remember(h: PromptHistory, text: string): PromptHistory {
  if (text.trim() === '' || h.entries[h.entries.length - 1] === text) {
    return { entries: h.entries, offset: 0, draft: '' };
  }
  return { entries: [...h.entries, text].slice(-HISTORY_LIMIT), offset: 0, draft: '' };
}

export interface Recall {
  history: PromptHistory;
  text: string;
}

// One entry further back; the first step keeps the box's text to come back to. Null when there is
// nothing older.
export function recallPrevious(h: PromptHistory, current: string): Recall | null {
  if (h.offset >= h.entries.length) return null;
  const offset = h.offset + 1;
  const draft = h.offset === 0 ? current : h.draft;
  return { history: { ...h, offset, draft }, text: h.entries[h.entries.length - offset] };
}

// One entry nearer; past the newest, the text the recall began with. Null when not recalling.
export function recallNext(h: PromptHistory): Recall | null {
  if (h.offset === 0) return null;
  const offset = h.offset - 1;
  if (offset === 0) return { history: { ...h, offset: 0, draft: '' }, text: h.draft };
  return { history: { ...h, offset }, text: h.entries[h.entries.length - offset] };
}
