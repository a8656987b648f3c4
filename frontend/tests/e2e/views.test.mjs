// File contents and responses over the bridge in headless Chromium: a file read shown as
// numbered, highlighted code rows (highlighted only near the visible area), the preview of an
// edit waiting for approval with its context lines, a picture enlarged and zoomed in the image
// viewer, and a response copied and exported as one self-contained document.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  appBinary,
  boundCall,
  configureModel,
  eventCount,
  launchBrowser,
  nextEvent,
  recordEvents,
  startModelServer,
  startProgram,
  tempHome,
  useWorkFolder,
} from './harness.mjs';

// A Python file of 300 lines: three chunks of rows.
const sourceLines = Array.from({ length: 300 }, (_, i) =>
  i % 3 === 0 ? `def f${i + 1}(x):` : i % 3 === 1 ? `    # line ${i + 1}` : `    return x + ${i + 1}`,
);
// A one-pixel red picture.
const dot = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
);

const call = (id, name, args) => ({ toolCall: { id, name, args } });
// Each prompt's answers in turn: the first asks for a tool, the next (carrying its result) ends.
const plans = new Map([
  ['read the code', [[call('read_1', 'read_file', { path: 'shapes.py' })], ['Read it.']]],
  [
    'edit the code',
    [[call('edit_1', 'edit_file', { path: 'shapes.py', old_string: '    # line 149', new_string: '    # changed' })], ['Edited.']],
  ],
  ['show the picture', [[call('show_1', 'display', { path: 'dot.png', caption: 'A red dot' })], ['Shown.']]],
  ['some math', [['The area is $\\pi r^2$, and\n\n$$\n\\int_0^1 x\\,dx = \\tfrac{1}{2}\n$$\n\n<script>window.__pwned()</script>\n']]],
]);
const served = new Map();
function script(prompt) {
  const steps = plans.get(prompt) ?? [['ok']];
  const n = served.get(prompt) ?? 0;
  served.set(prompt, n + 1);
  return steps[Math.min(n, steps.length - 1)];
}

