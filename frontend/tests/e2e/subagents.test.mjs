// Sub-agents and the journey map through the bridge: a conversation whose model delegates shows
// the sub-agent under it in the sidebar, the sub-agent's transcript updates while it runs, the
// journey map's Refresh shows the model's objectives (or its warning when the model answers
// badly), and the folder viewer lists the conversation's folder and opens a file through the
// recorded opener.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appBinary, bridgeScenario, gate, sendThroughComposer, turnEndedOn, until } from './harness.mjs';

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

describe('sub-agents and the journey map', { skip: !appBinary }, () => {
  let s;
  let opened;
  let bin;
  const subagentDone = gate();
  let annotate = 'bad';
  const asked = new Map();
  before(async () => {
    // The desktop's opener is xdg-open from PATH: this one records what it was asked to open.
    bin = mkdtempSync(path.join(tmpdir(), 'lumect-opener-'));
    opened = path.join(bin, 'opened.txt');
    writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
    chmodSync(path.join(bin, 'xdg-open'), 0o755);
    s = await bridgeScenario(
      (prompt) => {
        const n = (asked.get(prompt) ?? 0) + 1;
        asked.set(prompt, n);
        if (prompt.startsWith('Return only JSON')) return [annotate === 'good' ? annotation(prompt) : 'not a map'];
        if (prompt === 'split the work' && n === 1) {
          return [{ toolCall: { id: 'call_scout', name: 'delegate', args: { name: 'Scout', task: 'inspect the files' } } }];
        }
        if (prompt === 'split the work') return ['The scout reported back.'];
        if (prompt === 'inspect the files' && n === 1) {
          return [{ toolCall: { id: 'call_read', name: 'read_file', args: { path: 'notes.txt' } } }];
        }
        if (prompt === 'inspect the files') return ['Scout looked ', subagentDone.opened, 'and found notes.txt.'];
        return ['fine'];
      },
      {
        viewport: { width: 1280, height: 900 },
        prepare: (work) => writeFileSync(path.join(work, 'notes.txt'), 'notes\n'),
        env: { PATH: `${bin}:${process.env.PATH}` },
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
    await scout.waitFor({ timeout: 60000 });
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
    // The sub-agent's answer appears while the view stays open.
    subagentDone.open();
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
    assert.equal([...asked.keys()].filter((p) => p.startsWith('Return only JSON')).length, 0);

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
    const opens = await until(
      () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : undefined),
      'a recorded open',
    );
    assert.equal(opens.length, 1);
    assert.equal(path.basename(opens[0]), 'notes.txt');
    assert.equal(path.basename(path.dirname(opens[0])), 'work');
  });
});
