// Completion of slash commands and skills ("/") and of sub-agent profile mentions ("@" or "$")
// in the composer. Pure functions over the text and the caret.

export const COMPLETION_LIMIT = 30;

export interface SlashCompletion {
  name: string;
  description: string;
  skill: boolean;
  profile: boolean;
}

export interface CompletionToken {
  kind: 'command' | 'mention';
  prefix: string; // "/", "@" or "$"
  query: string;
  start: number; // where the prefix stands
}

// The backend's list, keeping only well-formed entries.
export function normalizeCompletions(value: unknown): SlashCompletion[] {
  if (!Array.isArray(value)) return [];
  const out: SlashCompletion[] = [];
  for (const v of value) {
    if (!v || typeof v !== 'object') continue;
    const e = v as Record<string, unknown>;
    if (typeof e.name !== 'string' || e.name === '') continue;
    out.push({
      name: e.name,
      description: typeof e.description === 'string' ? e.description : '',
      skill: e.skill === true,
      profile: e.profile === true,
    });
  }
  return out;
}

const commandToken = /^\/([^\s/]*)$/u;
const mentionToken = /(^|\s)([@$])([\p{L}\p{N}_-]*)$/u;

// The token the text before the caret ends in: a command when that whole text is "/" and a name,
// a mention when it ends in "@" or "$" (at the start or after white space) and a name.
export function completionToken(beforeCaret: string): CompletionToken | null {
  const command = commandToken.exec(beforeCaret);
  if (command) return { kind: 'command', prefix: '/', query: command[1], start: 0 };
  const mention = mentionToken.exec(beforeCaret);
  if (mention) {
    return {
      kind: 'mention',
      prefix: mention[2],
      query: mention[3],
      start: mention.index + mention[1].length,
    };
  }
  return null;
}

// The entries to show for the token: commands and skills after "/", profiles after "@" or "$",
// whose name begins with the query, ignoring case; none once dismissed for this very text.
export function matchingCompletions(
  list: SlashCompletion[],
  token: CompletionToken | null,
  text: string,
  dismissedFor: string | null,
): SlashCompletion[] {
  if (!token || dismissedFor === text) return [];
  const query = token.query.toLowerCase();
  const wantProfile = token.kind === 'mention';
  const out: SlashCompletion[] = [];
  for (const e of list) {
    if (e.profile !== wantProfile || !e.name.toLowerCase().startsWith(query)) continue;
    out.push(e);
    if (out.length === COMPLETION_LIMIT) break;
  }
  return out;
}

const restOfWord = /^[\p{L}\p{N}_-]* ?/u;

// The text with the token replaced by the prefix, the name and a space, and the rest of the word
// after the caret removed; the caret goes after the inserted text.
export function applyCompletion(
  text: string,
  caret: number,
  token: CompletionToken,
  entry: SlashCompletion,
): { text: string; caret: number } {
  const before = text.slice(0, token.start);
  const inserted = `${token.prefix}${entry.name} `;
  const after = text.slice(caret);
  const rest = after.slice(restOfWord.exec(after)![0].length);
  return { text: before + inserted + rest, caret: before.length + inserted.length };
}
