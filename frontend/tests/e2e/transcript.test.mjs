// Answers as documents over the bridge in headless Chromium: TeX math through KaTeX with its
// bundled fonts, highlighted code with its links, a formula that streams in unfinished, and
// answers written to attack the page, which must all stay inert.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { appBinary, bridgeScenario, gate, sendThroughComposer, turnEndedOn } from './harness.mjs';

const held = { formula: gate() };

// Each hostile answer tries to run window.__pwned(); the page must never call it.
const hostile = [
  '<script>window.__pwned("script")</script>',
  '<img src=x onerror="window.__pwned(\'img\')">',
  '[click me](javascript:window.__pwned("link"))',
  '<a href="javascript:window.__pwned(\'a\')">raw anchor</a>',
  '[data](data:text/html,<script>window.__pwned("data")</script>)',
  '![pixel](data:image/svg+xml,<svg onload="window.__pwned(\'svg-url\')"/>)',
  '<svg><script>window.__pwned("svg")</script></svg>',
  '<svg onload="window.__pwned(\'svg-onload\')"></svg>',
  '$<img src=x onerror="window.__pwned(\'math\')">$',
  '$$\n<iframe src="javascript:window.__pwned(\'math-iframe\')"></iframe>\n$$',
  '\\(\\href{javascript:window.__pwned("href")}{x}\\)',
  '<style>.chat-viewport{display:none}</style>',
  '<form action="javascript:window.__pwned(\'form\')"><button>press</button></form>',
  '[https://bank.example/](https://phish.example/login)',
  // The renderer's stand-ins for formula and code markup, forged: they stay text.
  '\uE0000000000000000000:0\uE001 and [x](https://example.org/\uE000ffffffffffffffff:1\uE001) and $y$',
];

// A long answer of every kind of block, hostile ones among them, sent in pieces of 4 KB that cut
// blocks anywhere.
const longAnswer = Array.from(
  { length: 60 },
  (_, i) =>
    `## Part ${i}\n\nThe pass in \`src/p_${i}.cpp\` is $O(n^${i % 3 + 1})$; see https://example.org/${i}.\n\n` +
    `- one ${i}\n- two\n\n| a | b |\n|---|---|\n| ${i} | $x_${i}$ |\n\n` +
    `\`\`\`cpp\nint f_${i}() { return ${i}; }\n\`\`\`\n\n$$\n\\frac{${i}}{2}\n$$\n\n${hostile[i % hostile.length]}\n\n`,
).join('');
const longPieces = Array.from({ length: Math.ceil(longAnswer.length / 4096) }, (_, i) =>
  longAnswer.slice(i * 4096, (i + 1) * 4096),
);

function script(prompt) {
  switch (prompt) {
    case 'long':
      return longPieces;
    case 'math':
      return ['Let $x^2$ be given, and \\(a+b\\) too.\n\n', '$$\n\\int_0^1 f(t)\\,dt\n$$\n\n', 'It costs $5 and $10.'];
    case 'code':
      return [
        'Here:\n\n```python\ndef area(r):\n    # see https://example.org/circle\n    return 3.14 * r * r\n```\n',
      ];
    case 'unfinished formula':
      return ['Intro.\n\n$$\n\\frac{a}{b}', held.formula.opened, '\n$$\n\nDone.'];
    case 'hostile':
      return [hostile.join('\n\n')];
    default:
      return ['ok'];
  }
}

