import { describe, expect, it } from 'vitest';
import {
  LEX_STEP_CHARS,
  PENDING_PIECE_CHARS,
  type ShownBlock,
  StreamingMarkdown,
  blockKind,
  codeSpanLinks,
  equation,
  markdownHTML,
  renderMarkdown,
  tokenizeDisplayMath,
  tokenizeInlineMath,
} from './markdown';

const formulas = (html: string) => [...html.matchAll(/<annotation encoding="application\/x-tex">([^<]*)<\/annotation>/g)].map((m) => m[1]);

describe('math in markdown', () => {
  it.each([
    ['It costs $5 and $10 today.', []],
    ['Between $1,200.50 and $3 000 we chose.', []],
    ['From $5 to$10.', []],
    ['Let $x$ be given.', ['x']],
    ['Then $a+b$ grows.', ['a+b']],
    ['One letter $ x $ with spaces.', [' x ']],
    ['An operator $ a = b $ with spaces.', [' a = b ']],
    ['Words $ not math $ stay.', []],
    ['Tight $not math$ is math.', ['not math']],
    ['Escaped \\$x\\$ stays.', []],
    ['$x$5 is a price tag.', []],
    ['Inline \\(a+b\\) too.', ['a+b']],
    ['Displayed \\[\\sum_i i\\] within a line.', ['\\sum_i i']],
    ['$$\n\\int_0^1 f\n$$\nafter', ['\n\\int_0^1 f\n']],
    ['\\[\nE = mc^2\n\\]', ['\nE = mc^2\n']],
    ['| a | b |\n|---|---|\n| 1 | $z^2$ |', ['z^2']],
    ['`$x$` in code', []],
  ])('%j renders the formulas %j', (source, want) => {
    expect(formulas(markdownHTML(source))).toEqual(want);
  });

  it.each([
    ['$$\n\\frac{a}{b}', '$$\n\\frac{a}{b}'],
    ['text \\(a + ', 'text \\(a +'],
    ['\\[ x', '\\[ x'],
  ])('an unfinished formula %j shows as text', (source, text) => {
    const html = markdownHTML(source);
    expect(formulas(html)).toEqual([]);
    expect(html).toContain(text.replace(/\n/g, '\n'));
  });

  it('a display formula over an underline is not a heading', () => {
    const html = markdownHTML('$$\nx\n$$\n===');
    expect(html).not.toMatch(/<h1/);
    expect(formulas(html)).toEqual(['\nx\n']);
    expect(markdownHTML('Title\n===')).toMatch(/<h1>Title<\/h1>/);
  });

  it.each([
    ['$$a$$ b', undefined],
    ['$$a$$  \nb', '$$a$$  \n'],
    ['   \\[a\\]', '   \\[a\\]'],
    ['    $$a$$', undefined],
  ])('the display block of %j is %j', (src, raw) => {
    expect(tokenizeDisplayMath(src)?.raw).toBe(raw);
  });

  it.each([
    ['$x$', 'x'],
    ['$ab$', 'ab'],
    ['$ ab $', undefined],
    ['$ a_b $', ' a_b '],
    ['$ $', undefined],
    ['$5$', undefined],
    ['$x\ny$', undefined],
  ])('the inline formula of %j is %j', (src, text) => {
    const t = tokenizeInlineMath(src);
    expect(t?.type === 'math' ? t.text : undefined).toBe(text);
  });

  it.each([
    ['too long', 'x'.repeat(8193)],
    ['an unknown command', '\\notacommand{x}'],
    ['too many macro expansions', '\\def\\a{\\a}\\a'],
  ])('a formula that is %s shows its raw text', (_, source) => {
    expect(equation(`$${source}$`, source, false)).toBe(`$${source}$`.replace(/</g, '&lt;'));
  });

  it('an untrusted command makes no link', () => {
    const html = equation('$x$', '\\href{javascript:alert(1)}{x}', false);
    expect(html).not.toMatch(/<a\b|href=/);
  });

  it('a formula beyond the size limit is clamped, not refused', () => {
    expect(equation('$x$', '\\rule{100em}{1em}', false)).toContain('katex');
  });
});

