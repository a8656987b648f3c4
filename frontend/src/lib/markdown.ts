// Answers as safe HTML: markdown with TeX math (KaTeX), highlighted code and links, sanitised
// before it reaches the page. Raw HTML in the source is shown as text; only what the renderers
// below produce is markup, and the sanitiser sees that too, but for the math and code renderers'
// own markup (see fragment).
import hljs from 'highlight.js/lib/common';
import katex from 'katex';
import { Lexer, Marked, type Tokens } from 'marked';
import { anchorHTML, escapeHTML, linkTarget, linkifyCodeHTML } from './links';
import { canSanitize, sanitizeHTML, sanitizeHTMLList } from './sanitize';

export const MAX_FORMULA_CHARS = 8192;

// The markup of a formula or of highlighted code comes from renderers that escape every
// character of the source they are given, and it is most of an answer's elements: sanitising it
// took most of the time an answer's rendering took. While a text is rendered for the sanitiser,
// such markup is kept aside and a token stands in its place, as text; it goes back in once the
// rest is sanitised. The token holds a random key of this page, so that no answer can write one:
// where the tokens do not come back one for one, the whole is sanitised as before.
const FRAGMENT_KEY = (() => {
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
})();
const FRAGMENT_TOKEN = new RegExp(`\uE000${FRAGMENT_KEY}:(\\d+)\uE001`, 'g');
let fragments: string[] | null = null;

function fragment(html: string): string {
  if (fragments === null) return html;
  fragments.push(html);
  return `\uE000${FRAGMENT_KEY}:${fragments.length - 1}\uE001`;
}

// The sanitised HTML with the fragments back in, or null when a token is missing or repeated.
function withFragments(html: string, parts: readonly string[]): string | null {
  if (parts.length === 0) return html;
  const used = new Array<boolean>(parts.length).fill(false);
  let whole = true;
  const out = html.replace(FRAGMENT_TOKEN, (token, k: string) => {
    const i = Number(k);
    if (i >= parts.length || used[i]) {
      whole = false;
      return token;
    }
    used[i] = true;
    return parts[i];
  });
  return whole && used.every(Boolean) ? out : null;
}
export const MAX_HIGHLIGHT_CHARS = 50_000;

// One formula, or its raw text escaped when it is too long or KaTeX refuses it.
export function equation(raw: string, source: string, display: boolean): string {
  if (source.length > MAX_FORMULA_CHARS) return escapeHTML(raw);
  try {
    return fragment(katex.renderToString(source, {
      displayMode: display,
      throwOnError: true,
      trust: false,
      strict: 'ignore',
      maxExpand: 100,
      maxSize: 20,
      output: 'htmlAndMathml',
    }));
  } catch {
    return escapeHTML(raw);
  }
}

type MathToken = { type: 'math'; raw: string; text: string; display: boolean; block?: boolean };
type LiteralToken = { type: 'mathLiteral' | 'mathLiteralInline'; raw: string; text: string };

