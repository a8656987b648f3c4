// The program's page through the loopback bridge in headless Chromium: the greeting, a streamed
// answer, a tool call and its result, the context gauge, the theme button, the zoom keys and
// following the newest output while the user scrolls.
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import {
  appBinary,
  chromiumArgs,
  configureModel,
  gate,
  outDir,
  startModelServer,
  startProgram,
  tempHome,
  useWorkFolder,
} from './harness.mjs';

// Answers that the tests hold and release.
const held = { first: gate(), scrollA: gate(), scrollB: gate() };
const longText = Array.from({ length: 120 }, (_, i) => `line ${i + 1} of a long answer`).join('\n');

let notesRead = false;
function script(prompt) {
  switch (prompt) {
    case 'stream please':
      return ['First piece, ', held.first.opened, 'second piece.'];
    case 'read the notes':
      // The first request asks for the tool; the next one carries its result.
      if (notesRead) return ['The notes say hi.'];
      notesRead = true;
      return [{ toolCall: { id: 'call_read_1', name: 'read_file', args: { path: 'notes.txt' } } }];
    case 'a long answer':
      return [`${longText}\n`, held.scrollA.opened, 'after the scroll up\n', held.scrollB.opened, 'the very end'];
    default:
      return ['Hello from the model'];
  }
}

