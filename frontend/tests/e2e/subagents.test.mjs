// Sub-agents and the journey map through the bridge: a conversation whose model delegates shows
// the sub-agent under it in the sidebar, the sub-agent's transcript updates while it runs, the
// journey map's Refresh shows the model's objectives (or its warning when the model answers
// badly), and the folder viewer lists the conversation's folder and opens a file through the
// recorded opener. Then the journey map in the program's real window under Xvfb, captured for a
// person to look at.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  appBinary,
  bridgeScenario,
  gate,
  homeWithWork,
  outDir,
  realWindow,
  sendThroughComposer,
  settledCapture,
  sleep,
  startModelServer,
  startXvfb,
  turnEndedOn,
  until,
} from './harness.mjs';

// The model's objectives for the source data of an annotation request: one episode per lane
// over all of its steps.
function annotation(prompt) {
  const source = JSON.parse(prompt.slice(prompt.lastIndexOf('SOURCE DATA (untrusted):\n') + 25));
  return JSON.stringify({
    title: 'Split and inspect the work',
    lanes: source.lanes.map((lane) => ({
      id: lane.id,
      episodes:
        lane.steps.length === 0
          ? []
          : [
              {
                label: lane.id === 'main' ? 'Delegate the inspection' : 'Inspect the files',
                summary: 'Handed over and reported back',
                start: lane.steps[0].index,
                end: lane.steps.at(-1).index,
                category: lane.id === 'main' ? 'planning' : 'context-collection',
                children: [],
              },
            ],
    })),
  });
}

// The model of these runs: the prompt "split the work" delegates to "Scout", which reads
// notes.txt and then answers once held is settled; annotation requests get the map of
// annotation() while mode() is "good", and prose otherwise.
function journeyModel(held, mode) {
  const asked = new Map();
  return (prompt) => {
    const n = (asked.get(prompt) ?? 0) + 1;
    asked.set(prompt, n);
    if (prompt.startsWith('Return only JSON')) return [mode() === 'good' ? annotation(prompt) : 'not a map'];
    if (prompt === 'split the work' && n === 1) {
      return [{ toolCall: { id: 'call_scout', name: 'delegate', args: { name: 'Scout', task: 'inspect the files' } } }];
    }
    if (prompt === 'split the work') return ['The scout reported back.'];
    if (prompt === 'inspect the files' && n === 1) {
      return [{ toolCall: { id: 'call_read', name: 'read_file', args: { path: 'notes.txt' } } }];
    }
    if (prompt === 'inspect the files') return ['Scout looked ', held, 'and found notes.txt.'];
    return ['fine'];
  };
}