const DISPLAY_OPEN = /^ {0,3}(\$\$|\\\[)/;

// A formula that starts a line: "$$…$$" or "\[…\]" ending its line. An opener without any closer
// turns the rest into text (the unfinished tail of a streamed answer) until the closer comes.
export function tokenizeDisplayMath(src: string): MathToken | LiteralToken | undefined {
  const open = DISPLAY_OPEN.exec(src);
  if (!open) return undefined;
  const close = open[1] === '$$' ? '$$' : '\\]';
  const end = src.indexOf(close, open[0].length);
  if (end < 0) return { type: 'mathLiteral', raw: src, text: src };
  const after = /^[ \t]*(?:\n|$)/.exec(src.slice(end + close.length));
  if (!after) return undefined;
  const raw = src.slice(0, end + close.length + after[0].length);
  return { type: 'math', raw, text: src.slice(open[0].length, end), display: true, block: true };
}

// A dollar amount ("5", "1,200.50") at the start of the content.
const LEADING_NUMBER = /^[\d.,]+(?:\s|$)/;
const MATH_SIGNS = /[\\=^_{}+*/-]/;
const SINGLE_DOLLAR = /^\$((?:\\[^\n]|[^\\$\n])+)\$(?!\d)/;

// Math that starts within a line: "\(…\)" inline, "\[…\]" and "$$…$$" displayed, and "$…$" when
// it reads as math rather than as two prices in one sentence.
export function tokenizeInlineMath(src: string): MathToken | LiteralToken | undefined {
  for (const [open, close, display] of [
    ['\\(', '\\)', false],
    ['\\[', '\\]', true],
    ['$$', '$$', true],
  ] as const) {
    if (!src.startsWith(open)) continue;
    const end = src.indexOf(close, open.length);
    if (end < 0) return { type: 'mathLiteralInline', raw: src, text: src };
    return { type: 'math', raw: src.slice(0, end + close.length), text: src.slice(open.length, end), display };
  }
  const m = SINGLE_DOLLAR.exec(src);
  if (!m) return undefined;
  const content = m[1];
  const trimmed = content.trim();
  if (trimmed === '' || LEADING_NUMBER.test(trimmed)) return undefined;
  const tight = content === trimmed;
  if (!tight && !MATH_SIGNS.test(content) && !/^\p{L}$/u.test(trimmed)) return undefined;
  return { type: 'math', raw: m[0], text: content, display: false };
}

const LOCAL_PATH = /^(?:~\/|\.\.?\/|\/(?:Users|tmp|private|var|home)\/)[^\s<>"`]*/;
const LOCAL_PATH_START = /(?:~\/|\.\.?\/|\/(?:Users|tmp|private|var|home)\/)/;

// Code spans that read as a link: an address or path, a relative path of two or more segments
// (with an optional line), or a file name of a kind a user opens (with an optional line and
// column).
const CODE_LINK_PREFIX = /^(?:https?:\/\/|file:\/|www\.|~\/|\.\.?\/|\/)/;
const CODE_RELATIVE_PATH = /^[\w.-]+(?:\/[\w.-][\w. -]*)+(?::\d+)?$/;
const CODE_FILE_NAME = /^[\w.-]+\.(?:pdf|htm|html|svg|png|jpg|jpeg|md|txt|py|go|rs|cpp|json|csv)(?::\d+(?::\d+)?)?$/i;

export function codeSpanLinks(text: string): boolean {
  if (text.includes('\n')) return false;
  return CODE_LINK_PREFIX.test(text) || CODE_RELATIVE_PATH.test(text) || CODE_FILE_NAME.test(text);
}

function highlight(code: string, lang: string): string {
  if (lang && code.length < MAX_HIGHLIGHT_CHARS && hljs.getLanguage(lang)) {
    try {
      return fragment(hljs.highlight(code, { language: lang, ignoreIllegals: true }).value);
    } catch {
      // Shown plain below.
    }
  }
  return escapeHTML(code);
}

// A heading underline ("===" or "---" under text) is refused when a line of the text opens
// display math, so that a formula over a rule stays a formula.
const HEADING_GUARD = /^ {0,3}(?:\\\[|\$\$)/m;

export const parser = new Marked({ gfm: true, async: false });
parser.use({
  tokenizer: {
    lheading(src: string) {
      const m = this.rules.block.lheading.exec(src);
      if (m && HEADING_GUARD.test(m[0])) return undefined;
      return false;
    },
  },
  extensions: [
    {
      name: 'displayMath',
      level: 'block',
      start(src: string) {
        const m = /(?:^|\n) {0,3}(?:\$\$|\\\[)/.exec(src);
        return m ? m.index + (src[m.index] === '\n' ? 1 : 0) : undefined;
      },
      tokenizer: (src: string) => tokenizeDisplayMath(src),
    },
    {
      name: 'inlineMath',
      level: 'inline',
      start(src: string) {
        const m = /\$|\\[([]/.exec(src);
        return m ? m.index : undefined;
      },
      tokenizer: (src: string) => tokenizeInlineMath(src),
    },
    {
      name: 'localPath',
      level: 'inline',
      start(src: string) {
        const m = LOCAL_PATH_START.exec(src);
        return m ? m.index : undefined;
      },
      tokenizer(src: string, tokens: Tokens.Generic[]) {
        // Not inside a word or a longer path ("src/tmp/x").
        const before = tokens.at(-1)?.raw.at(-1) ?? '';
        if (/[\w/.~:-]/.test(before)) return undefined;
        const m = LOCAL_PATH.exec(src);
        if (!m) return undefined;
        const path = m[0].replace(/[.,;!?)+]+$/, '');
        if (!LOCAL_PATH.test(path) || /^(?:~\/|\.\.?\/)$/.test(path)) return undefined;
        return { type: 'localPath', raw: path, text: path };
      },
    },
  ],
  renderer: {
    link({ href, tokens }: Tokens.Link) {
      // A link never holds another: the label keeps only its text and markup.
      const label = this.parser.parseInline(tokens).replace(/<\/?a(?:\s[^>]*)?>/gi, '');
      return anchorHTML(linkTarget(href), label);
    },
    codespan({ text }: Tokens.Codespan) {
      const code = `<code>${escapeHTML(text)}</code>`;
      return codeSpanLinks(text) ? anchorHTML(linkTarget(text), code) : code;
    },
    code({ text, lang }: Tokens.Code) {
      const language = (lang ?? '').match(/^\S+/)?.[0] ?? '';
      const cls = language ? ` class="language-${escapeHTML(language)}"` : '';
      return `<pre><code${cls}>${highlight(text, language)}</code></pre>\n`;
    },
    // An image would be fetched as soon as it is shown, telling any address in an answer that
    // it was read: it is shown as a link to open instead.
    image({ href, text }: Tokens.Image) {
      const label = escapeHTML(text || href);
      return anchorHTML(linkTarget(href), label);
    },
    html({ text, block }: Tokens.HTML | Tokens.Tag) {
      return block ? `<p>${escapeHTML(text)}</p>\n` : escapeHTML(text);
    },
  },
});
parser.use({
  extensions: [
    {
      name: 'math',
      renderer: (token) => {
        const t = token as unknown as MathToken;
        const html = equation(t.raw, t.text, t.display);
        return t.block ? `${html}\n` : html;
      },
    },
    { name: 'mathLiteral', renderer: (token) => `<p>${escapeHTML(token.text as string)}</p>\n` },
    { name: 'mathLiteralInline', renderer: (token) => escapeHTML(token.text as string) },
    { name: 'localPath', renderer: (token) => anchorHTML(linkTarget(token.text as string), escapeHTML(token.text)) },
  ],
});

const LINKY_SOURCE = /https?:\/\/|file:\/\/|www\.|\/tmp\/|\/Users\//;
const PRE_CODE = /(<pre[^>]*>\s*<code[^>]*>)([\s\S]*?)(<\/code>)/g;

// The HTML of markdown before it is sanitised.
export function markdownHTML(source: string): string {
  return parser.parse(source) as string;
}

// markdownHTML with the math and code renderers' markup kept aside.
function markdownParts(source: string): { html: string; parts: string[] } {
  const outer = fragments;
  fragments = [];
  try {
    const html = parser.parse(source) as string;
    return { html, parts: fragments };
  } finally {
    fragments = outer;
  }
}

// The sanitised HTML of markdownParts: the fragments back in, or, where they do not fit, the
// whole rendered anew and sanitised as it stands.
function joinParts(source: string, clean: string, parts: string[]): string {
  if (parts.length > 0 && !canSanitize()) return sanitizeHTML(markdownHTML(source));
  return withFragments(clean, parts) ?? sanitizeHTML(markdownHTML(source));
}

// Links in code blocks, once the HTML is sanitised.
function withCodeLinks(source: string, html: string): string {
  if (html.includes('<pre') && LINKY_SOURCE.test(source)) {
    html = html.replace(PRE_CODE, (_, open: string, body: string, close: string) => open + linkifyCodeHTML(body) + close);
  }
  return html;
}

// Sanitised HTML of a markdown text; any failure shows the source as text.
export function renderMarkdown(source: string): string {
  try {
    const { html, parts } = markdownParts(source);
    return withCodeLinks(source, joinParts(source, sanitizeHTML(html), parts));
  } catch {
    return escapeHTML(source);
  }
}

// renderMarkdown of each text, sanitised together (the blocks of an answer).
export function renderMarkdownList(sources: readonly string[]): string[] {
  const raw = sources.map((source) => {
    try {
      return markdownParts(source);
    } catch {
      return null;
    }
  });
  let clean: string[];
  try {
    clean = sanitizeHTMLList(raw.map((r) => r?.html ?? ''));
  } catch {
    return sources.map(renderMarkdown);
  }
  return sources.map((source, i) => {
    const r = raw[i];
    if (r === null) return escapeHTML(source);
    try {
      return withCodeLinks(source, joinParts(source, clean[i], r.parts));
    } catch {
      return escapeHTML(source);
    }
  });
}

// A reference-style link definition: the blocks that use it must be rendered with it.
const LINK_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;
const BLOCK_CACHE_ENTRY_LIMIT = 500_000;
const BLOCK_CACHE_TOTAL_LIMIT = 2_000_000;
// Text is split into blocks this much at a time: the lexer takes tens of milliseconds for a
// couple of hundred kilobytes, too long for one frame.
export const LEX_STEP_CHARS = 8192;
// Text not yet split into blocks is shown in pieces of about this size, cut at line ends found
// from fixed positions, so that the pieces further on stay the same while the split advances.
export const PENDING_PIECE_CHARS = 4096;

// One block as shown: a stable key (the offset of its source, "p" and the offset for text not
// yet split) and its HTML.
export interface ShownBlock {
  key: string;
  html: string;
  // A piece of the text not yet split into blocks (they come last).
  piece?: boolean;
}

interface Block {
  start: number;
  source: string;
  html: string | null;
  // Shown until it is rendered.
  waiting?: string;
  // As last shown, so that a view sees an unchanged block as the same one.
  shown?: ShownBlock;
}

// Text waiting for its rendering: shown as it stands, so that it keeps its place and a selection
// or a copy over it still gets the whole answer.
export function pendingHTML(source: string): string {
  return `<div class="md-pending">${escapeHTML(source)}</div>`;
}

export interface StreamingOptions {
  lexStep?: number;
  // Renders several blocks at once (renderMarkdownList for the default renderer).
  renderBlocks?: (sources: string[]) => string[];
}

// The first guess of the time a block takes per character of its source, before any was
// measured: on the slow side, so that the first frames do not overrun their budget.
const FIRST_MS_PER_CHAR = 0.01;

// Blocks whose time per character differs by tens of times are paced apart: a displayed formula
// costs some fifty times what a table of the same length does, and one pace for both would
// either overrun a frame with formulas or render prose a few blocks a frame.
type BlockKind = 'code' | 'math' | 'inline-math' | 'text';
const CODE_BLOCK = /^(?: {0,3}(?:```|~~~)| {4}|\t)/;
const INLINE_MATH = /\$|\\[([]/;

export function blockKind(source: string): BlockKind {
  if (CODE_BLOCK.test(source)) return 'code';
  if (DISPLAY_OPEN.test(source)) return 'math';
  return INLINE_MATH.test(source) ? 'inline-math' : 'text';
}

const clock = () => performance.now();

// One streamed answer rendered block by block: blocks that can no longer change are sealed and
// never rendered again; only the last two are rendered while the text grows. Rendering of sealed
// blocks can be spread over frames: stage() takes the text and does what fits before a deadline
// (the open tail always), work() continues from there; until then a block shows its source.
export class StreamingMarkdown {
  private source: string | null = null;
  private done = false;
  private result: string[] = [];
  private resultFor: string | null = null;
  private offset = 0;
  private sealed: Block[] = [];
  private nextPending = 0;
  private tail: Block[] = [];
  // Whether the text from offset on has been split (the tail is valid).
  private lexed = true;
  private step: number;
  private readonly lexStep: number;
  private cache = new Map<string, string>();
  private cacheSize = 0;
  // The pieces of text not yet split, as last shown, by their span.
  private pieces = new Map<string, ShownBlock | null>();
  private readonly renderBlocks: (sources: string[]) => string[];
  // The time rendering has taken per character of source, by kind of block, as measured so far.
  private msPerChar = new Map<BlockKind, number>();
  // The most blocks one go takes: it grows while the goes end in time and shrinks when one
  // overruns, so that a wrong pace costs one frame little.
  private batchLimit = 1;

  constructor(
    private renderBlock: (source: string) => string = renderMarkdown,
    options: StreamingOptions = {},
  ) {
    this.lexStep = options.lexStep ?? LEX_STEP_CHARS;
    this.step = this.lexStep;
    this.renderBlocks =
      options.renderBlocks ??
      (renderBlock === renderMarkdown ? renderMarkdownList : (sources) => sources.map(renderBlock));
  }

  // Everything rendered now: the HTML of each block.
  update(source: string, done: boolean): string[] {
    const key = `${done ? 1 : 0}`;
    if (source === this.source && this.resultFor === key && !this.busy()) return this.result;
    this.stage(source, done, Infinity);
    this.work(Infinity);
    this.resultFor = key;
    return (this.result = this.blocks().map((b) => b.html));
  }

  // Takes the whole text so far and renders what fits before the deadline; returns the blocks.
  stage(source: string, done: boolean, deadline: number, now: () => number = clock): ShownBlock[] {
    if (source === this.source && done === this.done) return this.blocks();
    this.resultFor = null;
    // Sealed blocks stay sealed when the answer ends too: rendering them all again would
    // stall the page for as long as the whole answer takes once the cache no longer holds it.
    if (this.source === null || !source.startsWith(this.source)) this.restart();
    this.source = source;
    this.done = done;
    this.tail = [];
    this.lexed = false;
    if (LINK_DEFINITION.test(source)) {
      this.restart();
      this.lexed = true;
      if (source !== '') this.tail = [{ start: 0, source, html: this.render(source) }];
      return this.blocks();
    }
    // The open tail shows the newest text at once; the split of a long text goes on in work().
    // Splitting stops where blocks wait to be rendered: each waiting block is an element to
    // make, and a long answer shown anew would make thousands of them in its first frame, where
    // its text not yet split shows in a few pieces.
    do this.lexOnce();
    while (!this.lexed && now() < deadline && this.pendingIndex() < 0);
    while (now() < deadline && this.renderSome(deadline, now));
    if (this.lexed) this.renderTail(now);
    return this.blocks();
  }

  // Renders pending blocks in order, and splits more text once none waits, until the deadline; at
  // least one step each call, so that work goes on however slow a block is. True while work
  // remains.
  work(deadline: number, now: () => number = clock): boolean {
    let first = true;
    while (first || now() < deadline) {
      const force = first;
      first = false;
      if (this.renderSome(deadline, now, force)) continue;
      if (!this.lexed && this.pendingIndex() < 0) {
        this.lexOnce();
        continue;
      }
      break;
    }
    return this.busy();
  }

  busy(): boolean {
    return !this.lexed || this.pendingIndex() >= 0 || this.tail.some((b) => b.html === null);
  }

  // The blocks as they are now: sealed ones, then the open tail or the text not yet split.
  blocks(): ShownBlock[] {
    const shown = (b: Block) => {
      const html = b.html ?? (b.waiting ??= pendingHTML(b.source));
      if (b.shown?.html !== html) b.shown = { key: String(b.start), html };
      return b.shown;
    };
    const out = this.sealed.map(shown);
    if (this.lexed) {
      for (const b of this.tail) out.push(shown(b));
      return out;
    }
    const text = this.source ?? '';
    const pieces = new Map<string, ShownBlock | null>();
    for (let at = this.offset; at < text.length; ) {
      const line = text.indexOf('\n', (Math.floor(at / PENDING_PIECE_CHARS) + 1) * PENDING_PIECE_CHARS);
      const end = line < 0 ? text.length : line + 1;
      const id = `${at}:${end}`;
      let piece = this.pieces.get(id);
      if (piece === undefined) {
        const source = text.slice(at, end);
        piece = source.trim() === '' ? null : { key: `p${at}`, html: pendingHTML(source), piece: true };
      }
      pieces.set(id, piece);
      if (piece) out.push(piece);
      at = end;
    }
    this.pieces = pieces;
    return out;
  }

  // One block's HTML through the cache.
  render(block: string): string {
    const hit = this.cache.get(block);
    if (hit !== undefined) return hit;
    return this.remember(block, this.renderBlock(block));
  }

  private remember(block: string, html: string): string {
    const size = block.length + html.length;
    if (size < BLOCK_CACHE_ENTRY_LIMIT) {
      if (this.cacheSize + size > BLOCK_CACHE_TOTAL_LIMIT) {
        this.cache.clear();
        this.cacheSize = 0;
      }
      this.cache.set(block, html);
      this.cacheSize += size;
    }
    return html;
  }

  private restart() {
    this.sealed = [];
    this.nextPending = 0;
    this.offset = 0;
    this.step = this.lexStep;
  }

  private pendingIndex(): number {
    while (this.nextPending < this.sealed.length && this.sealed[this.nextPending].html !== null) this.nextPending++;
    return this.nextPending < this.sealed.length ? this.nextPending : -1;
  }

  // Renders blocks still waiting, in order (sealed ones, then the open tail): as many as the time
  // left before the deadline allows at the pace measured so far, all in one go. The first one
  // waits for another frame when less than half the time it is expected to take remains (a
  // formula would overrun the frame by milliseconds), unless force asks for at least one,
  // however slow. False when none was rendered.
  private renderSome(deadline: number, now: () => number, force = false): boolean {
    const room = deadline - now();
    const batch: Block[] = [];
    let cost = 0;
    const take = (blocks: Block[], from: number) => {
      for (let k = from; k < blocks.length; k++) {
        const b = blocks[k];
        if (b.html !== null) continue;
        const hit = this.cache.get(b.source);
        if (hit !== undefined) {
          b.html = hit;
          continue;
        }
        const guess = b.source.length * this.pace(blockKind(b.source));
        if (batch.length === 0 && !force && guess / 2 > room) return false;
        if (batch.length > 0 && (batch.length >= this.batchLimit || cost + guess > room)) return false;
        batch.push(b);
        cost += guess;
      }
      return true;
    };
    const first = this.pendingIndex();
    if ((first < 0 || take(this.sealed, first)) && this.lexed) take(this.tail, 0);
    if (batch.length === 0) return false;
    this.renderBatch(batch, now);
    if (now() <= deadline) {
      if (batch.length >= this.batchLimit) this.batchLimit *= 2;
    } else this.batchLimit = Math.max(1, this.batchLimit >> 1);
    return true;
  }

  // The open tail's blocks not rendered yet, whatever the time.
  private renderTail(now: () => number) {
    this.renderBatch(
      this.tail.filter((b) => b.html === null && (b.html = this.cache.get(b.source) ?? null) === null),
      now,
    );
  }

  private pace(kind: BlockKind): number {
    return this.msPerChar.get(kind) ?? FIRST_MS_PER_CHAR;
  }

  private renderBatch(batch: Block[], now: () => number) {
    if (batch.length === 0) return;
    const t0 = now();
    const html = this.renderBlocks(batch.map((b) => b.source));
    const spent = now() - t0;
    // The pace of the last batches, the latest weighing most; the time is shared among the kinds
    // of the batch as the paces so far foretold it.
    const chars = new Map<BlockKind, number>();
    for (const b of batch) {
      const kind = blockKind(b.source);
      chars.set(kind, (chars.get(kind) ?? 0) + b.source.length);
    }
    const foretold = [...chars].reduce((n, [kind, c]) => n + c * this.pace(kind), 0);
    if (foretold > 0 && spent >= 0) {
      for (const [kind, c] of chars) {
        if (c === 0) continue;
        const share = (spent * c * this.pace(kind)) / foretold;
        this.msPerChar.set(kind, 0.6 * this.pace(kind) + 0.4 * Math.max(share / c, 1e-5));
      }
    }
    batch.forEach((b, k) => {
      b.html = this.remember(b.source, html[k]);
    });
  }

  // Splits the text from the offset on, at most a step of it (to a line end): its blocks but
  // the last two are sealed, as while streaming. The last piece is split with the answer's own
  // flag; its open blocks become the tail.
  private lexOnce() {
    const text = this.source ?? '';
    const rest = text.slice(this.offset);
    const line = rest.length > this.step ? rest.indexOf('\n', this.step) : -1;
    const cut = line < 0 ? rest.length : line + 1;
    const last = cut === rest.length;
    const piece = rest.slice(0, cut);
    // Only the blocks are needed (each is rendered from its own source): the full lexer's inline
    // pass would double the cost. It alone makes line ends of one kind, though.
    const tokens = piece.includes('\r') ? parser.lexer(piece) : new Lexer(parser.defaults).blockTokens(piece, []);
    const sealCount = last && this.done ? tokens.length : Math.max(0, tokens.length - 2);
    const before = this.offset;
    let at = 0;
    const tail: Block[] = [];
    for (let i = 0; i < tokens.length; i++) {
      const raw = tokens[i].raw;
      const start = before + at;
      // The blocks must tile the text; where they do not, what is left is rendered as a whole.
      if (piece.slice(at, at + raw.length) !== raw) {
        if (last) tail.push({ start, source: piece.slice(at), html: null });
        at = piece.length;
        break;
      }
      at += raw.length;
      const blank = raw.trim() === '';
      if (i < sealCount) {
        if (!blank) this.sealed.push({ start, source: raw, html: this.cache.get(raw) ?? null });
        this.offset += raw.length;
      } else if (last && !blank) tail.push({ start, source: raw, html: null });
    }
    if (last && at < piece.length && piece.slice(at).trim() !== '') {
      tail.push({ start: before + at, source: piece.slice(at), html: null });
    }
    if (!last) {
      // A block longer than a step (a huge code block) takes a larger step.
      this.step = this.offset === before ? this.step * 2 : this.lexStep;
      return;
    }
    this.tail = tail;
    this.lexed = true;
  }
}

// The set-up of the renderers, for the page's idle time, a step at a time, so that the first
// answers do not pay for it in their frames: every renderer once, and the math fonts loaded (the
// page's own files; a font that arrives while an answer streams lays out every formula on the page
// again); then the highlighter's grammars, each compiled on its first use, some for tens of
// milliseconds.
export function markdownWarmUps(): Array<() => void> {
  return [
    warmUpMarkdown,
    warmUpLayout,
    ...hljs.listLanguages().map((language) => () => void highlight('x', language)),
  ];
}

// The first answer with math, code and a table laid out on the page took some twenty
// milliseconds more than any later one (the fonts' first shaping): a sample is laid out once,
// out of sight, and taken away.
function warmUpLayout(): void {
  if (typeof document === 'undefined') return;
  // Once the math fonts asked for above are in: laid out before, the sample shapes the fallback.
  if (document.fonts) void document.fonts.ready.then(layOutSample);
  else layOutSample();
}

function layOutSample(): void {
  if (!document.body) return;
  const box = document.createElement('div');
  box.className = 'markdown';
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position:fixed;left:-10000px;top:0;width:600px;visibility:hidden;pointer-events:none';
  box.innerHTML = renderMarkdown(WARM_UP_SAMPLE);
  document.body.append(box);
  void box.getBoundingClientRect().height;
  box.remove();
}

const WARM_UP_SAMPLE =
  '# A\n\nSome *text* with `code`, [a link](https://example.org/), ~/notes.md and $x^2$.\n\n' +
  '- one\n- two\n\n1. first\n2. second\n\n> quoted **bold**\n\n' +
  '| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nconst a = 1;\n```\n\n' +
  '$$\n\\sum_{k=0}^{n} k = \\frac{n(n+1)}{2}\n$$\n\nThe cost is $O(n \\log n)$ and \\(a_i^2\\).\n';

function warmUpMarkdown(): void {
  if (typeof document !== 'undefined' && document.fonts) {
    document.fonts.forEach((face) => {
      if (face.status === 'unloaded' && face.family.replace(/["']/g, '').startsWith('KaTeX_')) {
        face.load().catch(() => {});
      }
    });
  }
  // A few rounds, so that the lexer and the math renderer are compiled past their first tier.
  for (let round = 0; round < 4; round++) {
    parser.lexer(WARM_UP_SAMPLE);
    renderMarkdown(`${WARM_UP_SAMPLE}\n${round}`);
  }
}
