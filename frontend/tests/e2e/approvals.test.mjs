// What the user decides in the page, through the bridge in headless Chromium: the approval card
// of a file write with its preview (Accept, Decline, Accept always for its scope), the unsafe
// switch answering a waiting request, and a question of the agent answered and dismissed.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appBinary, bridgeScenario, eventCount, nextEvent, recordEvents, sendThroughComposer, turnEndedOn } from './harness.mjs';

const call = (id, name, args) => ({ toolCall: { id, name, args } });
const write = (id, file, content) => [call(id, 'write_file', { path: file, content })];
// Each prompt's answers in turn: the answer to its first request, to the next one (which carries
// the first one's tool result), and so on; past the last, a closing sentence.
const plans = new Map([
  ['write once', [write('w1', 'once.txt', 'one\n')]],
  ['write it again', [write('w2', 'once.txt', 'two\n')]],
  // The write tool overwrites only a file read first.
  [
    'write twice',
    [write('w3', 'twice.txt', 'first\n'), [call('r1', 'read_file', { path: 'twice.txt' })], write('w4', 'twice.txt', 'second\n')],
  ],
  ['write unsafely', [write('w5', 'unsafe.txt', 'bold\n')]],
  ['ask me', [[call('q1', 'ask_user', { question: 'Which colour should it be?' })]]],
  ['ask me again', [[call('q2', 'ask_user', { question: 'And the size?' })]]],
]);
const served = new Map();
function script(prompt) {
  const n = served.get(prompt) ?? 0;
  served.set(prompt, n + 1);
  const steps = plans.get(prompt);
  if (!steps) return ['ok'];
  return steps[n] ?? [`Finished: ${prompt}.`];
}

describe('approvals and questions in the page', { skip: !appBinary }, () => {
  let scenario;
  let page;
  let work;

  before(async () => {
    scenario = await bridgeScenario(script, { viewport: { width: 1200, height: 800 } });
    ({ page, work } = scenario);
    await page.getByText(/^Lumect v-dev ready\./).waitFor();
    await recordEvents(page);
  });

  after(async () => {
    await scenario?.close();
  });

  const card = () => page.getByRole('group', { name: 'Tool approval' });
  const file = (name) => path.join(work, name);
  const switchButton = () => page.getByRole('button', { name: 'Unsafe mode' });

  test('a file write shows the card with its preview; Accept runs it, Decline refuses the next', async () => {
    let mark = await eventCount(page);
    await sendThroughComposer(page, 'write once');
    await card().waitFor();
    assert.equal(await card().getByText('Allow tool call?').count(), 1);
    assert.equal(await card().locator('.approval-tool').textContent(), 'write_file');
    assert.equal(await card().locator('.approval-summary').textContent(), 'once.txt');
    assert.match(await card().locator('.approval-scopes').textContent(), /^Always allow for this session: write_file/);
    // The call in the transcript shows the proposed contents.
    const preview = page.locator('.chat-viewport .file-preview');
    await preview.getByText('one').first().waitFor();
    assert.equal(existsSync(file('once.txt')), false);

    await card().getByRole('button', { name: 'Accept', exact: true }).click();
    await card().waitFor({ state: 'detached' });
    const result = await nextEvent(page, mark, 'agent:tool-result', { ID: 'w1' });
    assert.equal(result.data.Error, '');
    assert.equal(readFileSync(file('once.txt'), 'utf8'), 'one\n');
    await turnEndedOn(page);

    // Approved once only: the next write of that file asks again, and is declined.
    mark = await eventCount(page);
    await sendThroughComposer(page, 'write it again');
    await card().waitFor();
    await card().getByRole('button', { name: 'Decline' }).click();
    const denied = await nextEvent(page, mark, 'agent:tool-result', { ID: 'w2' });
    assert.match(denied.data.Result, /^Tool call denied by user\./);
    assert.equal(readFileSync(file('once.txt'), 'utf8'), 'one\n');
    await turnEndedOn(page);
  });

  test('Accept always answers "always" and the next call of that scope runs without asking', async () => {
    const mark = await eventCount(page);
    await page.evaluate(() => {
      const rt = window.__lumectRuntime;
      const call = rt.call.bind(rt);
      window.__answers = [];
      rt.call = (method, args) => {
        if (method === 'RespondApproval') window.__answers.push(args);
        return call(method, args);
      };
    });
    await sendThroughComposer(page, 'write twice');
    await card().waitFor();
    await card().getByRole('button', { name: 'Accept always (scope)' }).click();
    const done = await nextEvent(page, mark, 'agent:done');
    assert.deepEqual(await page.evaluate(() => window.__answers), [['w3', 'always']]);
    const events = (await page.evaluate(() => window.__events)).slice(mark, done.index);
    assert.deepEqual(
      events.filter((e) => e.name === 'agent:approval-request').map((e) => e.data.toolCallId),
      ['w3'],
    );
    const results = events.filter((e) => e.name === 'agent:tool-result').map((e) => [e.data.ID, e.data.Error, e.data.Result]);
    assert.equal(readFileSync(file('twice.txt'), 'utf8'), 'second\n', JSON.stringify(results));
    assert.equal(await card().count(), 0);
  });

  test('the unsafe switch reads Unsafe and lets the waiting request through', async () => {
    assert.equal(await switchButton().textContent(), 'Ask for Permission');
    const mark = await eventCount(page);
    await sendThroughComposer(page, 'write unsafely');
    await card().waitFor();
    await switchButton().click();
    await page.waitForFunction(() => document.querySelector('.approval-mode-button')?.textContent === 'Unsafe');
    assert.equal(await switchButton().getAttribute('aria-pressed'), 'true');
    assert.equal(
      await switchButton().getAttribute('title'),
      'Unsafe: bypasses tool approvals. Click for Ask for Permission.',
    );
    await card().waitFor({ state: 'detached' });
    const written = await nextEvent(page, mark, 'agent:tool-result', { ID: 'w5' });
    assert.equal(written.data.Error, '');
    assert.equal(readFileSync(file('unsafe.txt'), 'utf8'), 'bold\n');
    await turnEndedOn(page);

    await switchButton().click();
    await page.waitForFunction(
      () => document.querySelector('.approval-mode-button')?.textContent === 'Ask for Permission',
    );
  });

  test('a question is answered in the dialog, and a second one is dismissed with Escape', async () => {
    const dialog = page.getByRole('dialog', { name: 'A question before continuing' });
    let mark = await eventCount(page);
    await sendThroughComposer(page, 'ask me');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.question-text').textContent(), 'Which colour should it be?');
    const reply = dialog.getByRole('button', { name: 'Reply' });
    assert.equal(await reply.isDisabled(), true);
    const answer = dialog.getByRole('textbox', { name: 'Your answer' });
    // The answer field has the focus once the dialog shows.
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Your answer');
    await answer.fill('  teal  ');
    await reply.click();
    await dialog.waitFor({ state: 'hidden' });
    const answered = await nextEvent(page, mark, 'agent:tool-result', { ID: 'q1' });
    assert.match(answered.data.Result, /teal/);
    assert.doesNotMatch(answered.data.Result, / {2}teal/);
    await turnEndedOn(page);

    mark = await eventCount(page);
    await sendThroughComposer(page, 'ask me again');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.question-text').textContent(), 'And the size?');
    await answer.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    const dismissed = await nextEvent(page, mark, 'agent:tool-result', { ID: 'q2' });
    assert.doesNotMatch(dismissed.data.Result, /teal/);
    assert.match(dismissed.data.Result, /dismiss|declin|no answer/i);
    await turnEndedOn(page);
    assert.deepEqual(page.errors, []);
  });
});