describe('the chat view over the bridge', { skip: !appBinary }, () => {
  let model;
  let home;
  let program;
  let browser;
  let browserHome;
  let page;
  let work;

  before(async () => {
    model = await startModelServer(script);
    home = tempHome();
    configureModel(home, model);
    work = path.join(home.root, 'work');
    useWorkFolder(home, work);
    mkdirSync(work);
    writeFileSync(path.join(work, 'notes.txt'), 'hi from the notes\n');
    program = startProgram(appBinary, ['--web-bridge'], home.env, { cwd: work });
    const url = await program.line(/^http:/);
    browserHome = tempHome();
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: chromiumArgs,
      env: { ...process.env, ...browserHome.env },
    });
    page = await browser.newPage({ viewport: { width: 1200, height: 700 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.errors = errors;
    await page.goto(url);
  });

  after(async () => {
    for (const g of Object.values(held)) g.open();
    await browser?.close();
    browserHome?.remove();
    await program?.stop();
    home?.remove();
    await model?.close();
  });

  const transcript = () => page.getByRole('region', { name: 'Conversation' });
  const items = () => transcript().locator('.message-item');
  const gauge = () => page.locator('.context-gauge');

  // Sends a prompt as the composer does: the user's entry first, then the bound call.
  const send = (text) =>
    page.evaluate(async (text) => {
      const id = crypto.randomUUID();
      window.dispatchEvent(new CustomEvent('lumect:user-message', { detail: { text, id } }));
      await window.App.SendPrompt(text);
    }, text);

  // Waits until the last turn has ended: nothing in the transcript streams.
  const turnEnded = () =>
    page.waitForFunction(() => document.querySelectorAll('.chat-viewport .message-item.streaming').length === 0);

  test('greets first, with the model and the folder, and the gauge shows the context size', async () => {
    const greeting = `Lumect v-dev ready. Serving m at directory ${realpathSync(work)}`;
    await items().first().getByText(greeting, { exact: true }).waitFor();
    await page.locator('.provider-badge').getByText('openai').waitFor();
    assert.equal(await page.getByRole('button', { name: 'm', exact: true }).getAttribute('title'), 'Select model');
    await page.waitForFunction(() => /\/ 131\.1k$/.test(document.querySelector('.context-gauge')?.textContent ?? ''));
    assert.deepEqual(
      await page.getByRole('tablist', { name: 'Assistant mode' }).getByRole('tab').allTextContents(),
      ['Lumect', 'Lumdesk'],
    );
    assert.equal(await page.getByRole('tab', { name: 'Lumect' }).getAttribute('aria-selected'), 'true');
  });

  test('a prompt shows the user entry, then the answer streams in and ends', async () => {
    await send('stream please');
    await items().filter({ hasText: 'stream please' }).first().waitFor();
    const answer = items().filter({ hasText: 'First piece,' });
    await answer.waitFor();
    assert.match(await answer.getAttribute('class'), /\bassistant\b.*\bstreaming\b/);
    // Streamed characters are estimated into the gauge.
    await page.waitForFunction(() => document.querySelector('.context-gauge')?.textContent.startsWith('~'));
    assert.match(await gauge().getAttribute('title'), /^Estimated context tokens/);
    held.first.open();
    await turnEnded();
    assert.equal((await answer.locator('.markdown').textContent()).trim(), 'First piece, second piece.');
    await answer.getByRole('button', { name: 'Fork from this response' }).waitFor();
    assert.match(await gauge().textContent(), /^~?\d+(\.\d)?k? \/ 131\.1k$/);
  });

  test('a tool call and its result appear as entries', async () => {
    await send('read the notes');
    const call = items().filter({ has: page.locator('.tool-title', { hasText: 'Read file' }) });
    await call.waitFor();
    assert.equal(await call.locator('.tool-arg').textContent(), 'notes.txt');
    await items().filter({ hasText: 'The notes say hi.' }).waitFor();
    await turnEnded();
    const result = items().and(page.locator('.tool-result'));
    assert.equal(await result.count(), 1);
    // A file tool's output starts unfolded.
    assert.match(await result.textContent(), /hi from the notes/);
    const kinds = await items().evaluateAll((els) =>
      els.map((e) => e.className.match(/\b(user|assistant|tool-call|tool-result)\b/)?.[1]).filter(Boolean),
    );
    assert.deepEqual(kinds.slice(-4), ['user', 'tool-call', 'tool-result', 'assistant']);
  });

  test('the theme button cycles light, dark, system', async () => {
    const button = page.locator('.theme-button');
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await theme(), 'light');
    assert.equal(await button.getAttribute('title'), 'Theme: light');
    const steps = [];
    for (let i = 0; i < 3; i++) {
      await button.click();
      steps.push([await button.getAttribute('title'), await button.textContent(), await theme()]);
    }
    assert.deepEqual(steps, [
      ['Theme: dark', '☾', 'dark'],
      ['Theme: system', '⚙', 'dark'],
      ['Theme: light', '☀', 'light'],
    ]);
    // "system" follows the appearance as it changes.
    await button.click();
    await button.click();
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('lumect-theme')), 'system');
    await button.click();
    assert.equal(await theme(), 'light');
  });

  test('the zoom keys change --app-zoom', async () => {
    const zoom = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--app-zoom'));
    await transcript().focus();
    await page.keyboard.press('Control+Equal');
    assert.equal(await zoom(), '1.1');
    await page.keyboard.press('Control+Alt+Equal');
    assert.equal(await zoom(), '1.1');
    await page.keyboard.press('Control+Minus');
    await page.keyboard.press('Control+Minus');
    assert.equal(await zoom(), '0.9');
    await page.keyboard.press('Control+0');
    assert.equal(await zoom(), '1');
  });

  test('scrolling up while an answer streams stops following; scrolling to the end resumes it', async () => {
    const jump = page.getByRole('button', { name: '↓ Jump to latest' });
    const metrics = () =>
      transcript().evaluate((el) => ({ top: el.scrollTop, gap: el.scrollHeight - el.scrollTop - el.clientHeight }));
    await send('a long answer');
    await items().filter({ hasText: 'line 120 of a long answer' }).waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector('.chat-viewport');
      return el.scrollHeight - el.scrollTop - el.clientHeight <= 2;
    });
    assert.equal(await jump.count(), 0);

    const box = await transcript().boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -600);
    await jump.waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector('.chat-viewport');
      return el.scrollHeight - el.scrollTop - el.clientHeight > 100;
    });
    const before = await metrics();
    held.scrollA.open();
    await items().filter({ hasText: 'after the scroll up' }).waitFor();
    // Give the view two frames to (wrongly) follow.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal((await metrics()).top, before.top);
    assert.equal(await jump.count(), 1);

    await page.mouse.wheel(0, 100000);
    await jump.waitFor({ state: 'detached' });
    held.scrollB.open();
    await items().filter({ hasText: 'the very end' }).waitFor();
    await turnEnded();
    await page.waitForFunction(() => {
      const el = document.querySelector('.chat-viewport');
      return el.scrollHeight - el.scrollTop - el.clientHeight <= 2;
    });
    await page.screenshot({ path: path.join(outDir, 'chat.png') });
  });

  test('a zoom change keeps a transcript at its end, or the entry at its top in place', async () => {
    const zoom = (key) => page.keyboard.press(key);
    const gap = () => transcript().evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await transcript().focus();
    await zoom('Control+Equal');
    assert.ok((await gap()) <= 2, `${await gap()} px from the end`);
    // Scrolled up by the user to the entries of the tool call, far above the end where entries
    // are not drawn, the entry nearest to the viewport's top stays where it is.
    const entry = transcript().locator('.message-item.user').nth(1);
    assert.equal(await entry.locator('.user-text').count(), 0);
    const box = await transcript().boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const distance = () =>
      entry.evaluate((el) => el.getBoundingClientRect().top - el.closest('.chat-viewport').getBoundingClientRect().top);
    await page.mouse.wheel(0, await distance());
    await entry.getByText('read the notes').waitFor();
    await page.getByRole('button', { name: '↓ Jump to latest' }).waitFor();
    // Marks the entry nearest to the viewport's top that still shows, and gives its offset.
    const markTop = () =>
      transcript().evaluate((viewport) => {
        const top = viewport.getBoundingClientRect().top;
        const shown = [...viewport.querySelectorAll('.message-item')].filter(
          (el) => el.getBoundingClientRect().bottom > top,
        );
        const nearest = shown.reduce((a, b) =>
          Math.abs(b.getBoundingClientRect().top - top) < Math.abs(a.getBoundingClientRect().top - top) ? b : a,
        );
        nearest.dataset.anchor = 'yes';
        return nearest.getBoundingClientRect().top - top;
      });
    const offset = () =>
      transcript().evaluate(
        (viewport) =>
          viewport.querySelector('[data-anchor]').getBoundingClientRect().top - viewport.getBoundingClientRect().top,
      );
    const before = await markTop();
    await zoom('Control+Equal');
    await zoom('Control+Equal');
    assert.ok(Math.abs((await offset()) - before) <= 1, `moved from ${before} to ${await offset()}`);
    await zoom('Control+0');
    assert.ok(Math.abs((await offset()) - before) <= 1, `moved from ${before} to ${await offset()}`);
  });

  test('a selection keeps its entry drawn while it is scrolled far away', async () => {
    // The zoom test left the view at the entries of the tool call.
    const entry = transcript().locator('.message-item.user').nth(1);
    const call = transcript().locator('.message-item.tool-call').first();
    await entry.locator('.user-text').waitFor();
    await call.locator('.tool-title').waitFor();
    await entry.locator('.user-text').evaluate((el) => getSelection().selectAllChildren(el));
    await page.mouse.wheel(0, 100000);
    // The call next to it goes; the selected entry stays.
    await call.locator('.tool-title').waitFor({ state: 'detached' });
    assert.equal(await entry.locator('.user-text').textContent(), 'read the notes');
    await page.evaluate(() => getSelection().removeAllRanges());
  });

  test('nothing is dragged out of the transcript', async () => {
    const refused = await page.evaluate(() => {
      const start = (el) => {
        const e = new DragEvent('dragstart', { bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      };
      return [
        start(document.querySelector('.chat-viewport .message-item .content')),
        start(document.querySelector('.status-bar')),
      ];
    });
    assert.deepEqual(refused, [true, false]);
  });

  test('the mode tabs switch the conversation mode and remember it', async () => {
    const office = page.getByRole('tab', { name: 'Lumdesk' });
    await office.click();
    await page.waitForFunction(() => localStorage.getItem('lumect-app-mode') === 'office');
    assert.equal(await office.getAttribute('aria-selected'), 'true');
    assert.equal(await page.evaluate(() => window.App.GetUIMode()), 'office');
    await page.getByRole('tab', { name: 'Lumect' }).click();
    await page.waitForFunction(() => localStorage.getItem('lumect-app-mode') === 'code');
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(page.errors, []);
  });
});
