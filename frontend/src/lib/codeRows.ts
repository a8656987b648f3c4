// Code and file contents in the transcript: the rows of a file tool's output, highlighted one
// self-contained row at a time, and the lines of a proposed file change.
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

const languages: Record<string, typeof bash> = {
  bash,
  c,
  cpp,
  css,
  diff,
  go,
  java,
  javascript,
  json,
  markdown,
  python,
  rust,
  sql,
  typescript,
  xml,
  yaml,
};
for (const [name, lang] of Object.entries(languages)) {
  if (!hljs.getLanguage(name)) hljs.registerLanguage(name, lang);
}

export interface CodeRow {
  prefix: string;
  text: string;
  kind: '' | 'add' | 'remove';
}

// A numbered line: the number with a tab, or with a space and a marker ("+", "-" or a space).
const numbered = /^(\d+(?:\t| [+\- ]))(.*)$/s;

export function fileRows(text: string): CodeRow[] {
  const body = text.replace(/\r?\n$/, '');
  return body.split(/\r?\n/).map((line): CodeRow => {
    const m = numbered.exec(line);
    if (!m) return { prefix: '', text: line, kind: '' };
    const marker = m[1].at(-1);
    return { prefix: m[1], text: m[2], kind: marker === '+' ? 'add' : marker === '-' ? 'remove' : '' };
  });
}

const aliases: Record<string, string> = {
  py: 'python',
  rs: 'rust',
  sh: 'bash',
  zsh: 'bash',
  h: 'cpp',
  cc: 'cpp',
  cxx: 'cpp',
  hpp: 'cpp',
  js: 'javascript',
  ts: 'typescript',
  yml: 'yaml',
};

const detected = ['python', 'go', 'rust', 'cpp', 'bash', 'javascript', 'json'];

// Above this many characters a text is shown without highlighting: it would cost too much.
export const HIGHLIGHT_LIMIT = 50_000;

export function languageOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  return aliases[ext] ?? ext;
}

const entities: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHTML(text: string): string {
  return text.replace(/[&<>"']/g, (ch) => entities[ch]);
}

// Highlighted HTML split at its line ends, every row closing the spans still open at its end and
// the next one reopening them, so that any row can be shown (or left out) on its own.
export function splitHighlighted(html: string): string[] {
  const rows: string[] = [];
  const open: string[] = [];
  for (const line of html.split('\n')) {
    let row = open.join('');
    const tag = /<span\b[^>]*>|<\/span>/g;
    for (let m = tag.exec(line); m; m = tag.exec(line)) {
      if (m[0] === '</span>') open.pop();
      else open.push(m[0]);
    }
    row += line + '</span>'.repeat(open.length);
    rows.push(row);
  }
  return rows;
}

export function highlightedRows(rows: readonly Pick<CodeRow, 'text'>[], path: string): string[] {
  const texts = rows.map((r) => r.text);
  const joined = texts.join('\n');
  if (joined.length > HIGHLIGHT_LIMIT) return texts.map(escapeHTML);
  const lang = languageOf(path);
  let html: string;
  try {
    html = hljs.getLanguage(lang)
      ? hljs.highlight(joined, { language: lang, ignoreIllegals: true }).value
      : hljs.highlightAuto(joined, detected).value;
  } catch {
    return texts.map(escapeHTML);
  }
  const out = splitHighlighted(html);
  // The highlighter keeps every line break, so the counts agree; be safe against one that does not.
  return out.length === texts.length ? out : texts.map(escapeHTML);
}

// Rows are highlighted in chunks of this many, each when it comes near the visible area.
export const CHUNK_ROWS = 128;

export function chunksOf<T>(rows: readonly T[], size = CHUNK_ROWS): T[][] {
  const chunks: T[][] = [];
  for (let i = 0; i < rows.length; i += size) chunks.push(rows.slice(i, i + size));
  return chunks;
}

// The gutter width in character widths: the longest prefix (a tab counts as one) plus one.
export function gutterWidth(rows: readonly Pick<CodeRow, 'prefix'>[]): number {
  let longest = 0;
  for (const r of rows) longest = Math.max(longest, r.prefix.length);
  return Math.max(5, longest + 1);
}

export interface PreviewLine {
  kind: 'context' | 'add' | 'remove';
  number: number;
  text: string;
}

export interface PreviewSource {
  before: string;
  after: string;
  kind: string;
}

export const CONTEXT_LINES = 3;

function linesOf(text: string): string[] {
  return text === '' ? [] : text.split('\n');
}

export function previewLines(preview: PreviewSource): PreviewLine[] {
  const before = linesOf(preview.before);
  const after = linesOf(preview.after);
  if (preview.kind === 'read_file') {
    return before.map((text, i) => ({ kind: 'context', number: i + 1, text }));
  }
  let head = 0;
  while (head < before.length && head < after.length && before[head] === after[head]) head++;
  let tail = 0;
  while (
    tail < before.length - head &&
    tail < after.length - head &&
    before[before.length - 1 - tail] === after[after.length - 1 - tail]
  ) {
    tail++;
  }
  const out: PreviewLine[] = [];
  for (let i = Math.max(0, head - CONTEXT_LINES); i < head; i++) {
    out.push({ kind: 'context', number: i + 1, text: before[i] });
  }
  for (let i = head; i < before.length - tail; i++) out.push({ kind: 'remove', number: i + 1, text: before[i] });
  const afterEnd = after.length - tail;
  for (let i = head; i < afterEnd; i++) out.push({ kind: 'add', number: i + 1, text: after[i] });
  for (let i = afterEnd; i < Math.min(after.length, afterEnd + CONTEXT_LINES); i++) {
    out.push({ kind: 'context', number: i + 1, text: after[i] });
  }
  return out;
}

// A preview shows at most this many lines.
export const PREVIEW_LIMIT = 2000;

const markers = { context: ' ', add: '+', remove: '-' } as const;

export function previewRows(lines: readonly PreviewLine[]): CodeRow[] {
  return lines.slice(0, PREVIEW_LIMIT).map((l) => ({
    prefix: `${l.number} ${markers[l.kind]} `,
    text: l.text,
    kind: l.kind === 'context' ? '' : l.kind,
  }));
}

// Tools whose output is the content of a file and reads best as code rows.
export const CODE_OUTPUT_TOOLS = new Set(['read_file', 'edit_file', 'write_file', 'delete_file', 'remove_file']);