describe('answers rendered as documents', { skip: !appBinary }, () => {
  let scenario;
  let page;

  before(async () => {
    scenario = await bridgeScenario(script, {
      viewport: { width: 1200, height: 800 },
      initScript: () => {
        window.__pwnedBy = [];
        window.__pwned = (what) => window.__pwnedBy.push(what);
        window.alert = () => window.__pwnedBy.push('alert');
      },
    });
    page = scenario.page;
    await page.getByText(/^Lumect v-dev ready\./).waitFor();
  });

  after(async () => {
    for (const g of Object.values(held)) g.open();
    await scenario?.close();
  });

  const answers = () => page.locator('.chat-viewport .message-item.assistant');
  const ask = async (prompt) => {
    const before = await answers().count();
    await sendThroughComposer(page, prompt);
    await page.waitForFunction((n) => document.querySelectorAll('.chat-viewport .message-item.assistant').length > n, before);
    return answers().nth(before);
  };
  const recordedURLs = async () =>
    (await page.evaluate(() => window.__lumectRuntime.runtimeCall('TestRecorded'))).openedURLs ?? [];

  test('math renders through KaTeX with its bundled fonts; prices stay text', async () => {
    const answer = await ask('math');
    await turnEndedOn(page);
    const md = answer.locator('.markdown');
    assert.equal(await md.locator('.katex').count(), 3);
    assert.equal(await md.locator('.katex-display').count(), 1);
    await md.locator('.katex-display .katex-html').waitFor({ state: 'visible' });
    assert.deepEqual(await md.locator('annotation').allTextContents(), ['x^2', 'a+b', '\n\\int_0^1 f(t)\\,dt\n']);
    assert.match(await md.textContent(), /It costs \$5 and \$10\./);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.includes('KaTeX') && f.status === 'loaded').map((f) => f.family);
    });
    assert.ok(fonts.includes('KaTeX_Main'), `KaTeX_Main loaded (${fonts.join(', ')})`);
  });

  test('a selection started on a button and dragged over the answer selects text and does not press it', async () => {
    const answer = answers().first();
    const button = answer.getByRole('button', { name: 'Fork from this response' });
    await button.evaluate((b) => b.addEventListener('click', () => (window.__pressed = true)));
    const from = await button.boundingBox();
    const to = await answer.locator('.markdown p').last().boundingBox();
    await page.mouse.move(from.x + 5, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + 40, to.y + to.height / 2, { steps: 8 });
    await page.mouse.move(to.x + 2, to.y + 2, { steps: 4 });
    await page.mouse.up();
    assert.notEqual(await page.evaluate(() => getSelection().toString().trim()), '');
    assert.equal(await page.evaluate(() => window.__pressed ?? false), false);
    await page.evaluate(() => getSelection().removeAllRanges());
  });

  test('code in an answer is highlighted and its links open in the browser', async () => {
    const answer = await ask('code');
    await turnEndedOn(page);
    const code = answer.locator('.markdown pre code.language-python');
    await code.waitFor();
    assert.ok((await code.locator('.hljs-keyword').allTextContents()).includes('def'));
    await code.locator('a', { hasText: 'https://example.org/circle' }).click();
    await page.waitForFunction(
      () => window.__lumectRuntime.runtimeCall('TestRecorded').then((r) => r.openedURLs.includes('https://example.org/circle')),
    );
  });

  test('an unfinished formula shows as text until its closer arrives', async () => {
    const answer = await ask('unfinished formula');
    const md = answer.locator('.markdown');
    await md.getByText(/\\frac\{a\}\{b\}/).waitFor();
    assert.equal(await md.locator('.katex').count(), 0);
    held.formula.open();
    await turnEndedOn(page);
    await md.locator('.katex-display').waitFor();
    assert.match(await md.textContent(), /Done\./);
  });

  test('hostile answers render inert: markup shows as text, no script, handler or script link', async () => {
    const answer = await ask('hostile');
    await turnEndedOn(page);
    const md = answer.locator('.markdown');
    // Give images and handlers their chance to fire.
    await page.waitForTimeout(300);
    const found = await md.evaluate((root) => ({
      elements: [...root.querySelectorAll('script, style, iframe, object, embed, form, input, button, img, foreignObject')].map(
        (e) => e.tagName,
      ),
      handlers: [...root.querySelectorAll('*')].flatMap((e) =>
        [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${e.tagName}@${a.name}`),
      ),
      scriptLinks: [...root.querySelectorAll('[href], [src], [action], [xlink\\:href]')]
        .map((e) => e.getAttribute('href') ?? e.getAttribute('src') ?? e.getAttribute('action') ?? '')
        .filter((v) => /^\s*(javascript|data|vbscript):/i.test(v)),
      text: root.textContent,
    }));
    assert.deepEqual(found.elements, []);
    assert.deepEqual(found.handlers, []);
    assert.deepEqual(found.scriptLinks, []);
    assert.ok(found.text.includes('<script>window.__pwned("script")</script>'), 'the script tag shows as text');
    assert.ok(found.text.includes('<style>.chat-viewport{display:none}</style>'), 'the style tag shows as text');
    assert.ok(found.text.includes('\uE0000000000000000000:0\uE001 and'), 'a forged stand-in shows as text');
    assert.ok(await page.locator('.chat-viewport').isVisible());
    // Every link in it opens through the program, and only to its real target.
    const opened = (await recordedURLs()).length;
    const url = page.url();
    await md.getByRole('link', { name: 'https://bank.example/' }).click();
    await page.waitForFunction(
      (n) => window.__lumectRuntime.runtimeCall('TestRecorded').then((r) => r.openedURLs.length > n),
      opened,
    );
    assert.deepEqual((await recordedURLs()).slice(opened), ['https://phish.example/login']);
    assert.equal(page.url(), url);
    await md.getByText('click me').click();
    assert.deepEqual(await page.evaluate(() => window.__pwnedBy), []);
    assert.deepEqual(page.errors, []);
  });

  test('a long answer streamed in pieces ends as the page its conversation shows when loaded anew', async () => {
    const call = (method, ...args) =>
      page.evaluate(({ method, args }) => window.__lumectRuntime.call(method, args), { method, args });
    const lastAnswerHTML = () =>
      page.evaluate(() => [...document.querySelectorAll('.chat-viewport .message-item.assistant .markdown')].at(-1)?.innerHTML);
    await ask('long');
    await turnEndedOn(page);
    const streamed = await lastAnswerHTML();
    assert.ok((streamed.match(/class="katex-display"/g) ?? []).length >= 60);
    const id = await call('GetCurrentSession');
    await call('NewSession');
    await page.waitForFunction(() => document.querySelectorAll('.chat-viewport .message-item.assistant').length === 0);
    await call('LoadSession', id);
    await page.waitForFunction(
      () =>
        document.querySelectorAll('.chat-viewport .message-item.assistant .katex-display').length > 0 &&
        document.querySelectorAll('.chat-viewport .md-pending').length === 0,
    );
    assert.equal(await lastAnswerHTML(), streamed);
    assert.deepEqual(await page.evaluate(() => window.__pwnedBy), []);
    assert.deepEqual(page.errors, []);
  });
});
