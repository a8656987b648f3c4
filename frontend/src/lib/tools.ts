// How transcript entries of tools read: titles, the argument shown beside a call, first lines,
// whether a result is an error, and the proposed change of a file tool.
import type { FilePreview, ViewItem } from './items';

export const toolTitleMap: Record<string, string> = {
  shell: 'Bash',
  bash: 'Bash',
  read_file: 'Read file',
  write_file: 'Write file',
  edit_file: 'Update',
  glob: 'Search files',
  grep: 'Search content',
  think: 'Thinking',
  web_search: 'Web search',
  web_fetch: 'Fetch URL',
  delegate: 'Subagent',
  memory_read: 'Read memory',
  memory_write: 'Save memory',
  list_sessions: 'List sessions',
  read_session: 'Read session',
  skill: 'Load skill',
  switch_model: 'Switch model',
  configure: 'Configure',
  task_create: 'Create task',
  task_update: 'Update task',
  task_list: 'List tasks',
  display: 'Display',
};

export function toolTitle(name: string | undefined): string {
  if (!name) return 'Tool';
  return toolTitleMap[name] ?? name;
}

// Tools whose calls and results start unfolded: their file is the point of them.
export const FILE_TOOLS = new Set(['read_file', 'edit_file', 'write_file', 'delete_file', 'remove_file']);

export function parseArgs(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const primaryKeys: Record<string, string[]> = {
  shell: ['command'],
  bash: ['command'],
  read_file: ['path'],
  write_file: ['path'],
  edit_file: ['path'],
  glob: ['pattern', 'path'],
  grep: ['pattern'],
  web_search: ['query'],
  web_fetch: ['url'],
  delegate: ['task', 'name'],
  memory_read: ['filename', 'name'],
  memory_write: ['filename', 'name'],
  skill: ['name'],
  think: [],
  display: ['path'],
};

// The argument shown beside a call's title, or empty.
export function extractPrimaryArg(tool: string | undefined, argsText: string): string {
  const args = parseArgs(argsText);
  if (!args) return '';
  const keys = tool !== undefined ? primaryKeys[tool] : undefined;
  if (keys) {
    for (const k of keys) {
      const v = args[k];
      if (typeof v === 'string' && v !== '') return v;
    }
    return '';
  }
  for (const v of Object.values(args)) {
    if (typeof v === 'string' && v.length < 200) return v;
  }
  return '';
}

export const FIRST_LINE_MAX = 120;

export function firstLine(text: string): string {
  const line = text.split('\n', 1)[0] ?? '';
  return line.length > FIRST_LINE_MAX ? `${line.slice(0, FIRST_LINE_MAX)}…` : line;
}

export function resultIsError(item: Pick<ViewItem, 'success' | 'text'>): boolean {
  if (item.success === false) return true;
  const line = (item.text.split('\n', 1)[0] ?? '').toLowerCase();
  return line.startsWith('error') || line.startsWith('fatal') || line.includes('exit status');
}

// A result whose text, less its trailing line breaks, is one line.
export function isOneLine(text: string): boolean {
  return !text.replace(/[\r\n]+$/, '').includes('\n');
}

export function summaryTitle(text: string): string {
  const title = firstLine(text).replace(/^SUBSESSION_TITLE:\s*/, '');
  return title === '' ? 'Context summary' : title;
}

export interface DisplayMarker {
  kind: 'image' | 'pdf' | 'video';
  path: string;
  caption: string;
}

// The display tool's marker: [[LUMECT_DISPLAY|kind|path|caption]].
export function parseDisplayMarker(text: string): DisplayMarker | null {
  const m = /^\[\[LUMECT_DISPLAY\|(image|pdf|video)\|([^|]+)\|(.*)\]\]$/s.exec(text.trim());
  if (!m) return null;
  return { kind: m[1] as DisplayMarker['kind'], path: m[2], caption: m[3] };
}

// The path argument of each call, by item: the list is rebuilt for every streamed piece, and
// the calls' texts need not be parsed again each time.
const pathOf = new WeakMap<ViewItem, string | null>();

// Whether a data URL holds what the marker's kind shows. The file's type comes from its name: a
// marker "pdf" naming an SVG file must not put a scripted document into an embedded frame.
export function displayURLFits(kind: DisplayMarker['kind'], url: string): boolean {
  if (kind === 'pdf') return url.startsWith('data:application/pdf;');
  if (kind === 'image') return url.startsWith('data:image/');
  return url.startsWith('data:video/');
}

// A tool call id to the path argument of every call that names one.
export function toolPaths(items: ViewItem[]): Map<string, string> {
  const paths = new Map<string, string>();
  for (const item of items) {
    if (item.kind !== 'tool-call' || !item.toolCallId) continue;
    let path = pathOf.get(item);
    if (path === undefined) {
      const v = parseArgs(item.text)?.path;
      path = typeof v === 'string' ? v : null;
      pathOf.set(item, path);
    }
    if (path !== null) paths.set(item.toolCallId, path);
  }
  return paths;
}

// The change a file tool proposes, from its arguments; null for other tools.
export function proposedFile(tool: string | undefined, args: unknown): FilePreview | null {
  if (!args || typeof args !== 'object') return null;
  const a = args as Record<string, unknown>;
  if (typeof a.path !== 'string' || !tool) return null;
  const preview = (before: string, after: string, note: string): FilePreview => ({
    path: a.path as string,
    before,
    after,
    kind: tool,
    note,
  });
  switch (tool) {
    case 'edit_file':
      if (typeof a.old_string !== 'string' || typeof a.new_string !== 'string') return null;
      return preview(a.old_string, a.new_string, 'Requested replacement');
    case 'write_file':
      if (typeof a.content !== 'string') return null;
      return preview('', a.content, 'Proposed file contents · may overwrite an existing file');
    case 'read_file':
      return preview('', '', 'Read requested · see tool output for contents');
    case 'delete_file':
    case 'remove_file':
      return preview('', '', 'Deletion requested');
    default:
      return null;
  }
}

// The height in em of an entry whose content is not drawn: what it measured, or a guess from
// its text.
export function placeholderHeight(item: Pick<ViewItem, 'kind' | 'text'>, measured: number | null): number {
  if (measured !== null && measured > 0) return measured;
  if (item.kind === 'user' || item.kind === 'assistant') {
    return Math.max(2, 1.6 * Math.ceil(item.text.length / 100));
  }
  return 2.5;
}
