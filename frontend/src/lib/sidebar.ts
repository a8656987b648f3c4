// The sidebar's pure parts: its width share, the history search, the sub-agent tree rows and the
// texts of conversation rows.

export const SIDEBAR_DEFAULT = 1 / 5;
export const SIDEBAR_MIN = 1 / 8;
export const SIDEBAR_MAX = 1 / 3;
export const SIDEBAR_RATIO_KEY = 'lumect-sidebar-width-ratio';

export function clampSidebarRatio(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return SIDEBAR_DEFAULT;
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, value));
}

export function sidebarRatioAfterDrag(start: number, dx: number, width: number, zoom: number): number {
  if (!(width > 0) || !(zoom > 0)) return clampSidebarRatio(start);
  return clampSidebarRatio(start + dx / (width * zoom));
}

// The stored share, or the default when nothing readable is stored.
export function readSidebarRatio(stored: string | null | undefined): number {
  if (stored === null || stored === undefined || stored.trim() === '') return SIDEBAR_DEFAULT;
  return clampSidebarRatio(Number(stored));
}

export interface SessionRow {
  id: string;
  summary?: string;
  title?: string;
  provider?: string;
  model?: string;
  directory?: string;
  updatedAt?: string;
  active?: boolean;
}

// Compatibility decomposition without combining marks, lower-cased: "Café" finds "cafe".
export function normalize(text: string): string {
  return text.normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase();
}

export interface IndexedRow<R> {
  row: R;
  // title, summary, id, directory, model, provider
  fields: string[];
}

export function historySearchIndex<R extends SessionRow>(rows: readonly R[]): IndexedRow<R>[] {
  return rows.map((row) => ({
    row,
    fields: [row.title, row.summary, row.id, row.directory, row.model, row.provider].map((f) =>
      normalize(typeof f === 'string' ? f : ''),
    ),
  }));
}

const WORD_START = new Set([' ', '\t', '\n', '\r', '\f', '\v', '/', '_', '.', '-']);

export function fuzzyScore(text: string, query: string): number {
  const at = text.indexOf(query);
  if (at >= 0) return 1000 + (at === 0 ? 100 : 0) - Math.min(at, 100);
  let previous = -1;
  let score = 0;
  // Code points, so a letter outside the basic plane is one character.
  const chars = [...text];
  for (const ch of query) {
    let pos = -1;
    for (let i = previous + 1; i < chars.length; i++) {
      if (chars[i] === ch) {
        pos = i;
        break;
      }
    }
    if (pos < 0) return -Infinity;
    score += pos === previous + 1 ? 12 : 1;
    if (pos === 0 || WORD_START.has(chars[pos - 1]) || /\s/u.test(chars[pos - 1])) score += 8;
    score -= Math.min(pos - previous - 1, 20);
    previous = pos;
  }
  return score;
}

// Title and summary weigh more than the other fields.
const FIELD_BONUS = [30, 30, 0, 0, 0, 0];

export function rankHistory<R>(index: readonly IndexedRow<R>[], query: string): R[] {
  const terms = normalize(query).trim().split(/\s+/u).filter(Boolean);
  if (terms.length === 0) return index.map((e) => e.row);
  const scored: { row: R; score: number; order: number }[] = [];
  index.forEach((entry, order) => {
    let total = 0;
    for (const term of terms) {
      let best = -Infinity;
      entry.fields.forEach((field, i) => {
        const s = fuzzyScore(field, term);
        if (s !== -Infinity) best = Math.max(best, s + FIELD_BONUS[i]);
      });
      if (best === -Infinity) return;
      total += best;
    }
    scored.push({ row: entry.row, score: total, order });
  });
  scored.sort((a, b) => b.score - a.score || a.order - b.order);
  return scored.map((s) => s.row);
}

export interface SubagentSummary {
  id: string;
  name?: string;
  task?: string;
  status?: string;
  depth?: number;
  parentAgentId?: string;
}

const ACTIVE_STATUSES = new Set(['running', 'queued', 'pending', 'starting']);

export function subagentActive(s: { status?: string }): boolean {
  return typeof s.status === 'string' && ACTIVE_STATUSES.has(s.status);
}