describe('code and links in markdown', () => {
  it.each([
    ['```python\nprint("hi")\n```', '<pre><code class="language-python"><span class="hljs-built_in">print</span>'],
    ['```not-a-language\na < b\n```', '<pre><code class="language-not-a-language">a &lt; b</code></pre>'],
    ['```\nplain\n```', '<pre><code>plain</code></pre>'],
    ['`x < y`', '<p><code>x &lt; y</code></p>'],
  ])('%j', (source, want) => {
    expect(markdownHTML(source)).toContain(want);
  });

  it('long code is not highlighted', () => {
    const code = 'let x = 1;\n'.repeat(5000);
    expect(markdownHTML('```js\n' + code + '```')).not.toContain('hljs');
  });

  it.each([
    ['/tmp/build.log', true],
    ['https://example.org', true],
    ['src/lib/app.ts:40', true],
    ['notes.md', true],
    ['report.pdf:3:1', true],
    ['x + y', false],
    ['main', false],
    ['a\nb/c', false],
  ])('the code span %j is a link: %s', (text, links) => {
    expect(codeSpanLinks(text)).toBe(links);
  });

  it.each([
    ['[docs](https://example.org/d)', '<a href="https://example.org/d">docs</a>'],
    ['[section](#setup)', '<a href="#setup">section</a>'],
    ['[notes](notes/todo.md)', '<a href="#" data-local-path="notes/todo.md">notes</a>'],
    ['[odd](ftp://example.org/f)', '<p>odd</p>'],
    ['[**https://a.example**](https://b.example)', '<a href="https://b.example/"><strong>https://a.example</strong></a>'],
    ['wrote /tmp/out.txt.', '<a href="#" data-local-path="/tmp/out.txt">/tmp/out.txt</a>.'],
    ['see (~/notes/a+)', '(<a href="#" data-local-path="~/notes/a">~/notes/a</a>+)'],
    ['in src/tmp/x', '<p>in src/tmp/x</p>'],
    ['`/tmp/a.log`', '<a href="#" data-local-path="/tmp/a.log"><code>/tmp/a.log</code></a>'],
    ['`main.go:12`', '<a href="#" data-local-path="main.go:12"><code>main.go:12</code></a>'],
  ])('%j', (source, want) => {
    expect(markdownHTML(source)).toContain(want);
  });
});

