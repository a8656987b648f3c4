// Links in transcript text: what a link text points at, the anchors the page shows for it, and
// what a click on one does. Every text put into HTML here is escaped; a link to anything other
// than a web page, a local file or a section of the page is shown as its label only.
import { App, BrowserOpenURL } from './runtime';

export type LinkTarget =
  | { kind: 'web'; url: string }
  | { kind: 'path'; path: string }
  | { kind: 'fragment'; id: string }
  | null;

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHTML(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const WEB_PREFIX = /^(?:https?:\/\/|\/\/|www\.)/i;
const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
const FILE_WITH_LINE = /^[^:\s]+:\d+(?::\d+)?$/;

// What a raw link text points at.
export function linkTarget(raw: string): LinkTarget {
  const text = raw.trim();
  if (WEB_PREFIX.test(text)) {
    let address = text;
    if (address.startsWith('//')) address = 'https:' + address;
    else if (/^www\./i.test(address)) address = 'https://' + address;
    try {
      return { kind: 'web', url: new URL(address).href };
    } catch {
      return null;
    }
  }
  if (text.startsWith('#')) return { kind: 'fragment', id: text.slice(1) };
  if (/^file:/i.test(text)) return { kind: 'path', path: text };
  // A file name with its line ("main.go:12") looks like a scheme but is a path.
  if (FILE_WITH_LINE.test(text)) return { kind: 'path', path: text };
  if (text !== '' && !SCHEME.test(text)) return { kind: 'path', path: text };
  return null;
}

// The anchor for a target around label HTML that is already safe; no target leaves the label.
export function anchorHTML(target: LinkTarget, labelHTML: string): string {
  if (!target) return labelHTML;
  switch (target.kind) {
    case 'web':
      return `<a href="${escapeHTML(target.url)}">${labelHTML}</a>`;
    case 'path':
      return `<a href="#" data-local-path="${escapeHTML(target.path)}">${labelHTML}</a>`;
    case 'fragment':
      return `<a href="#${escapeHTML(target.id)}">${labelHTML}</a>`;
  }
}

// The HTML of a link to the target text with a plain-text label.
export function linkHTML(target: string, label: string): string {
  return anchorHTML(linkTarget(target), escapeHTML(label));
}

// The starts of links found in plain text. A run inside a word ("src/tmp/x") is not one.
const LINK_PREFIXES = String.raw`(?:https?://|file://|www\.|~/|\.\./|\./|/(?:Users|tmp|private|var|home)/)`;
const TEXT_LINK = new RegExp(String.raw`(?<![\w/.~:-])${LINK_PREFIXES}[^\s<>"'\x60]*`, 'g');
const HAS_LINK_PREFIX = new RegExp(LINK_PREFIXES);
const CLOSERS: Record<string, string> = { ')': '(', ']': '[', '}': '{' };

const count = (text: string, c: string) => text.split(c).length - 1;

// The run without the punctuation that ends the sentence around it: trailing points and commas,
// and closing brackets the run does not open itself (so "(see https://x.org/a)." loses ")."
// while "https://x.org/Foo_(bar)" keeps its ")").
export function trimLinkRun(run: string): string {
  for (;;) {
    const before = run;
    run = run.replace(/[.,;!?]+$/, '');
    const last = run.at(-1);
    if (last && last in CLOSERS && count(run, last) > count(run, CLOSERS[last])) run = run.slice(0, -1);
    if (run === before) return run;
  }
}

// Plain text as escaped HTML with its web addresses and local paths as links.
export function renderTextLinks(text: string): string {
  let out = '';
  let at = 0;
  for (const m of text.matchAll(TEXT_LINK)) {
    const run = trimLinkRun(m[0]);
    const prefix = m[0].match(HAS_LINK_PREFIX)![0];
    if (run.length <= prefix.length) continue;
    out += escapeHTML(text.slice(at, m.index)) + linkHTML(run, run);
    at = m.index! + run.length;
  }
  return out + escapeHTML(text.slice(at));
}

export function mentionsLink(text: string): boolean {
  return HAS_LINK_PREFIX.test(text);
}

const ENTITY = /&(?:#(\d+)|#x([0-9a-f]+)|(amp|lt|gt|quot|apos|nbsp));/gi;
const NAMED: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decodeEntities(html: string): string {
  return html.replace(ENTITY, (_, dec, hex, name) =>
    dec ? String.fromCodePoint(+dec) : hex ? String.fromCodePoint(parseInt(hex, 16)) : NAMED[name.toLowerCase()],
  );
}

// A tag with its attributes, quoted values may hold ">".
const TAG = /<(?:[^>"']|"[^"]*"|'[^']*')*>/g;

// Highlighted code (spans around escaped text) with links added in its text outside anchors.
export function linkifyCodeHTML(html: string): string {
  if (!mentionsLink(html)) return html;
  let out = '';
  let at = 0;
  let inAnchor = 0;
  const text = (end: number) => {
    const part = html.slice(at, end);
    if (inAnchor > 0 || part === '') return part;
    const linked = renderTextLinks(decodeEntities(part));
    return linked.includes('<a ') ? linked : part;
  };
  for (const m of html.matchAll(TAG)) {
    out += text(m.index!) + m[0];
    at = m.index! + m[0].length;
    if (/^<a[\s>]/i.test(m[0])) inAnchor++;
    else if (/^<\/a\s*>/i.test(m[0])) inAnchor = Math.max(0, inAnchor - 1);
  }
  return out + text(html.length);
}

export const LINK_ERROR_EVENT = 'conversation-link-error';
export const missingSectionText = 'This section is not present in the conversation.';
export const unsupportedLinkText = 'This link type is not supported.';

// What a link click reaches; replaced in tests.
export interface LinkOpeners {
  openURL(url: string): Promise<unknown>;
  openPath(path: string): Promise<unknown>;
  findSection(id: string): { scrollIntoView(options?: ScrollIntoViewOptions): void } | null;
}

const defaultOpeners: LinkOpeners = {
  openURL: (url) => BrowserOpenURL(url),
  openPath: (path) => App.OpenConversationPath(path),
  findSection: (id) => document.getElementById(id),
};

interface AnchorLike {
  getAttribute(name: string): string | null;
  dispatchEvent(event: Event): boolean;
}

function nearestAnchor(target: EventTarget | null): AnchorLike | null {
  let node = target as (Node & { closest?: (s: string) => Element | null }) | null;
  if (node && node.nodeType === 3) node = node.parentElement;
  return (node?.closest?.('a') as AnchorLike | null) ?? null;
}

function decodeFragment(id: string): string {
  try {
    return decodeURIComponent(id);
  } catch {
    return id;
  }
}

// The click handler of every rendered text area: opens web addresses in the browser, local
// paths through the program and sections in place; the anchor then tells its message item the
// outcome through a bubbling "conversation-link-error" (empty detail after success). Resolves
// once the link was handled.
export async function openMarkdownLink(event: MouseEvent, openers: LinkOpeners = defaultOpeners): Promise<void> {
  const middle = event.button === 1;
  if (event.type === 'auxclick' ? !middle : event.button !== 0) return;
  const anchor = nearestAnchor(event.target);
  if (!anchor) return;
  event.preventDefault();
  const local = anchor.getAttribute('data-local-path');
  const target: LinkTarget = local !== null ? { kind: 'path', path: local } : linkTarget(anchor.getAttribute('href') ?? '');
  let error = '';
  try {
    if (target?.kind === 'web') await openers.openURL(target.url);
    else if (target?.kind === 'path') await openers.openPath(target.path);
    else if (target?.kind === 'fragment') {
      const section = openers.findSection(decodeFragment(target.id));
      if (section) section.scrollIntoView({ block: 'start' });
      else error = missingSectionText;
    } else error = unsupportedLinkText;
  } catch (err) {
    error = err instanceof Error ? err.message : String(err);
  }
  anchor.dispatchEvent(new CustomEvent(LINK_ERROR_EVENT, { detail: error, bubbles: true }));
}
