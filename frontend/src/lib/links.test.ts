import { describe, expect, it } from 'vitest';
import {
  LINK_ERROR_EVENT,
  type LinkOpeners,
  escapeHTML,
  linkHTML,
  linkTarget,
  linkifyCodeHTML,
  missingSectionText,
  openMarkdownLink,
  renderTextLinks,
  unsupportedLinkText,
} from './links';
import { copyText } from './clipboard';
import { isInertMarkup, sanitizeHTML } from './sanitize';

describe('linkTarget', () => {
  it.each([
    ['https://example.org/a?b=1', { kind: 'web', url: 'https://example.org/a?b=1' }],
    ['  HTTP://Example.org  ', { kind: 'web', url: 'http://example.org/' }],
    ['//cdn.example.org/x', { kind: 'web', url: 'https://cdn.example.org/x' }],
    ['www.example.org', { kind: 'web', url: 'https://www.example.org/' }],
    ['WWW.example.org/a b', { kind: 'web', url: 'https://www.example.org/a%20b' }],
    ['https://exa mple.org', null],
    ['http://', null],
    ['#install-steps', { kind: 'fragment', id: 'install-steps' }],
    ['file:///tmp/report.pdf', { kind: 'path', path: 'file:///tmp/report.pdf' }],
    ['/tmp/out.txt', { kind: 'path', path: '/tmp/out.txt' }],
    ['src/main.cpp', { kind: 'path', path: 'src/main.cpp' }],
    ['README.md', { kind: 'path', path: 'README.md' }],
    ['main.go:12', { kind: 'path', path: 'main.go:12' }],
    ['src/app.ts:12:7', { kind: 'path', path: 'src/app.ts:12:7' }],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['vbscript:msgbox', null],
    ['mailto:someone@example.org', null],
    ['', null],
    ['   ', null],
  ])('%j points at %j', (raw, want) => {
    expect(linkTarget(raw)).toEqual(want);
  });
});

