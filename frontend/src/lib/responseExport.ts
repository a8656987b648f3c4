// The metrics text under a response, and the one self-contained HTML document a response is
// exported as: inline styles copied from the page, fonts and images as data, nothing to load.

export interface ResponseMetrics {
  tokens: number;
  durationMs: number;
}

export function formatResponseMetrics(metrics: ResponseMetrics): string {
  const total = Math.max(0, Math.floor((Number(metrics.durationMs) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const parts: string[] = [];
  if (h) parts.push(`${h}h`);
  if (m) parts.push(`${m}m`);
  parts.push(`${s}s`);
  const tokens = (Number(metrics.tokens) || 0).toLocaleString('en-US');
  return `${tokens} tokens in ${parts.join(' ')}`;
}

export const properties = [
  'font-family',
  'font-size',
  'font-weight',
  'font-style',
  'line-height',
  'letter-spacing',
  'color',
  'background-color',
  'display',
  'position',
  'top',
  'left',
  'right',
  'bottom',
  'vertical-align',
  'width',
  'height',
  'min-width',
  'max-width',
  'margin-top',
  'margin-right',
  'margin-bottom',
  'margin-left',
  'padding-top',
  'padding-right',
  'padding-bottom',
  'padding-left',
  'border-top',
  'border-bottom',
  'border-left',
  'border-right',
  'border-radius',
  'white-space',
  'text-align',
  'text-decoration',
  'transform',
  'transform-origin',
  'float',
  'overflow-wrap',
  'border-collapse',
];

export const exportAttributes = new Set([
  'class',
  'dir',
  'colspan',
  'rowspan',
  'aria-hidden',
  'd',
  'viewBox',
  'xmlns',
  'fill',
  'stroke',
  'stroke-width',
  'points',
  'x',
  'y',
  'x1',
  'x2',
  'y1',
  'y2',
  'cx',
  'cy',
  'r',
  'rx',
  'ry',
  'width',
  'height',
  'preserveAspectRatio',
]);

export const EXPORT_CSP = "default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src data:";
const BASE_STYLE = '*{box-sizing:border-box}html,body{height:auto!important;overflow:visible!important}a{color:inherit}';

export const MIN_EXPORT_WIDTH = 320;
export const MAX_EXPORT_WIDTH = 2000;

export function exportWidth(elementWidth: number): number {
  const w = (Number.isFinite(elementWidth) ? elementWidth : 0) + 48;
  return Math.min(MAX_EXPORT_WIDTH, Math.max(MIN_EXPORT_WIDTH, w));
}

// Only a picture held as data stays: the document may fetch nothing.
export function keptImageSource(src: string): boolean {
  return /^data:image\/[a-z0-9.+-]+[;,]/i.test(src.trim());
}

// The first woff2 address of a font-face source list, or none.
export function woff2Source(src: string): string | null {
  for (const m of src.matchAll(/url\(\s*(?:"([^"]*)"|'([^']*)'|([^)\s]*))\s*\)\s*(?:format\(\s*["']?([^"')]*)["']?\s*\))?/g)) {
    const url = m[1] ?? m[2] ?? m[3] ?? '';
    const format = m[4] ?? '';
    if (format === 'woff2' || /\.woff2(?:[?#]|$)/i.test(url)) return url;
  }
  return null;
}

let fontsCache: string | null = null;

function blobDataURL(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

function cssString(text: string): string {
  return `"${text.replace(/["\\]/g, '\\$&')}"`;
}

// The page's font faces of its own origin, each with its woff2 file as data. A face whose file
// cannot be fetched is left out; the next export tries again.
export async function exportFonts(): Promise<string> {
  if (fontsCache !== null) return fontsCache;
  const rules: Promise<string | null>[] = [];
  for (const sheet of Array.from(document.styleSheets)) {
    let list: CSSRuleList;
    try {
      list = sheet.cssRules;
    } catch {
      continue;
    }
    for (const rule of Array.from(list)) {
      if (!(rule instanceof CSSFontFaceRule)) continue;
      const style = rule.style;
      const src = woff2Source(style.getPropertyValue('src'));
      if (!src) continue;
      const url = new URL(src, sheet.href ?? document.baseURI);
      if (url.origin !== location.origin) continue;
      const family = style.getPropertyValue('font-family').trim();
      const fontStyle = style.getPropertyValue('font-style').trim() || 'normal';
      const weight = style.getPropertyValue('font-weight').trim() || 'normal';
      rules.push(
        fetch(url.href)
          .then((r) => {
            if (!r.ok) throw new Error(`${r.status}`);
            return r.blob();
          })
          .then(blobDataURL)
          .then(
            (data) =>
              `@font-face{font-family:${family.startsWith('"') || family.startsWith("'") ? family : cssString(family)};` +
              `font-style:${fontStyle};font-weight:${weight};src:url(${cssString(data)}) format("woff2")}`,
          )
          .catch(() => null),
      );
    }
  }
  const faces = await Promise.all(rules);
  const text = faces.filter((f): f is string => f !== null).join('');
  if (faces.every((f) => f !== null)) fontsCache = text;
  return text;
}

const removed = 'script, iframe, frame, frameset, object, embed, button, .katex-mathml';

// The clone of element with the page's computed look written inline.
function styledClone(element: Element): Element {
  const clone = element.cloneNode(true) as Element;
  const sources = [element, ...Array.from(element.querySelectorAll('*'))];
  const copies = [clone, ...Array.from(clone.querySelectorAll('*'))];
  for (let i = 0; i < copies.length; i++) {
    const source = sources[i];
    const copy = copies[i];
    const src = copy.localName === 'img' ? (copy.getAttribute('src') ?? '') : '';
    for (const attr of Array.from(copy.attributes)) {
      if (!exportAttributes.has(attr.name)) copy.removeAttribute(attr.name);
    }
    if (copy.localName === 'img' && keptImageSource(src)) copy.setAttribute('src', src);
    const computed = getComputedStyle(source);
    const inline: string[] = [];
    for (const p of properties) {
      const v = computed.getPropertyValue(p);
      if (v !== '') inline.push(`${p}:${v}`);
    }
    copy.setAttribute('style', inline.join(';'));
  }
  for (const node of Array.from(clone.querySelectorAll(removed))) node.remove();
  const root = clone as HTMLElement;
  root.style.width = 'auto';
  root.style.height = 'auto';
  root.style.maxWidth = 'none';
  return clone;
}

export async function responseDocument(element: HTMLElement): Promise<{ html: string; width: number }> {
  const clone = styledClone(element);
  const fonts = await exportFonts();
  const bg = getComputedStyle(document.documentElement).getPropertyValue('--bg-primary').trim() || '#ffffff';
  const doc = document.implementation.createHTMLDocument('');
  const body = doc.body;
  body.setAttribute('style', `margin:24px;background:${bg}`);
  body.appendChild(doc.importNode(clone, true));
  const head =
    '<head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${EXPORT_CSP}">` +
    `<style>${fonts.replace(/<\//g, '<\\/')}${BASE_STYLE}</style></head>`;
  const html = `<!doctype html><html>${head}${body.outerHTML}</html>`;
  return { html, width: exportWidth(element.getBoundingClientRect().width) };
}