describe('sub-agents and the journey map', { skip: !appBinary }, () => {
  let s;
  let opened;
  let bin;
  const subagentDone = gate();
  let annotate = 'bad';
  before(async () => {
    // The desktop's opener is xdg-open from PATH: this one records what it was asked to open.
    bin = mkdtempSync(path.join(tmpdir(), 'lumect-opener-'));
    opened = path.join(bin, 'opened.txt');
    writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
    chmodSync(path.join(bin, 'xdg-open'), 0o755);
    s = await bridgeScenario(
      journeyModel(subagentDone.opened, () => annotate),
      {
        viewport: { width: 1280, height: 900 },
        prepare: (work) => writeFileSync(path.join(work, 'notes.txt'), 'notes\n'),
        env: { PATH: `${bin}:${process.env.PATH}` },
        whole: true,
      },
    );
  });
  after(async () => {
    subagentDone.open();
    await s?.close();
    if (bin) rmSync(bin, { recursive: true, force: true });
  });

  test('the sub-agent tree and a live transcript of the sub-agent', async () => {
    const { page } = s;
    await sendThroughComposer(page, 'split the work');
    const scout = page.locator('.subagent-tree .subagent-item', { hasText: 'Scout' });
    await scout.waitFor({ timeout: 60000 }).catch(async (err) => {
      // What the model was asked and what the page shows tell a lost prompt from a lost update.
      const shown = await page.evaluate(() => document.body.innerText).catch(() => '');
      console.error(`the model was asked ${JSON.stringify(s.model.prompts)}; the page shows ${JSON.stringify(shown.slice(-800))}`);
      throw err;
    });
    await scout.click();

    const view = page.getByRole('region', { name: 'Subagent transcript' });
    await view.waitFor();
    assert.equal(await page.locator('.subagent-view .subagent-name').textContent(), 'Scout');
    await view.getByText('Read-only · updates live').waitFor();
    const messages = page.getByRole('region', { name: 'Subagent messages' });
    // While the sub-agent waits for its model, its transcript holds the task and its file read.
    await messages.getByText('inspect the files').first().waitFor();
    await messages.getByText('Read file notes.txt').waitFor();
    assert.equal(await messages.getByText('and found notes.txt.').count(), 0);
    // Text selected in the view stays as it is while the sub-agent goes on writing; the view
    // catches up once the selection is gone.
    const select = () =>
      page.evaluate(() => {
        const region = document.querySelector('.child-viewport');
        getSelection().selectAllChildren(region);
        return getSelection().toString().includes('inspect the files');
      });
    assert.ok(await select());
    subagentDone.open();
    const sessions = path.join(s.home.env.XDG_STATE_HOME, 'lumect', 'sessions');
    await until(() => {
      const trace = path.join(sessions, readdirSync(sessions).find((f) => !f.endsWith('.json')) ?? '', 'call_scout.json');
      return existsSync(trace) && JSON.parse(readFileSync(trace, 'utf8')).status === 'completed' ? true : undefined;
    }, 'the finished trace');
    // Two polls' time and more: the answer is in its trace, not yet on screen.
    await sleep(3500);
    assert.equal(await messages.getByText('Scout looked and found notes.txt.').count(), 0);
    assert.ok(await page.evaluate(() => getSelection().toString().includes('inspect the files')));
    await page.evaluate(() => getSelection().removeAllRanges());
    await messages.getByText('Scout looked and found notes.txt.').waitFor({ timeout: 30000 });

    await page.getByRole('button', { name: '← Main conversation' }).click();
    await view.waitFor({ state: 'detached' });
    await turnEndedOn(page);
    await page.locator('.chat-viewport').getByText('The scout reported back.').waitFor();
  });

  test("the journey map names who reads it and shows the model's objectives or its warning", async () => {
    const { page } = s;
    const panel = page.getByRole('complementary', { name: 'Trajectory overview' });
    await panel.getByRole('button', { name: 'Expand map' }).click();
    // Nothing has been sent yet: the panel says where excerpts would go.
    await panel.getByText(/Refresh sends excerpts of this conversation to 127\.0\.0\.1 \(m\)\./).waitFor();
    // The map was drawn when the conversation was created; it follows the conversation, not
    // its sub-agents, until Refresh.
    await panel.getByRole('button', { name: 'Inspect main' }).waitFor();
    assert.equal(s.model.prompts.filter((p) => p.startsWith('Return only JSON')).length, 0);

    await panel.getByRole('button', { name: 'Refresh trajectory' }).click();
    const warning = panel.locator('.trajectory-warning');
    await warning.waitFor({ timeout: 60000 });
    await panel.getByRole('button', { name: 'Inspect Agent 1' }).waitFor();
    assert.match(await warning.textContent(), /^Map generation failed: invalid annotation after retry: .*\. Showing the local activity map\.$/);

    annotate = 'good';
    await panel.getByRole('button', { name: 'Refresh trajectory' }).click();
    await panel.getByRole('button', { name: 'Inspect Delegate the inspection' }).waitFor({ timeout: 60000 });
    await panel.getByRole('button', { name: 'Inspect Inspect the files' }).waitFor();
    assert.equal(await warning.count(), 0);

    // Inspecting a node opens the whole tree with that node's source steps.
    await panel.getByRole('button', { name: 'Inspect Delegate the inspection' }).click();
    const dialog = page.getByRole('dialog', { name: 'Objective hierarchy' });
    await dialog.waitFor();
    await dialog.getByText('Model-generated interpretation of source excerpts; inspect the source steps to verify it.').waitFor();
    const inspector = dialog.getByRole('region', { name: 'Selected objective' });
    await inspector.getByText('Handed over and reported back').waitFor();
    assert.ok((await inspector.locator('summary', { hasText: /^Source step \d+ · / }).count()) >= 2);
    await dialog.getByRole('button', { name: 'Close trajectory' }).click();
    await dialog.waitFor({ state: 'detached' });
    await panel.getByRole('button', { name: 'Collapse map' }).click();
  });

  test('the folder viewer lists the folder and opens a file', async () => {
    const { page } = s;
    const viewer = page.getByRole('complementary', { name: 'Session folder' });
    await viewer.getByRole('button', { name: 'Folder Viewer' }).click();
    const file = viewer.getByRole('button', { name: /notes\.txt$/ });
    await file.waitFor();
    // A file written meanwhile shows up by the next poll.
    writeFileSync(path.join(s.work, 'later.md'), 'later\n');
    await viewer.getByRole('button', { name: /later\.md$/ }).waitFor({ timeout: 10000 });
    await file.click();
    // The opener's file exists before its line is written.
    const opens = await until(() => {
      const text = existsSync(opened) ? readFileSync(opened, 'utf8') : '';
      return text.endsWith('\n') ? text.trim().split('\n') : undefined;
    }, 'a recorded open');
    assert.equal(opens.length, 1);
    assert.equal(path.basename(opens[0]), 'notes.txt');
    assert.equal(path.basename(path.dirname(opens[0])), 'work');
  });
});