describe('file contents, pictures and responses', { skip: !appBinary }, () => {
  let model;
  let home;
  let program;
  let browser;
  let page;
  let work;

  before(async () => {
    model = await startModelServer(script);
    home = tempHome();
    configureModel(home, model);
    work = path.join(home.root, 'work');
    useWorkFolder(home, work);
    mkdirSync(work);
    writeFileSync(path.join(work, 'shapes.py'), `${sourceLines.join('\n')}\n`);
    writeFileSync(path.join(work, 'dot.png'), dot);
    program = startProgram(appBinary, ['--web-bridge'], home.env, { cwd: work });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1200, height: 700 } });
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await page.goto(await program.line(/^http:/));
    await page.locator('.chat-viewport .message-item').first().waitFor();
    await recordEvents(page);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    home?.remove();
    await model?.close();
  });

  const transcript = () => page.locator('.chat-viewport');
  const send = async (text) => {
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill(text);
    await box.press('Control+Enter');
  };
  const turnEnded = () =>
    page.waitForFunction(
      () =>
        document.querySelector('.composer .send-button') !== null &&
        document.querySelectorAll('.chat-viewport .message-item.streaming').length === 0,
    );
  const recordedCalls = () => page.evaluate(() => window.__lumectRuntime.runtimeCall('TestRecorded'));
  const rowsOf = (locator) =>
    locator.locator('.code-row').evaluateAll((rows) =>
      rows.map((r) => [
        r.querySelector('.code-gutter').textContent,
        r.querySelector('.code-text').textContent,
        [...r.classList].filter((c) => c !== 'code-row').join(' '),
      ]),
    );

  test('a file read shows numbered rows, highlighted once near the visible area', async () => {
    await send('read the code');
    await transcript().getByText('Read it.').waitFor();
    await turnEnded();
    const output = transcript().locator('.tool-result .code-rows');
    assert.equal(await output.locator('.code-chunk').count(), 3);
    const rows = await rowsOf(output);
    // The tool numbers the empty line after the last line feed too.
    assert.ok(rows.length === 300 || rows.length === 301, `${rows.length} rows`);
    assert.deepEqual(rows[0], ['1\t', 'def f1(x):', '']);
    assert.deepEqual(rows[299], ['300\t', '    return x + 300', '']);
    // Scrolled to the end: the last chunk is highlighted, the first, far above, is plain text.
    const last = output.locator('.code-chunk').last();
    await last.locator('.hljs-keyword').first().waitFor();
    assert.equal(await output.locator('.code-chunk').first().locator('.hljs-keyword').count(), 0);
    // Every highlighted row stands alone: its spans close within it.
    const balanced = await last.locator('.code-text').evaluateAll((texts) =>
      texts.every((t) => (t.innerHTML.match(/<span/g) ?? []).length === (t.innerHTML.match(/<\/span>/g) ?? []).length),
    );
    assert.ok(balanced);
    await output.locator('.code-row').first().scrollIntoViewIfNeeded();
    await output.locator('.code-chunk').first().locator('.hljs-keyword').first().waitFor();
    // The gutter is wide enough for "300" and its tab, and at least five characters.
    assert.equal(await output.evaluate((e) => e.style.getPropertyValue('--gutter-ch')), '5');
  });

  test('an edit waiting for approval previews its change with three context lines around it', async () => {
    const mark = await eventCount(page);
    await send('edit the code');
    await nextEvent(page, mark, 'agent:approval-request', { toolCallId: 'edit_1' });
    const preview = transcript().getByRole('group', { name: 'File change preview' }).last();
    await preview.getByText('Proposed change · snapshot before approval').waitFor();
    assert.match(await preview.locator('.file-preview-path').textContent(), /shapes\.py$/);
    assert.deepEqual(await rowsOf(preview), [
      ['146   ', '    # line 146', ''],
      ['147   ', '    return x + 147', ''],
      ['148   ', 'def f148(x):', ''],
      ['149 - ', '    # line 149', 'remove'],
      ['149 + ', '    # changed', 'add'],
      ['150   ', '    return x + 150', ''],
      ['151   ', 'def f151(x):', ''],
      ['152   ', '    # line 152', ''],
    ]);
    await boundCall(page)('RespondApproval', 'edit_1', 'approve');
    await transcript().getByText('Edited.').waitFor();
    await turnEnded();
  });

  test('a picture opens in the image viewer; "+" zooms up to 1600 % and Escape gives the focus back', async () => {
    await send('show the picture');
    const picture = transcript().getByRole('button', { name: 'Enlarge image: A red dot' });
    await picture.waitFor();
    await turnEnded();
    await picture.click();
    const viewer = page.getByRole('dialog', { name: 'Image viewer' });
    await viewer.waitFor();
    const zoom = viewer.locator('.image-viewer-zoom');
    assert.equal(await zoom.textContent(), '100%');
    assert.equal(await viewer.locator('.image-viewer-caption').textContent(), 'A red dot');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close image viewer');
    const levels = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('+');
      levels.push(await zoom.textContent());
    }
    assert.deepEqual(levels.slice(0, 2), ['125%', '156%']);
    assert.equal(levels[12], '1600%');
    assert.equal(levels[13], '1600%');
    await page.keyboard.press('0');
    assert.equal(await zoom.textContent(), '100%');
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Enlarge image: A red dot');
  });

  test('a response is copied through the clipboard and exported as a self-contained document', async () => {
    await send('some math');
    const answer = transcript().locator('.message-item.assistant').filter({ hasText: 'The area is' });
    await answer.locator('.katex').first().waitFor();
    await turnEnded();
    const actions = answer.getByRole('group', { name: 'Response actions' });
    const copy = actions.getByRole('button', { name: 'Copy response' });
    await copy.click();
    await actions.locator('button[title="Copied"]').waitFor();
    const { clipboard } = await recordedCalls();
    assert.match(clipboard.at(-1), /^The area is \$\\pi r\^2\$/);

    const target = path.join(home.root, 'answer.pdf');
    await page.evaluate((p) => window.__lumectRuntime.runtimeCall('TestSetDialogAnswer', [p]), target);
    await actions.getByRole('button', { name: 'Export response as PDF' }).click();
    let exported;
    for (let i = 0; i < 300 && !exported; i++) {
      exported = (await recordedCalls()).calls?.ExportResponsePDF?.[0];
      if (!exported) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(exported, 'the export reached the program');
    assert.equal(exported.path, target);
    const doc = exported.document;
    assert.ok(doc.startsWith('<!doctype html><html><head><meta charset="utf-8">'));
    assert.ok(
      doc.includes(
        `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src data:">`,
      ),
    );
    // The math fonts are in it as data, the formula once (no hidden MathML copy), and nothing that
    // runs or loads.
    assert.match(
      doc,
      /@font-face\{font-family:"?KaTeX_Main"?;font-style:normal;font-weight:(?:400|normal);src:url\("data:font\/woff2;base64,/,
    );
    assert.ok(doc.includes('class="katex-html"'));
    assert.ok(!doc.includes('katex-mathml'));
    assert.ok(!/<script|<button|src="(?!data:)|url\((?!"data:)/i.test(doc));
    const width = await answer.locator('.answer-body').evaluate((e) => e.getBoundingClientRect().width);
    assert.equal(exported.width, Math.min(2000, Math.max(320, width + 48)));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });
});