// Whatever a model writes, the markup the renderer makes of it holds no script, handler or
// script address: raw HTML is text, link targets pass through the link rules. (The sanitiser
// that runs after it is checked in the browser.)
describe('hostile answers', () => {
  it.each([
    ['<script>alert(1)</script>'],
    ['<img src=x onerror=alert(1)>'],
    ['<style>body{display:none}</style>'],
    ['<iframe src="https://example.org"></iframe>'],
    ['<svg><script>alert(1)</script></svg>'],
    ['<svg onload=alert(1)><circle r="1"/></svg>'],
    ['<a href="javascript:alert(1)">x</a>'],
    ['[x](javascript:alert(1))'],
    ['[x](JAVASCRIPT:alert(1))'],
    ['[x](data:text/html,<script>alert(1)</script>)'],
    ['[x](vbscript:msgbox)'],
    ['<javascript:alert(1)>'],
    ['![x](javascript:alert(1))'],
    ['![pixel](https://tracker.example/p.png?secret=1)'],
    ['$<img src=x onerror=alert(1)>$'],
    ['$$\n<script>alert(1)</script>\n$$'],
    ['\\(\\href{javascript:alert(1)}{x}\\)'],
    ['`<script>alert(1)</script>`'],
    ['```html\n<script>alert(1)</script>\n```'],
    ['| <img src=x onerror=alert(1)> |\n|---|\n| x |'],
  ])('%j', (source) => {
    const tags = markdownHTML(source).match(/<[a-z][^>]*>/gi) ?? [];
    for (const tag of tags) {
      expect(tag).not.toMatch(/^<(?:script|style|iframe|object|embed|img|svg|form|input|button)\b/i);
      expect(tag).not.toMatch(/\son\w+\s*=/i);
      expect(tag).not.toMatch(/(?:href|src)="\s*(?:javascript|data|vbscript):/i);
    }
  });

  it('a link whose text differs from its target goes to its target only', () => {
    const html = markdownHTML('[https://bank.example](https://phish.example/login)');
    expect([...html.matchAll(/href="([^"]*)"/g)].map((m) => m[1])).toEqual(['https://phish.example/login']);
  });

  it('without a sanitiser the answer is shown as text', () => {
    expect(renderMarkdown('[docs](https://example.org/)')).toBe(
      '&lt;p&gt;&lt;a href=&quot;https://example.org/&quot;&gt;docs&lt;/a&gt;&lt;/p&gt;\n',
    );
  });
});

describe('StreamingMarkdown', () => {
  // Blocks render as "[source]"; every rendering is counted.
  function streaming() {
    const rendered: string[] = [];
    const md = new StreamingMarkdown((block) => {
      rendered.push(block.trim());
      return `[${block.trim()}]`;
    });
    return { md, rendered };
  }

  it('seals all but the last two blocks and never renders a sealed one again', () => {
    const { md, rendered } = streaming();
    expect(md.update('one\n\ntwo', false)).toEqual(['[one]', '[two]']);
    expect(md.update('one\n\ntwo\n\nthree', false)).toEqual(['[one]', '[two]', '[three]']);
    expect(md.update('one\n\ntwo\n\nthree\n\nfo', false)).toEqual(['[one]', '[two]', '[three]', '[fo]']);
    expect(md.update('one\n\ntwo\n\nthree\n\nfour', false)).toEqual(['[one]', '[two]', '[three]', '[four]']);
    expect(rendered.filter((b) => b === 'one')).toEqual(['one']);
    expect(rendered.filter((b) => b === 'two')).toEqual(['two']);
    expect(rendered).toContain('fo');
  });

  it('the final update gives the blocks of the whole text, from the cache', () => {
    const { md, rendered } = streaming();
    const text = 'a\n\nb\n\nc\n\nd';
    for (let n = 1; n <= text.length; n++) md.update(text.slice(0, n), false);
    const count = rendered.length;
    const final = md.update(text, true);
    expect(final).toEqual(new StreamingMarkdown((b) => `[${b.trim()}]`).update(text, true));
    expect(rendered.length).toBe(count);
  });

  it('the end of an answer whose blocks overflow the cache renders no sealed block again', () => {
    const rendered: string[] = [];
    const md = new StreamingMarkdown((block) => {
      rendered.push(block.trim());
      return block.trim() + 'x'.repeat(400_000);
    });
    let text = '';
    for (let i = 0; i < 12; i++) md.update((text += `block ${i}\n\n`), false);
    const final = md.update(text, true);
    expect(final.length).toBe(12);
    for (let i = 0; i < 12; i++) expect(rendered.filter((b) => b === `block ${i}`).length, `block ${i}`).toBeLessThanOrEqual(2);
    expect(rendered.filter((b) => b === 'block 0')).toEqual(['block 0']);
  });

  it('the same text with the same flag returns the same result', () => {
    const { md, rendered } = streaming();
    const first = md.update('x\n\ny', false);
    expect(md.update('x\n\ny', false)).toBe(first);
    expect(rendered).toEqual(['x', 'y']);
  });

  it('a text that does not extend the last one starts over', () => {
    const { md } = streaming();
    md.update('a\n\nb\n\nc\n\nd', false);
    expect(md.update('z\n\nb', false)).toEqual(['[z]', '[b]']);
  });

  it('a reference definition renders the whole text as one block', () => {
    const { md } = streaming();
    expect(md.update('see [docs][d]\n\n[d]: https://example.org', false)).toEqual([
      '[see [docs][d]\n\n[d]: https://example.org]',
    ]);
  });

  it('an unclosed formula stays text until its closer arrives, then renders once', () => {
    const md = new StreamingMarkdown(markdownHTML);
    const start = md.update('Intro\n\n$$\n\\frac{a}{b}', false);
    expect(start.join('')).not.toContain('katex');
    expect(start.join('')).toContain('\\frac{a}{b}');
    const closed = md.update('Intro\n\n$$\n\\frac{a}{b}\n$$\n', false);
    expect(formulas(closed.join(''))).toEqual(['\n\\frac{a}{b}\n']);
  });

  it('a long answer streamed in pieces ends as the one-shot rendering', () => {
    const para = (i: number) =>
      i % 5 === 0
        ? `\`\`\`js\nconst v${i} = ${i};\n\`\`\``
        : i % 5 === 1
          ? `- item ${i}\n- item ${i + 1} with $x_${i}$`
          : i % 5 === 2
            ? `| a | b |\n|---|---|\n| ${i} | $y^${i}$ |`
            : `Paragraph ${i} with **bold** and \\(a_${i}\\).`;
    const text = Array.from({ length: 40 }, (_, i) => para(i)).join('\n\n');
    const md = new StreamingMarkdown(markdownHTML);
    for (let at = 0; at < text.length; at += 37) md.update(text.slice(0, at), false);
    const streamed = md.update(text, true).join('');
    expect(streamed).toBe(new StreamingMarkdown(markdownHTML).update(text, true).join(''));
    expect(streamed).toBe(markdownHTML(text));
  });
});

describe('StreamingMarkdown spread over frames', () => {
  // Rendering a block costs cost(block) ms of a fake clock; blocks render as "[source]".
  function framed(cost: (block: string) => number, lexStep?: number) {
    let clock = 0;
    let log: string[] = [];
    const md = new StreamingMarkdown(
      (b) => {
        log.push(b.trim());
        clock += cost(b.trim());
        return `[${b.trim()}]`;
      },
      lexStep ? { lexStep } : {},
    );
    const now = () => clock;
    const take = () => [log, (log = [])][0];
    return {
      md,
      stage: (text: string, done: boolean, budget: number) => {
        md.stage(text, done, clock + budget, now);
        return take();
      },
      frame: (budget: number) => {
        md.work(clock + budget, now);
        return take();
      },
    };
  }

  // What a reader sees of the blocks, without white space: rendered ones by their source,
  // waiting ones by their text.
  const unescape = (s: string) =>
    s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
  const seen = (md: StreamingMarkdown) =>
    md
      .blocks()
      .map((b) => {
        const waiting = /^<div class="md-pending">([\s\S]*)<\/div>$/.exec(b.html);
        return waiting ? unescape(waiting[1]) : b.html.slice(1, -1);
      })
      .join('')
      .replace(/\s+/g, '');

  const paras = (names: string) => names.split('').join('\n\n');
  type Step = { text: string; done: boolean; budget: number } | { frame: number };

  it.each<{ name: string; cost: number; lexStep?: number; steps: Step[]; expected?: string[][] }>([
    {
      name: 'blocks that fit the budget render at once',
      cost: 1,
      steps: [{ text: paras('abc'), done: true, budget: 10 }],
      expected: [['a', 'b', 'c']],
    },
    {
      name: 'an answer shown anew renders a budget a frame, in order',
      cost: 2,
      steps: [{ text: paras('abcdefgh'), done: true, budget: 5 }, { frame: 5 }, { frame: 5 }, { frame: 5 }],
      expected: [['a', 'b', 'c'], ['d', 'e', 'f'], ['g', 'h'], []],
    },
    {
      name: 'a block slower than the budget still renders, one a frame',
      cost: 10,
      steps: [{ text: paras('abc'), done: true, budget: 5 }, { frame: 5 }, { frame: 5 }, { frame: 5 }],
      expected: [['a'], ['b'], ['c'], []],
    },
    {
      name: 'a burst seals blocks that wait while the open tail shows the newest text',
      cost: 1,
      steps: [
        { text: paras('ab'), done: false, budget: 100 },
        { text: paras('abcdef'), done: false, budget: 0 },
        { frame: 1 },
        { text: paras('abcdefg'), done: false, budget: 0 },
        { frame: 2 },
        { frame: 2 },
        { text: paras('abcdefg'), done: true, budget: 0 },
      ],
      expected: [['a', 'b'], ['f'], ['c'], ['g'], ['d', 'e'], [], []],
    },
    {
      name: 'text not yet split shows as it stands and is split a step at a time',
      cost: 1,
      lexStep: 12,
      steps: [
        { text: Array.from({ length: 30 }, (_, i) => `para ${i}`).join('\n\n'), done: true, budget: 0 },
        { frame: 3 },
        { frame: 3 },
      ],
    },
    {
      name: 'a code block longer than a step is split whole',
      cost: 1,
      lexStep: 16,
      steps: [
        {
          text: `intro\n\n\`\`\`js\n${Array.from({ length: 40 }, (_, i) => `line(${i});`).join('\n')}\n\`\`\`\n\nafter <b>`,
          done: true,
          budget: 0,
        },
        { frame: 1 },
      ],
    },
    {
      name: 'a text that does not extend the last one drops what waited',
      cost: 1,
      steps: [
        { text: paras('abcdef'), done: false, budget: 0 },
        { text: paras('xyz'), done: true, budget: 0 },
        { frame: 10 },
      ],
      expected: [['f'], [], ['x', 'y', 'z']],
    },
  ])('$name', ({ cost, lexStep, steps, expected }) => {
    const f = framed(() => cost, lexStep);
    let text = '';
    let done = false;
    const got = steps.map((step) => {
      if ('frame' in step) return f.frame(step.frame);
      ({ text, done } = step);
      return f.stage(step.text, step.done, step.budget);
    });
    if (expected) expect(got).toEqual(expected);
    // Nothing lost or reordered at any point, and the keys stay distinct.
    for (let i = 0; i < 1000 && f.md.busy(); i++) {
      expect(seen(f.md)).toBe(text.replace(/\s+/g, ''));
      f.frame(0);
    }
    expect(f.md.busy()).toBe(false);
    const keys = f.md.blocks().map((b) => b.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(f.md.blocks().map((b) => b.html)).toEqual(new StreamingMarkdown((b) => `[${b.trim()}]`).update(text, done));
  });

  it('a long answer shown anew keeps a split step of blocks waiting at most, the rest shown as text in pieces that stay as they are', () => {
    const f = framed(() => 1);
    const para = (i: number) => `paragraph ${i} ${'word '.repeat(10)}`;
    const text = Array.from({ length: 600 }, (_, i) => para(i)).join('\n\n');
    f.stage(text, true, 5);
    let before = new Map<string, ShownBlock>();
    let frames = 0;
    for (; f.md.busy() && frames < 1000; frames++) {
      const waiting = f.md.blocks().filter((b) => b.html.startsWith('<div class="md-pending">'));
      // Not an element for each of hundreds of waiting blocks: at most a split step's worth, and
      // the text after it in pieces.
      const perStep = Math.ceil(LEX_STEP_CHARS / para(0).length) + 1;
      expect(waiting.length).toBeLessThanOrEqual(perStep + Math.ceil(text.length / PENDING_PIECE_CHARS));
      // A piece further on stays as it was while the rendering advances.
      const pieces = waiting.filter((b) => b.piece);
      expect(pieces.slice(1).filter((p) => before.has(p.key) && before.get(p.key) !== p)).toEqual([]);
      before = new Map(pieces.map((p) => [p.key, p]));
      f.frame(5);
    }
    expect(frames).toBeGreaterThan(20);
    expect(f.md.blocks().some((b) => b.piece)).toBe(false);
  });

  it('the blocks of a frame go to the renderer together, more of them while each frame keeps to its budget', () => {
    let clock = 0;
    const now = () => clock;
    const batches: number[] = [];
    // Each block costs 1 ms, the ones holding "slow" 8 ms.
    const md = new StreamingMarkdown(undefined, {
      renderBlocks: (sources) => {
        batches.push(sources.length);
        for (const s of sources) clock += s.includes('slow') ? 8 : 1;
        return sources.map((s) => `[${s.trim()}]`);
      },
    });
    const names = Array.from({ length: 300 }, (_, i) => (i === 150 ? 'slow' : `p${String(i).padStart(3, '0')}`));
    const text = names.join('\n\n');
    const frames: number[] = [];
    const frame = (run: (deadline: number) => void) => {
      const start = clock;
      run(start + 10);
      frames.push(clock - start);
    };
    frame((deadline) => md.stage(text, true, deadline, now));
    while (md.busy()) frame((deadline) => md.work(deadline, now));
    expect(batches.slice(0, 4)).toEqual([1, 2, 4, 3]);
    expect(batches.reduce((a, b) => a + b, 0)).toBe(300);
    // A frame overruns by a block at most (the slow one by its own cost).
    expect(Math.max(...frames)).toBeLessThanOrEqual(10 + 8);
    expect(frames.filter((t) => t > 11).length).toBeLessThanOrEqual(1);
    // Mostly whole frames' worth in one go, not a block at a time.
    expect(batches.length).toBeLessThan(300 / 4);
    expect(md.blocks().map((b) => b.html)).toEqual(names.map((n) => `[${n}]`));
  });

  it('a frame keeps to its budget when formulas cost many times what prose of their length does', () => {
    let clock = 0;
    const now = () => clock;
    // Prose of 200 characters costs 1 ms, a formula of a dozen 8 ms.
    const md = new StreamingMarkdown(undefined, {
      renderBlocks: (sources) => {
        for (const s of sources) clock += s.startsWith('$$') ? 8 : 1;
        return sources.map((s) => `[${s.trim()}]`);
      },
    });
    const prose = (i: number) => `p${i} ${'word '.repeat(40)}`;
    // Runs of prose, then of formulas, as sections of an answer come.
    const section = (i: number) =>
      [0, 1, 2, 3, 4, 5].map((k) => prose(i * 6 + k)).join('\n\n') +
      [0, 1, 2].map((k) => `\n\n$$\nf_{${i * 3 + k}}\n$$`).join('');
    const text = Array.from({ length: 40 }, (_, i) => section(i)).join('\n\n');
    const frames: number[] = [];
    md.stage(text, true, clock + 10, now);
    while (md.busy()) {
      const start = clock;
      md.work(start + 10, now);
      frames.push(clock - start);
    }
    // Once both kinds were measured, a formula starts only while half its time remains.
    expect(Math.max(...frames.slice(4))).toBeLessThanOrEqual(10 + 8 / 2);
    expect(md.blocks().map((b) => b.html)).toEqual(new StreamingMarkdown((b) => `[${b.trim()}]`).update(text, true));
  });

  it.each([
    ['```js\nx\n```', 'code'],
    ['~~~\nx\n~~~', 'code'],
    ['    indented code', 'code'],
    ['$$\nx^2\n$$', 'math'],
    ['\\[\nx^2\n\\]', 'math'],
    ['the cost $O(n)$ of it', 'inline-math'],
    ['the cost \\(n\\) of it', 'inline-math'],
    ['| a | b |\n|---|---|\n| 1 | 2 |', 'text'],
    ['plain words', 'text'],
  ])('the block %j is paced as %s', (source, kind) => {
    expect(blockKind(source)).toBe(kind);
  });

  // A long answer of headings, prose with math and links, lists, tables, code and formulas.
  const longAnswer = (sections: number) =>
    Array.from(
      { length: sections },
      (_, i) =>
        `## Step ${i}\n\nThe lexer in \`src/parse_${i}.cpp\` keeps spans; see https://example.org/${i} and $O(n)$.\n\n` +
        `- read ${i}\n- split\n\n| a | b |\n|---|---|\n| ${i} | ${i * 3} |\n\n` +
        `\`\`\`cpp\nint f_${i}() {\n  return ${i};\n}\n\`\`\`\n\n$$\n\\sum_{k=0}^{${i}} k\n$$\n\n`,
    ).join('');

  it('a long answer, streamed in large pieces or shown anew a step a frame, ends as the one-shot rendering', () => {
    // Split a quarter step at a time, so that a short text takes many steps.
    const lexStep = LEX_STEP_CHARS / 4;
    const text = longAnswer(40);
    expect(text.length).toBeGreaterThan(3 * lexStep);
    const whole = markdownHTML(text);
    const run = (pieces: number[], done: boolean) => {
      const md = new StreamingMarkdown(markdownHTML, { lexStep });
      for (const at of pieces) {
        md.stage(text.slice(0, at), at === text.length && done, 0);
        md.work(0);
      }
      for (let i = 0; i < 10_000 && md.work(0); i++);
      return md.blocks().map((b) => b.html).join('');
    };
    const streamed = Array.from({ length: Math.ceil(text.length / 1024) }, (_, i) => Math.min(text.length, (i + 1) * 1024));
    expect(run(streamed, true)).toBe(whole);
    expect(run([text.length], true)).toBe(whole);
  });
});
