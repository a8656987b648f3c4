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

// Safe HTML of untrusted HTML. Where the sanitiser cannot run (no document), the input is shown
// as text rather than passed on.
export function sanitizeHTML(html: string): string {
  if (isInertMarkup(html)) return html;
  if (!DOMPurify.isSupported) return escapeHTML(html);
  return DOMPurify.sanitize(html, CONFIG) as string;
}
