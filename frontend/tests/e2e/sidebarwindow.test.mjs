// The sidebar's folders, the conversation tabs and the terminals in the program's real window
// under Xvfb: a folder made with the Folders "+", a conversation dragged into it, a second one
// dragged onto the main area for a tab of its own, and a terminal opened, captured for a person
// to see. The window is driven with the mouse at the places the bridge finds for the same steps
// in a page of the window's size.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import {
  appBinary,
  bridgeScenario,
  homeWithWork,
  outDir,
  realWindow,
  settledCapture,
  sidebarOnScreen,
  startModelServer,
  startXvfb,
  until,
} from './harness.mjs';
import { homeOfWork, sessionId, writeSessions } from './sessions.mjs';

const SESSIONS = 6;
// The program's window shows a page of its default size.
const PAGE = { width: 1200, height: 800 };

// The centre of what locator finds, in page pixels.
const centre = async (locator) => {
  const box = await locator.boundingBox();
  assert.ok(box, 'a shown element');
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
};

// The same steps through the bridge, with the places they press at and the tabs' titles: a folder
// made, a row dragged into it and chosen, another onto the main area, a terminal opened.
async function measure() {
  const s = await bridgeScenario(() => ['fine'], {
    viewport: PAGE,
    prepare: (work) => writeSessions(homeOfWork(work), SESSIONS),
  });
  try {
    const { page } = s;
    const row = (n) => page.locator(`.history-list .session-row[data-session-id="${sessionId(n)}"]`);
    const heading = page.locator('.folder-heading', { has: page.locator('.folder-name', { hasText: /^Sample Folder$/ }) });
    const tabs = page.getByRole('tablist', { name: 'Conversation tabs' }).getByRole('tab');
    await until(async () => ((await page.locator('.history-list .session-row').count()) === SESSIONS ? true : undefined), 'the history rows');
    const at = { sidebar: await page.locator('aside.sidebar').boundingBox() };

    at.createFolder = await centre(page.getByRole('button', { name: 'Create folder' }));
    await page.getByRole('button', { name: 'Create folder' }).click();
    await page.getByRole('textbox', { name: 'Folder name' }).press('Enter');
    await heading.waitFor();

    at.filed = await centre(row(2));
    at.folder = await centre(heading);
    await row(2).dragTo(heading);
    const inFolder = page.locator('.folder-group', { has: heading }).first().locator(`.session-row[data-session-id="${sessionId(2)}"]`);
    await inFolder.waitFor();
    // Its title read in the rename field: the double-click's first press chooses the conversation.
    at.inFolder = await centre(inFolder.locator('.session-title'));
    await inFolder.locator('.session-title').dblclick();
    // The row stays in History too: both rows open a field, the focused one ends them.
    await inFolder.getByRole('textbox', { name: 'Conversation title' }).waitFor();
    await page.keyboard.press('Escape');
    await until(async () => ((await inFolder.getAttribute('aria-current')) === 'true' ? true : undefined), 'the chosen conversation');

    at.tabbed = await centre(row(3));
    at.main = await centre(page.locator('.chat-block'));
    await row(3).dragTo(page.locator('.chat-block'));
    await until(async () => ((await tabs.count()) === 2 ? true : undefined), 'a second tab');

    at.createTerminal = await centre(page.getByRole('button', { name: 'Create terminal' }));
    await page.getByRole('button', { name: 'Create terminal' }).click();
    const entry = page.locator('.terminal-sidebar .terminal-entry').first();
    await entry.waitFor();
    // The places the rename fields open at, to read the names back.
    at.tabs = [await centre(tabs.nth(0)), await centre(tabs.nth(1))];
    at.folderAtEnd = await centre(heading);
    at.terminal = await centre(entry);
    at.titles = await page.locator('.conversation-tab-title').allTextContents();
    at.terminalName = (await entry.locator('.terminal-entry-name').textContent()).trim();
    assert.deepEqual(page.errors, []);
    return at;
  } finally {
    await s.close();
  }
}