describe('linkHTML', () => {
  it.each([
    ['https://example.org/?a=1&b="2"', 'x', '<a href="https://example.org/?a=1&amp;b=%222%22">x</a>'],
    ['/tmp/a "b".txt', '/tmp/a "b".txt', '<a href="#" data-local-path="/tmp/a &quot;b&quot;.txt">/tmp/a &quot;b&quot;.txt</a>'],
    ['#sec"x', 'see <b>', '<a href="#sec&quot;x">see &lt;b&gt;</a>'],
    ['javascript:alert(1)', '<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
  ])('%j labelled %j', (target, label, want) => {
    expect(linkHTML(target, label)).toBe(want);
  });

  it('escapes the five characters', () => {
    expect(escapeHTML(`&<>"'`)).toBe('&amp;&lt;&gt;&quot;&#39;');
  });
});

const web = (u: string) => `<a href="${u}">${u}</a>`;
const local = (p: string) => `<a href="#" data-local-path="${p}">${p}</a>`;

describe('renderTextLinks', () => {
  it.each([
    ['no links here', 'no links here'],
    ['see https://example.org/a.', `see ${web('https://example.org/a')}.`],
    ['(see https://example.org/a).', `(see ${web('https://example.org/a')}).`],
    ['https://en.wikipedia.org/wiki/Set_(mathematics)', web('https://en.wikipedia.org/wiki/Set_(mathematics)')],
    ['(https://en.wikipedia.org/wiki/Set_(mathematics)).', `(${web('https://en.wikipedia.org/wiki/Set_(mathematics)')}).`],
    ['[www.example.org]', '[<a href="https://www.example.org/">www.example.org</a>]'],
    ['{https://example.org/x}!', `{${web('https://example.org/x')}}!`],
    ['wrote /tmp/out.txt, then ./run.sh?', `wrote ${local('/tmp/out.txt')}, then ${local('./run.sh')}?`],
    ['~/notes and ../up/file;', `${local('~/notes')} and ${local('../up/file')};`],
    ['/home/me/x.log and /Users/me/y', `${local('/home/me/x.log')} and ${local('/Users/me/y')}`],
    ['file:///var/log/syslog', local('file:///var/log/syslog')],
    ['"https://example.org/q"', `&quot;${web('https://example.org/q')}&quot;`],
    ["it's `./a.sh` <b>", `it&#39;s \`${local('./a.sh')}\` &lt;b&gt;`],
    ['src/tmp/x and a./b stay text', 'src/tmp/x and a./b stay text'],
    ['only ./ and www. alone', 'only ./ and www. alone'],
    ['<https://example.org/a&b>', `&lt;<a href="https://example.org/a&amp;b">https://example.org/a&amp;b</a>&gt;`],
  ])('%j', (text, want) => {
    expect(renderTextLinks(text)).toBe(want);
  });
});

describe('linkifyCodeHTML', () => {
  it.each([
    ['<span class="hljs-keyword">int</span> x;', '<span class="hljs-keyword">int</span> x;'],
    [
      '<span class="hljs-comment">// see https://example.org/a</span>',
      `<span class="hljs-comment">// see ${web('https://example.org/a')}</span>`,
    ],
    [
      '<span class="hljs-string">&quot;/tmp/a&amp;b.txt&quot;</span>',
      `<span class="hljs-string">&quot;${local('/tmp/a&amp;b.txt')}&quot;</span>`,
    ],
    [`already ${web('https://example.org/')} linked`, `already ${web('https://example.org/')} linked`],
    ['<span title="a>b">https://example.org/</span>', `<span title="a>b">${web('https://example.org/')}</span>`],
  ])('%j', (html, want) => {
    expect(linkifyCodeHTML(html)).toBe(want);
  });
});

// A click on an anchor, with the events it raises and the openers it calls recorded.
function clickOn(attrs: Record<string, string>, init: { type?: string; button?: number; textNode?: boolean } = {}) {
  const raised: CustomEvent[] = [];
  const anchor = {
    getAttribute: (n: string) => attrs[n] ?? null,
    dispatchEvent: (e: Event) => raised.push(e as CustomEvent) > 0,
  };
  const element = { nodeType: 1, closest: (s: string) => (s === 'a' ? anchor : null) };
  const target = init.textNode ? { nodeType: 3, parentElement: element } : element;
  let prevented = false;
  const event = {
    type: init.type ?? 'click',
    button: init.button ?? 0,
    target,
    preventDefault: () => (prevented = true),
  } as unknown as MouseEvent;
  const calls: string[] = [];
  const scrolled: string[] = [];
  const openers: LinkOpeners = {
    openURL: async (u) => calls.push(`url ${u}`),
    openPath: async (p) => {
      if (p.includes('missing')) throw new Error(`could not open ${p}: no such file`);
      calls.push(`path ${p}`);
    },
    findSection: (id) => (id === 'known part' ? { scrollIntoView: () => scrolled.push(id) } : null),
  };
  return { event, openers, raised, calls, scrolled, prevented: () => prevented };
}

describe('openMarkdownLink', () => {
  it.each([
    [{ href: 'https://example.org/x' }, ['url https://example.org/x'], ''],
    [{ href: '#', 'data-local-path': '/tmp/a.txt' }, ['path /tmp/a.txt'], ''],
    [{ href: 'notes/todo.md' }, ['path notes/todo.md'], ''],
    [{ href: '#', 'data-local-path': '/tmp/missing' }, [], 'could not open /tmp/missing: no such file'],
    [{ href: '#known%20part' }, [], ''],
    [{ href: '#elsewhere' }, [], missingSectionText],
    [{ href: 'javascript:alert(1)' }, [], unsupportedLinkText],
    [{}, [], unsupportedLinkText],
  ])('%j opens %j and reports %j', async (attrs, calls, error) => {
    const c = clickOn(attrs);
    await openMarkdownLink(c.event, c.openers);
    expect(c.prevented()).toBe(true);
    expect(c.calls).toEqual(calls);
    expect(c.raised.map((e) => [e.type, e.detail, e.bubbles])).toEqual([[LINK_ERROR_EVENT, error, true]]);
    if ((attrs as Record<string, string>).href === '#known%20part') expect(c.scrolled).toEqual(['known part']);
  });

  it.each([
    ['click', 0, true],
    ['auxclick', 1, true],
    ['click', 2, false],
    ['auxclick', 2, false],
    ['auxclick', 3, false],
  ])('a %s of button %d counts: %s', async (type, button, counts) => {
    const c = clickOn({ href: 'https://example.org/' }, { type, button });
    await openMarkdownLink(c.event, c.openers);
    expect(c.calls.length > 0).toBe(counts);
    expect(c.prevented()).toBe(counts);
  });

  it('a click on the text inside an anchor finds the anchor', async () => {
    const c = clickOn({ href: 'https://example.org/' }, { textNode: true });
    await openMarkdownLink(c.event, c.openers);
    expect(c.calls).toEqual(['url https://example.org/']);
  });

  it('a click outside any anchor does nothing', async () => {
    let prevented = false;
    const event = {
      type: 'click',
      button: 0,
      target: { nodeType: 1, closest: () => null },
      preventDefault: () => (prevented = true),
    } as unknown as MouseEvent;
    await openMarkdownLink(event);
    expect(prevented).toBe(false);
  });
});

describe('copyText', () => {
  it.each([
    ['the program copies', async () => true, null],
    ['the program refuses', async () => false, 'Clipboard unavailable'],
    ['the program cannot be reached', async () => Promise.reject(new Error('closed')), 'Clipboard unavailable'],
  ])('%s', async (_, setText, error) => {
    const copied: string[] = [];
    const run = copyText('some text', (t) => (copied.push(t), setText()));
    if (error) await expect(run).rejects.toThrow(error);
    else await expect(run).resolves.toBeUndefined();
    expect(copied).toEqual(['some text']);
  });
});

describe('sanitizeHTML', () => {
  it.each([
    ['<p>plain &lt;b&gt; text</p>\n', true],
    ['<ul>\n<li><strong>a</strong> <em>b</em> <code>c</code></li>\n</ul>', true],
    ['a > b', true],
    ['<p class="x">a</p>', false],
    ['<p onclick="alert(1)">a</p>', false],
    ['<p >a</p>', false],
    ['<P>a</P>', false],
    ['<a href="https://example.org/">a</a>', false],
    ['<img src=x>', false],
    ['<scr<p>ipt>', false],
    ['<p>a</p><!-- c -->', false],
    ['<p>a', true],
    ['<p>a <', false],
  ])('%j needs no sanitising: %s', (html, inert) => {
    expect(isInertMarkup(html)).toBe(inert);
  });

  it('without a document, HTML is shown as text instead of passed on', () => {
    expect(sanitizeHTML('<img src=x onerror=alert(1)>')).toBe('&lt;img src=x onerror=alert(1)&gt;');
  });
});
