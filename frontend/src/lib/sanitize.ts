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

// Safe HTML of untrusted HTML. Where the sanitiser cannot run (no document), the input is shown
// as text rather than passed on.
export function sanitizeHTML(html: string): string {
  if (!DOMPurify.isSupported) return escapeHTML(html);
  return DOMPurify.sanitize(html, CONFIG) as string;
}
