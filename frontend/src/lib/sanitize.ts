// The one sanitiser configuration for model and tool text turned into HTML: the HTML, MathML
// and SVG vocabularies (math comes as both), without elements that style the page, embed other
// documents or take input. Scripts, event handlers and script addresses never pass.
import DOMPurify from 'dompurify';
import { escapeHTML } from './links';

const CONFIG = {
  USE_PROFILES: { html: true, mathMl: true, svg: true },
  ADD_TAGS: ['annotation'],
  ADD_ATTR: ['encoding'],
  FORBID_TAGS: ['style', 'iframe', 'object', 'embed', 'form', 'input', 'button'],
};

// Sanitisers of their own with the configuration set once: given with each call it is parsed
// anew every time, which costs more than a short piece itself. One gives text, the other the
// sanitised nodes (for a list of pieces done in one go).
function purifier(config: object) {
  const p = DOMPurify();
  if (p.isSupported) p.setConfig(config);
  return p;
}
const toText = purifier(CONFIG);
const toNodes = purifier({ ...CONFIG, RETURN_DOM: true });

// Markup made only of these elements, without a single attribute, carries nothing to remove:
// it is passed as it is. Most of a streamed answer is such prose, and the sanitiser builds a
// whole document for every call.
const INERT_TAG = /^<\/?(?:p|em|strong|del|code|br|hr|ul|ol|li|blockquote|h[1-6]|pre|table|thead|tbody|tr|th|td)>$/;
const ANY_TAG = /<[^>]*>?/g;

export function isInertMarkup(html: string): boolean {
  if (html.includes('<!') || html.includes('<?')) return false;
  for (const m of html.matchAll(ANY_TAG)) if (!INERT_TAG.test(m[0])) return false;
  return true;
}

// Whether HTML can be sanitised here; where it cannot, every answer is shown as text.
export const canSanitize = (): boolean => toText.isSupported;

// Safe HTML of untrusted HTML. Where the sanitiser cannot run (no document), the input is shown
// as text rather than passed on.
export function sanitizeHTML(html: string): string {
  if (isInertMarkup(html)) return html;
  if (!toText.isSupported) return escapeHTML(html);
  return toText.sanitize(html) as string;
}

// sanitizeHTML of each piece, the pieces that need it sanitised together: the sanitiser builds a
// whole document for every call, and an answer's blocks come in dozens. Each piece is wrapped in
// an element of its own and taken back out of it; when the wrappers do not come back one for one
// (a piece that closes more than it opens), every piece is sanitised alone.
export function sanitizeHTMLList(list: readonly string[]): string[] {
  const out = [...list];
  const dirty: number[] = [];
  list.forEach((html, i) => {
    if (!isInertMarkup(html)) dirty.push(i);
  });
  if (dirty.length < 2 || !toNodes.isSupported) {
    for (const i of dirty) out[i] = sanitizeHTML(list[i]);
    return out;
  }
  const body = toNodes.sanitize(dirty.map((i) => `<div>${list[i]}</div>`).join('')) as unknown as HTMLElement;
  const parts = body.childNodes;
  const whole =
    parts.length === dirty.length &&
    [...parts].every((n) => n.nodeName === 'DIV' && (n as Element).attributes.length === 0);
  dirty.forEach((i, k) => {
    out[i] = whole ? (parts[k] as Element).innerHTML : sanitizeHTML(list[i]);
  });
  return out;
}
