// The program's page through the loopback bridge in headless Chromium: the greeting, a prompt
// typed into the composer and its streamed answer, a tool call and its result, the context gauge,
// the theme button, the zoom keys and following the newest output while the user scrolls. Then
// the composer as a person uses it: line breaks, queueing while a turn runs, Stop, and the slash
// commands.
import assert from 'node:assert/strict';
import { realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import {
  appBinary,
  bridgeScenario,
  gate,
  outDir,
  sendThroughComposer,
  turnEndedOn,
  until,
} from './harness.mjs';

// Answers that the tests hold and release.
const held = { first: gate(), scrollA: gate(), scrollB: gate() };
// Paragraphs, one line each: an answer is markdown, which runs the lines of a paragraph together.
const longText = Array.from({ length: 120 }, (_, i) => `line ${i + 1} of a long answer`).join('\n\n');

let notesRead = false;
function script(prompt) {
  switch (prompt) {
    case 'hello':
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
  let scenario;
  let model;
  let page;
  let work;

  before(async () => {
    scenario = await bridgeScenario(script, {
      viewport: { width: 1200, height: 700 },
      prepare: (work) => writeFileSync(path.join(work, 'notes.txt'), 'hi from the notes\n'),
    });
    ({ model, page, work } = scenario);
  });

  after(async () => {
    for (const g of Object.values(held)) g.open();
    await scenario?.close();
  });

  const transcript = () => page.getByRole('region', { name: 'Conversation' });
  const items = () => transcript().locator('.message-item');
  const gauge = () => page.locator('.context-gauge');

  const box = () => page.getByRole('textbox', { name: 'Message' });
  const send = (text) => sendThroughComposer(page, text);
  const turnEnded = () => turnEndedOn(page);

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

  test('a typed prompt sent with Ctrl+Enter shows the user entry, then the answer streams in and ends', async () => {
    // The transcript's overflow as script measures it right after each change, before the next
    // frame: a short conversation never runs past the viewport (the end of a scroll measured in
    // between would take the reader for one who scrolled up).
    await page.evaluate(() => {
      const viewport = document.querySelector('.chat-viewport');
      window.overflow = 0;
      window.overflowWatch = new MutationObserver(() => {
        window.overflow = Math.max(window.overflow, viewport.scrollHeight - viewport.clientHeight);
      });
      window.overflowWatch.observe(viewport, { childList: true, subtree: true, characterData: true });
    });
    await box().click();
    await page.keyboard.type('hello');
    await page.keyboard.press('Control+Enter');
    await items().and(page.locator('.user')).filter({ hasText: 'hello' }).waitFor();
    const answer = items().filter({ hasText: 'First piece,' });
    await answer.waitFor();
    assert.match(await answer.getAttribute('class'), /\bassistant\b.*\bstreaming\b/);
    // The box empties once the prompt went, while its answer still streams.
    assert.equal(await box().inputValue(), '');
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    // Streamed characters are estimated into the gauge.
    await page.waitForFunction(() => document.querySelector('.context-gauge')?.textContent.startsWith('~'));
    assert.match(await gauge().getAttribute('title'), /^Estimated context tokens/);
    held.first.open();
    await turnEnded();
    assert.equal((await answer.locator('.markdown').textContent()).trim(), 'First piece, second piece.');
    await answer.getByRole('button', { name: 'Fork from this response' }).waitFor();
    assert.match(await gauge().textContent(), /^~?\d+(\.\d)?k? \/ 131\.1k$/);
    assert.equal(await box().inputValue(), '');
    assert.ok(await box().evaluate((el) => el === document.activeElement), 'the box keeps the focus');
    assert.equal(await page.evaluate(() => (window.overflowWatch.disconnect(), window.overflow)), 0);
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

describe('the composer over the bridge', { skip: !appBinary }, () => {
  // What the model answers, by prompt: a test sets the answers it needs.
  const answers = new Map();
  const gates = [];
  const hold = () => {
    const g = gate();
    gates.push(g);
    return g.opened;
  };
  let scenario;
  let model;
  let page;

  before(async () => {
    scenario = await bridgeScenario((prompt) => answers.get(prompt)?.() ?? ['Hello from the model'], {
      viewport: { width: 1200, height: 700 },
      prepare: (work) => writeFileSync(path.join(work, 'notes.txt'), 'hi from the notes\n'),
    });
    ({ model, page } = scenario);
    // The program's events in the order they reached the page.
    await page.waitForFunction(() => window.__lumectRuntime !== undefined);
    await page.evaluate(() => {
      window.seen = [];
      for (const name of ['queue:changed', 'queue:delivered', 'agent:tool-result', 'agent:done', 'session:loaded']) {
        window.__lumectRuntime.EventsOn(name, (data) => window.seen.push([name, data ?? null]));
      }
    });
  });

  after(async () => {
    for (const g of gates) g.open();
    await scenario?.close();
  });

  // The commands that the page carries out itself.
  const commands = ['clear', 'export', 'help', 'model', 'models', 'skills', 'update'];
  const box = () => page.getByRole('textbox', { name: 'Message' });
  const transcript = () => page.getByRole('region', { name: 'Conversation' });
  const entries = (kind) => transcript().locator(`.message-item.${kind}`);
  const banner = () => page.getByRole('status', { name: 'Queued messages' });
  const stopButton = () => page.getByRole('button', { name: 'Stop', exact: true });
  const seen = () => page.evaluate(() => window.seen.splice(0));
  const kinds = () =>
    transcript()
      .locator('.message-item')
      .evaluateAll((els) =>
        els.map((e) => e.className.match(/\b(user|assistant|tool-call|tool-result|system)\b/)?.[1]).filter(Boolean),
      );
  // Waits until the model was asked with prompt as the newest user text.
  const asked = (prompt) =>
    until(() => (model.prompts.includes(prompt) ? true : undefined), `the prompt ${prompt}`, 30000, 20);

  // Queues a prompt while a turn runs: the composer offers Queue (enabled once the prompt that
  // started the turn went), and the box empties once the program took it.
  const queue = async (text) => {
    await box().fill(text);
    await page.waitForFunction(() => document.querySelector('.composer .queue-button')?.disabled === false);
    await box().press('Control+Enter');
    await page.waitForFunction(() => document.querySelector('.composer .message').value === '');
  };

  // Every test starts on a new, empty conversation with nothing running, through "/clear".
  beforeEach(async () => {
    answers.clear();
    for (const g of gates.splice(0)) g.open();
    await turnEndedOn(page);
    const selected = () => page.evaluate(() => window.App.GetConversationSelection());
    const old = await selected();
    await seen();
    await sendThroughComposer(page, '/clear');
    // The new conversation's "session:loaded" reached the page: an earlier one, of the
    // conversation shown at the start, may come late and must not count.
    const { key } = await until(async () => {
      const now = await selected();
      return now.key !== old.key ? now : undefined;
    }, 'a new conversation', 30000, 20);
    await page.waitForFunction(
      (key) => window.seen.some(([name, data]) => name === 'session:loaded' && data.key === key),
      key,
    );
    await transcript().locator('.message-item.user').first().waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelector('.composer .message').value === '');
    await seen();
    model.prompts.length = 0;
  });

  test('Enter alone breaks the line and sends nothing; Shift+Enter sends the lines as one prompt', async () => {
    await box().click();
    await page.keyboard.type('two');
    await page.keyboard.press('Enter');
    await page.keyboard.type('lines');
    assert.equal(await box().inputValue(), 'two\nlines');
    assert.equal(await entries('user').count(), 0);
    await page.keyboard.press('Shift+Enter');
    await entries('user').filter({ hasText: 'lines' }).waitFor();
    assert.equal(await entries('user').locator('.user-text').textContent(), 'two\nlines');
    await turnEndedOn(page);
    assert.deepEqual(model.prompts, ['two\nlines']);
    assert.equal(await box().inputValue(), '');
  });

  // The queued texts reach the model as one message within the running turn: after the tool's
  // result when the answer calls a tool, else after the answer, which the turn then continues.
  for (const c of [
    {
      name: 'a tool call',
      prompt: 'look it up',
      // The request that carries the tool's result has the same prompt, unless a queued one
      // came after it.
      answer: (first) =>
        first ? [hold(), { toolCall: { id: 'call_1', name: 'read_file', args: { path: 'notes.txt' } } }] : ['Read it.'],
      kinds: ['system', 'user', 'tool-call', 'tool-result', 'user', 'assistant'],
    },
    {
      name: 'a plain answer',
      prompt: 'just talk',
      answer: () => [hold(), 'Talking.'],
      kinds: ['system', 'user', 'assistant', 'user', 'assistant'],
    },
  ]) {
    test(`prompts sent while a turn runs are queued and reach the model as one message, after ${c.name}`, async (t) => {
      let asks = 0;
      answers.set(c.prompt, () => c.answer(asks++ === 0));
      answers.set('first queued\nsecond queued', () => ['Got both.']);
      await sendThroughComposer(page, c.prompt);
      await stopButton().waitFor();
      await asked(c.prompt);

      await queue('first queued');
      await banner().getByRole('button', { name: 'Queued (1) · ↑ to edit' }).waitFor();
      await queue('second queued');
      await banner().getByRole('button', { name: 'Queued (2) · ↑ to edit' }).waitFor();
      assert.deepEqual(await banner().locator('.queue-text').allTextContents(), ['first queued', 'second queued']);
      assert.deepEqual(model.prompts, [c.prompt]);

      gates.at(-1).open();
      await entries('assistant').filter({ hasText: 'Got both.' }).waitFor();
      await turnEndedOn(page);
      assert.equal(await banner().count(), 0);
      const shown = await kinds();
      assert.deepEqual([...shown].sort(), [...c.kinds].sort());
      assert.deepEqual(
        await entries('user').locator('.user-text').allTextContents(),
        [c.prompt, 'first queued\nsecond queued'],
      );
      assert.deepEqual(model.prompts.slice(-1), ['first queued\nsecond queued']);
      // Handed over at a steering point of the same turn: delivered before the turn's one end.
      const all = await seen();
      const events = all.filter(([name]) => name.startsWith('queue:') || name === 'agent:done');
      assert.deepEqual(events, [
        ['queue:changed', ['first queued']],
        ['queue:changed', ['first queued', 'second queued']],
        ['queue:changed', []],
        ['queue:delivered', 'first queued\nsecond queued'],
        ['agent:done', null],
      ]);
      // The program sends "queue:delivered" from the turn itself and the turn's own events
      // through its event pump, so the delivered prompt can overtake what came before it.
      await t.test('the delivered prompt shows where the model has it', () => {
        const names = all.map(([name]) => name);
        if (c.kinds.includes('tool-result')) {
          assert.ok(names.indexOf('agent:tool-result') < names.indexOf('queue:delivered'), names.join(', '));
        }
        assert.deepEqual(shown, c.kinds);
      });
    });
  }

  test('after Stop a queued prompt stays queued until Arrow Up takes it back into the box', async () => {
    answers.set('hold on', () => [hold(), 'never shown']);
    await sendThroughComposer(page, 'hold on');
    await asked('hold on');
    await queue('keep me');
    await banner().getByText('keep me').waitFor();
    await stopButton().click();
    await turnEndedOn(page);
    assert.deepEqual(await banner().locator('.queue-text').allTextContents(), ['keep me']);
    assert.deepEqual(model.prompts, ['hold on']);
    await box().focus();
    await page.keyboard.press('ArrowUp');
    await banner().waitFor({ state: 'detached' });
    assert.equal(await box().inputValue(), 'keep me');
    assert.deepEqual(model.prompts, ['hold on']);
    await box().fill('');
  });

  test('"/help" lists the commands in the transcript without asking the model', async () => {
    await sendThroughComposer(page, '/help');
    const help = entries('system').filter({ hasText: '/help — ' });
    await help.waitFor();
    // The page's commands, and the skills, each with its description.
    const lines = (await help.locator('.content').innerText()).trim().split('\n');
    const names = lines.map((l) => /^\/(\S+) — \S/.exec(l)?.[1]);
    assert.ok(!names.includes(undefined), lines.join('\n'));
    assert.deepEqual(names.filter((n) => commands.includes(n)), commands);
    assert.ok(names.length > commands.length, 'the built-in skills are listed too');
    assert.equal(await box().inputValue(), '');
    assert.deepEqual(model.prompts, []);
  });

  test('"/" lists the commands; typing narrows the list and Tab completes the highlighted one', async () => {
    const list = page.getByRole('listbox', { name: 'Slash commands' });
    const names = () => list.locator('.completion-name').allTextContents();
    await box().click();
    await page.keyboard.type('/');
    await list.waitFor();
    const all = await names();
    assert.deepEqual(all.filter((n) => commands.includes(n.slice(1))), commands.map((n) => `/${n}`));
    assert.deepEqual(all, [...all].sort(), 'sorted by name');
    await page.keyboard.type('mo');
    await page.waitForFunction(() => document.querySelectorAll('.completions .completion').length === 2);
    assert.deepEqual(await names(), ['/model', '/models']);
    await page.keyboard.press('ArrowDown');
    const highlighted = list.getByRole('option', { selected: true });
    assert.equal(await highlighted.locator('.completion-name').textContent(), '/models');
    await page.keyboard.press('Tab');
    assert.equal(await box().inputValue(), '/models ');
    assert.equal(await box().evaluate((el) => el.selectionStart), '/models '.length);
    await list.waitFor({ state: 'detached' });
    // Escape hides the list until the text changes.
    await box().fill('');
    await page.keyboard.type('/h');
    await list.waitFor();
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    await page.keyboard.type('e');
    await list.getByText('/help').waitFor();
    await box().fill('');
    assert.deepEqual(model.prompts, []);
    assert.deepEqual(page.errors, []);
  });
});
