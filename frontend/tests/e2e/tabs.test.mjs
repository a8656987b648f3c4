// Conversation tabs through the bridge: rows of the sidebar dragged onto the main area open in
// tabs of their own up to ten, the eleventh is refused with the limit text, a tab selects its
// conversation, and closing the active tab activates its neighbour.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { appBinary, bridgeScenario, until } from './harness.mjs';
import { homeOfWork, writeSessions } from './sessions.mjs';

const rows = (page) => page.locator('.history-list .session-row');

describe('conversation tabs', { skip: !appBinary }, () => {
  let s;
  before(async () => {
    s = await bridgeScenario(() => ['fine'], {
      viewport: { width: 1280, height: 900 },
      prepare: (work) => writeSessions(homeOfWork(work), 40),
    });
  });
  after(async () => s?.close());

  test('dropped conversations open tabs up to ten', async () => {
    const { page } = s;
    await until(async () => ((await rows(page).count()) === 40 ? true : undefined), 'the history rows');
    // Dragging rows onto the main area opens them in tabs of their own, up to ten.
    const tabs = page.getByRole('tablist', { name: 'Conversation tabs' }).getByRole('tab');
    const main = page.locator('.chat-block');
    await rows(page).nth(4).dragTo(main);
    await until(async () => ((await tabs.count()) === 2 ? true : undefined), 'a second tab');
    for (let i = 5; (await tabs.count()) < 10; i++) {
      const before = await tabs.count();
      await rows(page).nth(i).dragTo(main);
      await until(async () => ((await tabs.count()) === before + 1 ? true : undefined), `tab ${before + 1}`);
    }
    await rows(page).nth(30).dragTo(main);
    await page.getByRole('alert').filter({ hasText: 'Up to 10 tabs can be open. Close a tab first.' }).waitFor();
    assert.equal(await tabs.count(), 10);
    // Choosing another tab selects its conversation.
    await tabs.nth(2).click();
    await until(async () => ((await tabs.nth(2).getAttribute('aria-selected')) === 'true' ? true : undefined), 'the chosen tab');
    // Closing the active tab activates the one after it.
    const third = await tabs.nth(3).getAttribute('data-tab-key');
    // A close is ignored while the selection call above still runs: press again until it took.
    await until(
      async () => {
        if ((await tabs.count()) === 10) await tabs.nth(2).getByRole('button', { name: /^Close tab / }).click();
        return (await tabs.count()) === 9 ? true : undefined;
      },
      'nine tabs',
      60000,
      1000,
    );
    await until(
      async () => ((await page.locator(`.conversation-tab[data-tab-key="${third}"]`).getAttribute('aria-selected')) === 'true' ? true : undefined),
      'its right neighbour active',
    );
    assert.deepEqual(page.errors, []);
  });
});
