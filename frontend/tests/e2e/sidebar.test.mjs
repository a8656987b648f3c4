// The sidebar over 300 stored conversations through the bridge: the history list and its search,
// renaming with F2 into the session file, folders nested by dragging that survive a reload, the
// width that survives a reload, and the question before a running conversation is deleted.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appBinary, bridgeScenario, gate, sendThroughComposer, until } from './harness.mjs';
import { reloadPage, sessionId, sessionsDir, storedSession, writeSessions } from './sessions.mjs';

const COUNT = 300;
// Title-start match, then a folder-path match five characters in.
const special = {
  40: { title: 'Notes', directory: '/srv/deploy/app' },
  120: { title: 'Deploy pipeline' },
};

const rows = (page) => page.locator('.history-list .session-row');
const rowTitles = (page) => page.locator('.history-list .session-row .session-title').allTextContents();

describe('sidebar', { skip: !appBinary }, () => {
  let s;
  before(async () => {
    s = await bridgeScenario(() => ['fine'], {
      viewport: { width: 1280, height: 900 },
    });
  });
  after(async () => s?.close());

  test('history, search, renaming, folders and width over 300 stored conversations', async () => {
    // Written once the program runs; a reload of the page picks them up.
    writeSessions(s.home, COUNT, special);
    const { page } = s;
    await reloadPage(page);
    // The list shows the newest first and draws the rest as it is scrolled.
    await until(async () => ((await rows(page).count()) > 0 ? true : undefined), 'history rows');
    assert.equal((await rowTitles(page))[0], 'Conversation 1');
    // A screenful comes first; the rest of the first page follows without any scrolling.
    await until(async () => ((await rows(page).count()) === 150 ? true : undefined), 'rows of the first page');
    await until(
      async () => {
        await page.locator('.sidebar-scroll-content').evaluate((el) => (el.scrollTop = el.scrollHeight));
        return (await rows(page).count()) === COUNT ? true : undefined;
      },
      `all ${COUNT} rows`,
    );

    // Search: a title that starts with the query ranks above a folder path holding it.
    await page.getByRole('button', { name: 'Search history' }).click();
    const search = page.getByRole('searchbox', { name: 'Search conversations' });
    await search.fill('deploy');
    await until(async () => ((await rows(page).count()) === 2 ? true : undefined), 'two matches');
    assert.deepEqual(await rowTitles(page), ['Deploy pipeline', 'Notes']);
    await search.fill('zzqq');
    await page.getByText('No matches').waitFor();
    await search.press('Escape');
    assert.equal(await search.count(), 0);

    // F2 renames; the session file takes the title.
    const target = sessionId(3);
    const row = page.locator(`.history-list .session-row[data-session-id="${target}"]`);
    await row.focus();
    await page.keyboard.press('F2');
    const input = page.getByRole('textbox', { name: 'Conversation title' });
    await input.fill('Renamed by F2');
    await input.press('Enter');
    await until(() => (storedSession(s.home, target).title === 'Renamed by F2' ? true : undefined), 'the new title on disk');
    assert.equal(await row.locator('.session-title').textContent(), 'Renamed by F2');

    // Two folders with the proposed names; the second dragged into the middle of the first.
    const createFolder = page.getByRole('button', { name: 'Create folder' });
    await createFolder.click();
    await page.getByRole('textbox', { name: 'Folder name' }).press('Enter');
    await createFolder.click();
    await page.getByRole('textbox', { name: 'Folder name' }).press('Enter');
    const heading = (name) => page.locator('.folder-heading', { has: page.locator('.folder-name', { hasText: new RegExp(`^${name}$`) }) });
    await heading('Sample Folder 2').waitFor();
    await heading('Sample Folder 2').dragTo(heading('Sample Folder'));
    const stored = () =>
      page.evaluate(() => JSON.parse(localStorage.getItem('lumect-folders-v1:local:code') ?? 'null'));
    const nested = (doc) => {
      const parent = doc?.folders.find((f) => f.name === 'Sample Folder');
      const child = doc?.folders.find((f) => f.name === 'Sample Folder 2');
      return parent && child && child.parentId === parent.id ? true : undefined;
    };
    await until(async () => nested(await stored()), 'the nested folder stored');
    // A conversation dragged from History onto the folder joins it.
    await rows(page).nth(1).dragTo(heading('Sample Folder'));
    await until(async () => ((await stored()).assignments[sessionId(2)]?.length === 1 ? true : undefined), 'the assignment');

    // The width: the edge's End key takes the widest share.
    const edge = page.getByRole('separator', { name: 'Sidebar width' });
    await edge.focus();
    await page.keyboard.press('End');
    assert.equal(await edge.getAttribute('aria-valuetext'), '33.3% at default zoom');

    await reloadPage(page);
    // Folders come back folded; unfolding the parent shows the child one level in.
    await heading('Sample Folder').waitFor();
    assert.equal(await heading('Sample Folder 2').count(), 0);
    await heading('Sample Folder').click();
    await heading('Sample Folder 2').waitFor();
    const indent = await page
      .locator('.folder-group', { has: heading('Sample Folder 2') })
      .last()
      .evaluate((el) => parseFloat(getComputedStyle(el).paddingLeft));
    assert.ok(indent >= 12, `the nested folder is indented by ${indent}px`);
    const inFolder = page.locator('.folder-group', { has: heading('Sample Folder') }).first().locator('.session-row');
    await until(async () => ((await inFolder.count()) === 1 ? true : undefined), 'the conversation in its folder');
    assert.equal(await inFolder.getAttribute('data-session-id'), sessionId(2));
    assert.equal(await edge.getAttribute('aria-valuenow'), '33.3');
    const width = await page.locator('aside.sidebar').evaluate((el) => el.getBoundingClientRect().width);
    assert.ok(Math.abs(width - 1280 / 3) < 2, `the sidebar is ${width}px wide`);

    assert.deepEqual(page.errors, []);
  });
});

describe('deleting a running conversation', { skip: !appBinary }, () => {
  let s;
  const held = gate();
  before(async () => {
    s = await bridgeScenario(() => ['working', held.opened]);
  });
  after(async () => {
    held.open();
    await s?.close();
  });

  test('asks first, then stops and deletes it', async () => {
    const { page } = s;
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    await sendThroughComposer(page, 'a long task');
    const row = page.locator('.history-list .session-row').first();
    await row.waitFor();
    const id = await row.getAttribute('data-session-id');
    await until(async () => ((await row.locator('.session-dot[title="Running"]').count()) === 1 ? true : undefined), 'the running mark');

    await row.hover();
    await row.getByRole('button', { name: /^More options for / }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Delete active conversation' });
    await dialog.getByText('Are you sure you want to delete an active conversation?').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator(`.session-row[data-session-id="${id}"]`).count(), 1);

    await row.hover();
    await row.getByRole('button', { name: /^More options for / }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await dialog.getByRole('button', { name: 'Stop and delete' }).click();
    await until(
      async () => ((await page.locator(`.session-row[data-session-id="${id}"]`).count()) === 0 ? true : undefined),
      'the row gone',
    );
    await until(() => (existsSync(path.join(sessionsDir(s.home), `${id}.json`)) ? undefined : true), 'the file gone');
    assert.deepEqual(page.errors, []);
  });
});