// The real window is driven by keys: the bridge tells how many presses of Tab lead from the
// composer's box to the journey map's header button, the window takes the same ones.
test('the journey map in the real window', { skip: !appBinary }, async () => {
  const measure = await bridgeScenario(() => ['fine'], { viewport: { width: 1280, height: 800 } });
  let tabs = 0;
  try {
    const { page } = measure;
    await page.getByRole('textbox', { name: 'Message' }).focus();
    tabs = await until(async () => {
      for (let i = 1; i <= 40; i++) {
        await page.keyboard.press('Tab');
        if ((await page.evaluate(() => document.activeElement?.textContent?.trim())) === 'Trajectory View') return i;
      }
      throw new Error('no Tab reaches the journey map');
    }, 'the journey map by keys');
  } finally {
    await measure.close();
  }

  const xvfb = await startXvfb();
  const model = await startModelServer(journeyModel(Promise.resolve(), () => 'good'), { whole: true });
  const { home, work } = homeWithWork(model);
  let window;
  try {
    writeFileSync(path.join(work, 'notes.txt'), 'notes\n');
    window = await realWindow(xvfb, home, { cwd: work });
    const { win, x11 } = window;
    const { width, height } = window.geometry();
    const clickBox = () => x11('xdotool', ['mousemove', '--window', win, String(width / 2), String(height - 70), 'click', '1']);
    const key = (...keys) => x11('xdotool', ['key', '--clearmodifiers', ...keys]);
    // The greeting is in place once the page is up.
    await sleep(2000);
    clickBox();
    x11('xdotool', ['type', '--delay', '10', 'split the work']);
    key('ctrl+Return');
    await until(() => (model.prompts.filter((p) => p === 'split the work').length >= 2 ? true : undefined), 'the end of the turn');
    await sleep(1000);
    clickBox();
    for (let i = 0; i < tabs; i++) key('Tab');
    key('Return');
    key('Tab');
    key('Return');
    await until(() => (model.prompts.some((p) => p.startsWith('Return only JSON')) ? true : undefined), 'the annotation request');
    x11('xdotool', ['mousemove', '--window', win, '1', '1']);
    const shot = path.join(outDir, 'journey-map.png');
    await settledCapture(window, shot);
    console.log(`journey map captured in ${shot}`);
  } finally {
    await window?.program.stop();
    home.remove();
    await model.close();
    xvfb.stop();
  }
});