test('folders, tabs and a terminal in the real window', { skip: !appBinary }, async () => {
  const at = await measure();
  assert.deepEqual(at.titles, ['Conversation 2', 'Conversation 3']);
  assert.equal(at.terminalName, 'Terminal 1');

  const xvfb = await startXvfb();
  const model = await startModelServer(() => ['fine']);
  const { home, work } = homeWithWork(model);
  let window;
  try {
    writeSessions(home, SESSIONS);
    window = await realWindow(xvfb, home, { cwd: work });
    const { x11, running } = window;
    const shot = path.join(outDir, 'sidebar-window.png');
    // Page pixels on the screen: the sidebar's corner there and in the page.
    const corner = await sidebarOnScreen(window, shot);
    const screen = ({ x, y }) => [String(x + corner.left - Math.round(at.sidebar.x)), String(y + corner.top - Math.round(at.sidebar.y))];
    const key = (...keys) => x11('xdotool', ['key', '--clearmodifiers', ...keys]);
    // Without --sync: xdotool would wait for ever on a move to where the pointer already is. The
    // server takes the moves and presses in order.
    const click = (p, ...more) => x11('xdotool', ['mousemove', ...screen(p), 'click', ...more, '1']);
    // A drag as the hand makes it: pressed, moved past the start's threshold and held there while
    // the page starts its drag, moved in steps to the target and held over it a while, let go
    // there. A busy page takes its time over each of these.
    const drag = (from, to) => {
      x11('xdotool', ['mousemove', ...screen(from), 'mousedown', '1', 'sleep', '0.2']);
      x11('xdotool', ['mousemove', ...screen({ x: from.x + 8, y: from.y + 4 }), 'sleep', '0.5']);
      for (let i = 1; i <= 12; i++) {
        const p = { x: Math.round(from.x + ((to.x - from.x) * i) / 12), y: Math.round(from.y + ((to.y - from.y) * i) / 12) };
        x11('xdotool', ['mousemove', ...screen(p), 'sleep', '0.05']);
      }
      for (const dx of [2, -2, 2, -2, 0]) x11('xdotool', ['mousemove', ...screen({ x: to.x + dx, y: to.y }), 'sleep', '0.2']);
      x11('xdotool', ['mouseup', '1']);
    };
    // What a name field holds once it opened: selected there and copied.
    const copied = () => {
      key('ctrl+a', 'ctrl+c');
      return x11('xclip', ['-o', '-selection', 'clipboard']);
    };
    // The name an element shows, read in its rename field (a double-click opens it with the name)
    // and left as it was with Escape.
    const nameAt = (p, wanted, what, ms = 60000) =>
      until(
        () => {
          running();
          click(p, '--repeat', '2');
          const text = copied();
          key('Escape');
          return text === wanted ? text : undefined;
        },
        `${what} reading ${wanted}`,
        ms,
      );
    // A drag until its result reads as wanted. A page busy with other work may miss the start
    // of a drag: one whose result does not show within a generous time is made again.
    const dragUntil = async (from, to, check) => {
      for (let attempt = 1; ; attempt++) {
        drag(from, to);
        try {
          return await check(20000);
        } catch (err) {
          if (err.fatal || attempt === 3) throw err;
        }
      }
    };

    click(at.createFolder);
    await until(() => {
      running();
      return copied() === 'Sample Folder' ? true : undefined;
    }, 'the proposed folder name in the dialog');
    key('Return');
    await nameAt(at.folder, 'Sample Folder', 'the new folder');
    await dragUntil(at.filed, at.folder, (ms) => nameAt(at.inFolder, 'Conversation 2', 'the row in the folder', ms));
    await dragUntil(at.tabbed, at.main, (ms) => nameAt(at.tabs[1], 'Conversation 3', 'the second tab', ms));
    click(at.createTerminal);
    await nameAt(at.terminal, 'Terminal 1', 'the new terminal');
    // The names as the finished screen shows them.
    assert.equal(await nameAt(at.folderAtEnd, 'Sample Folder', 'the folder'), 'Sample Folder');
    assert.equal(await nameAt(at.tabs[0], 'Conversation 2', 'the first tab'), 'Conversation 2');
    assert.equal(await nameAt(at.tabs[1], 'Conversation 3', 'the second tab'), 'Conversation 3');
    // The capture without a rename field or the pointer in the way.
    x11('xdotool', ['mousemove', '--window', window.win, '1', '1']);
    key('Escape');
    await settledCapture(window, shot, `a settled screen for ${shot}`);
    console.log(`folders, tabs and a terminal captured in ${shot}`);
    assert.deepEqual(await window.program.stop(), { code: 0, signal: null }, window.program.stderr());
  } finally {
    await window?.program.stop();
    xvfb.stop();
    home.remove();
    await model.close();
  }
});