// One summary per id: a later duplicate gives its data, the first keeps its place.
export function uniqueSubagents<S extends { id: string }>(list: readonly S[]): S[] {
  const at = new Map<string, number>();
  const out: S[] = [];
  for (const s of list) {
    const i = at.get(s.id);
    if (i === undefined) {
      at.set(s.id, out.length);
      out.push(s);
    } else {
      out[i] = s;
    }
  }
  return out;
}

export interface TreeRow<S> {
  summary: S;
  level: number;
  hasChildren: boolean;
}

export function treeRows<S extends SubagentSummary>(list: readonly S[], collapsed: ReadonlySet<string>): TreeRow<S>[] {
  const items = uniqueSubagents(list);
  const ids = new Set(items.map((s) => s.id));
  const parentOf = (s: S) =>
    s.parentAgentId && s.parentAgentId !== s.id && ids.has(s.parentAgentId) ? s.parentAgentId : '';
  const children = new Map<string, S[]>();
  const roots: S[] = [];
  for (const s of items) {
    const p = parentOf(s);
    if (!p) roots.push(s);
    else {
      const c = children.get(p);
      if (c) c.push(s);
      else children.set(p, [s]);
    }
  }
  const rows: TreeRow<S>[] = [];
  const reached = new Set<string>();
  const walk = (s: S, level: number, shown: boolean) => {
    if (reached.has(s.id)) return;
    reached.add(s.id);
    const kids = children.get(s.id) ?? [];
    if (shown) rows.push({ summary: s, level, hasChildren: kids.length > 0 });
    const kidsShown = shown && !collapsed.has(s.id);
    for (const k of kids) walk(k, level + 1, kidsShown);
  };
  for (const r of roots) walk(r, 0, true);
  // Parent cycles leave summaries that no root reaches: they still appear.
  for (const s of items) if (!reached.has(s.id)) walk(s, 0, true);
  return rows;
}

export const TITLE_RULE_TEXT = 'Use a title of 1–120 characters without control characters.';

// The trimmed title, or null when it may not be saved.
export function validTitle(draft: string): string | null {
  const title = draft.trim();
  const length = [...title].length;
  if (length === 0 || length > 120 || /[\u0000-\u001f\u007f]/u.test(title)) return null;
  return title;
}

export function rowDisplayName(row: SessionRow, position: number, modeLabel: string, pending?: string): string {
  if (pending) return pending;
  if (row.title) return row.title;
  if (row.summary) return row.summary;
  return `${modeLabel} session ${position + 1}`;
}

// The custom scroll bar's geometry for a scrolling element.
export interface ScrollGeometry {
  track: number;
  thumb: number;
  travel: number;
  offset: number;
}

export function scrollGeometry(visible: number, content: number, position: number): ScrollGeometry {
  const track = Math.max(0, visible - 8);
  const thumb = content > 0 ? Math.min(track, Math.max(28, (track * visible) / content)) : track;
  const travel = Math.max(0, track - thumb);
  const range = content - visible;
  const offset = range > 0 ? (travel * Math.min(Math.max(position, 0), range)) / range : 0;
  return { track, thumb, travel, offset };
}

export interface ConnectionState {
  profileId: string;
  profileName: string;
  accountId: string;
  kind: string;
  kindLabel: string;
  targetLabel: string;
  connected: boolean;
}

export interface ConnectionProfile {
  id: string;
  name?: string;
  kind?: string;
  target?: string;
}

// What the sidebar shows before the backend first answers.
export const LOCAL_CONNECTION: ConnectionState = {
  profileId: 'local',
  profileName: 'Local',
  accountId: 'lumect',
  kind: 'local',
  kindLabel: 'local',
  targetLabel: 'local',
  connected: true,
};

// A random version-4 UUID, also where crypto.randomUUID is missing (pages of no secure origin).
export function randomId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A menu of size w×h opened beside an anchor rectangle, kept 8 px inside the window.
export function menuPosition(
  anchor: { left: number; right: number; top: number },
  w: number,
  h: number,
  win: { width: number; height: number },
): { left: number; top: number } {
  const margin = 8;
  let left = anchor.right + 4;
  if (left + w > win.width - margin) left = anchor.left - w - 4;
  left = Math.max(margin, Math.min(left, win.width - margin - w));
  const top = Math.max(margin, Math.min(anchor.top, win.height - margin - h));
  return { left, top };
}
