// The integrated terminals through the bridge: the sidebar's "+" opens a shell in the
// conversation's folder, typed input comes back in the widget, Ctrl+Shift+D splits the panel into
// two panes while Ctrl+D and Ctrl+W stay the shell's, a full-screen program draws and leaves, and
// a shell that exits leaves the panel and the sidebar. In the real window under Xvfb, the panel
// docked at the bottom shows the colours of `ls --color`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  appBinary,
  boundCall,
  configureModel,
  launchBrowser,
  outDir,
  startModelServer,
  sleep,
  realWindow,
  startProgram,
  SIDEBAR_GREY,
  sidebarOnScreen,
  startXvfb,
  tempHome,
  until,
  useWorkFolder,
} from './harness.mjs';

// The program's model, on this machine: nothing of the program reaches further.
let model;
let browser;
before(async () => {
  model = await startModelServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await model?.close();
});

async function open(home, cwd) {
  configureModel(home, model);
  const program = startProgram(appBinary, ['--web-bridge'], home.env, { cwd });
  const url = await program.line(/^http:/);
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(url);
  await page.getByRole('button', { name: 'Create terminal', exact: true }).waitFor();
  return { program, page };
}

// The lines the widget of the active terminal shows, trailing blanks dropped.
function activeLines() {
  const id = document.querySelector('.terminal-tabs .terminal-entry.active')?.getAttribute('data-terminal-id');
  const rows = id && document.querySelector(`[data-terminal-surface-id="${id}"] .xterm-rows`);
  return rows ? [...rows.children].map((r) => r.textContent.replace(/\s+$/, '')) : null;
}
const screenLines = (page) => page.evaluate(`(${activeLines})() ?? []`);

async function screenShows(page, pred, what) {
  let last = [];
  try {
    await page.waitForFunction(`(() => { const lines = (${activeLines})(); return lines !== null && (${pred})(lines); })()`, null, {
      timeout: 30000,
      polling: 100,
    });
  } catch (err) {
    last = await screenLines(page);
    throw new Error(`the terminal never showed ${what}; it shows:\n${last.join('\n')}\n${err.message}`);
  }
  return screenLines(page);
}

// The page loaded anew. The bridge takes one page at a time and refuses a new one until it has
// seen the old one go, so the new page is loaded again until its calls are answered.
async function reload(page) {
  const url = page.url();
  await page.close();
  for (let attempt = 0; ; attempt++) {
    const next = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    next.errors = [];
    next.on('pageerror', (e) => next.errors.push(e.message));
    await next.goto(url);
    const answer = await next.evaluate(() => window.__lumectRuntime.call('ListTerminals', []).then(() => 'ok', String));
    if (answer === 'ok') return next;
    await next.close();
    if (attempt === 20) throw new Error(`the page was not answered after a reload: ${answer}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Types into the focused terminal as a person would.
async function typeLine(page, text) {
  await page.keyboard.type(text, { delay: 5 });
  await page.keyboard.press('Enter');
}

describe('terminals in the page', { skip: !appBinary }, () => {
  test('a terminal opens, echoes, splits, runs a full-screen program and goes when its shell exits', async () => {
    const home = tempHome();
    const work = path.join(home.root, 'work');
    mkdirSync(work);
    writeFileSync(path.join(work, 'numbers.txt'), Array.from({ length: 300 }, (_, i) => `number ${i + 1}`).join('\n'));
    useWorkFolder(home, work);
    const { program, page } = await open(home, work);
    const call = boundCall(page);
    try {
      await page.getByRole('button', { name: 'Create terminal', exact: true }).click();
      const sidebarRows = page.locator('.terminal-sidebar .terminal-entry');
      const tabs = page.locator('.terminal-tabs .terminal-entry');
      await sidebarRows.first().waitFor();
      assert.equal(await tabs.count(), 1);
      const [first] = await call('ListTerminals');
      assert.equal(first.name, 'Terminal 1');
      assert.equal(realpathSync(first.directory), realpathSync(work));
      assert.equal(await page.locator('.terminal-dock-footer').innerText(), first.directory);
      await page.locator('.terminal-surface.active .xterm-rows').waitFor();
      await page.waitForFunction(() => document.activeElement?.closest('.terminal-surface') !== null);

      // A quiet prompt of our own, so the screen holds only what the test put there.
      await typeLine(page, "PS1='$ '; PROMPT_COMMAND=; clear");
      await screenShows(page, (l) => l[0] === '$', 'a clear screen');
      await typeLine(page, 'echo hello');
      const echoed = await screenShows(page, (l) => l.includes('hello'), 'the echo');
      assert.deepEqual(echoed.slice(0, 3), ['$ echo hello', 'hello', '$'], echoed.join('\n'));

      // Ctrl+D on an empty line would end the shell, and Ctrl+W would close nothing: the panel's
      // shortcuts are Ctrl+Shift ones. Ctrl+W on a typed word erases it.
      await page.keyboard.type('echo nothing');
      await page.keyboard.press('Control+w');
      await typeLine(page, 'still');
      await screenShows(page, (l) => l.includes('still') && l.includes('$ echo still'), 'the word erased by Ctrl+W');
      assert.equal((await call('ListTerminals')).length, 1);

      // Ctrl+Shift+D splits: two panes side by side, the new one on the right and focused.
      await page.keyboard.press('Control+Shift+D');
      await page.waitForFunction(() => document.querySelectorAll('.terminal-pane.visible').length === 2);
      assert.equal(await page.locator('.terminal-pane-grip.vertical').count(), 1);
      const listed = await call('ListTerminals');
      assert.deepEqual(
        listed.map((t) => t.name),
        ['Terminal 1', 'Terminal 2'],
      );
      assert.equal(realpathSync(listed[1].directory), realpathSync(work));
      const boxes = await page.locator('.terminal-pane.visible').evaluateAll((els) =>
        els.map((el) => el.getBoundingClientRect().toJSON()),
      );
      assert.ok(boxes[1].left >= boxes[0].right - 1, JSON.stringify(boxes));
      await page.waitForFunction(
        (id) => document.activeElement?.closest(`[data-terminal-surface-id="${id}"]`) !== null,
        listed[1].id,
      );
      await page.screenshot({ path: path.join(outDir, 'terminal-split.png') });

      // A full-screen program draws the whole pane and gives the screen back when it quits.
      await typeLine(page, "PS1='$ '; PROMPT_COMMAND=; clear");
      await screenShows(page, (l) => l[0] === '$', 'a clear second terminal');
      await typeLine(page, 'echo before; less numbers.txt');
      const paged = await screenShows(page, (l) => l[0] === 'number 1' && l.some((x) => x.startsWith('numbers.txt')), 'less');
      const rows = paged.length;
      assert.ok(rows > 10, `rows: ${rows}`);
      assert.equal(paged[rows - 2], `number ${rows - 1}`, paged.join('\n'));
      await page.keyboard.press('q');
      // The prompt comes back a moment after the screen does.
      const back = await screenShows(
        page,
        (l) => l.includes('before') && !l.includes('number 1') && l[2] === '$',
        'the screen after less',
      );
      assert.deepEqual(back.slice(0, 3), ['$ echo before; less numbers.txt', 'before', '$'], back.join('\n'));

      // exit ends the shell: its terminal leaves the tab row, the sidebar and the program.
      await typeLine(page, 'exit');
      await page.waitForFunction(() => document.querySelectorAll('.terminal-sidebar .terminal-entry').length === 1);
      assert.equal(await tabs.count(), 1);
      assert.equal(await page.locator('.terminal-pane.visible').count(), 1);
      assert.equal(await page.locator('.terminal-pane-grip').count(), 0);
      // The page takes an ended terminal off its list before it asks the program to close it.
      await until(
        async () => ((await call('ListTerminals')).map((t) => t.name).join() === 'Terminal 1' ? true : undefined),
        'the program listing only Terminal 1',
      );

      // The last one going hides the panel.
      await page.locator('.terminal-surface.active').click();
      await typeLine(page, 'exit');
      await page.waitForFunction(() => document.querySelectorAll('.terminal-entry').length === 0);
      assert.equal(await page.locator('.terminal-dock').isHidden(), true);
      await until(async () => ((await call('ListTerminals')).length === 0 ? true : undefined), 'no terminal listed');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await program.stop();
      home.remove();
    }
  });

  test('a reload lists the running terminals again and shows the first', async () => {
    const home = tempHome();
    const work = path.join(home.root, 'work');
    mkdirSync(work);
    useWorkFolder(home, work);
    const opened = await open(home, work);
    const { program } = opened;
    let { page } = opened;
    try {
      await page.getByRole('button', { name: 'Create terminal', exact: true }).click();
      await page.locator('.terminal-surface.active .xterm-rows').waitFor();
      await page.waitForFunction(() => document.activeElement?.closest('.terminal-surface') !== null);
      await typeLine(page, 'export MARK=kept');
      await screenShows(page, (l) => l.some((x) => x.endsWith('export MARK=kept')), 'the command');
      page = await reload(page);
      await page.locator('.terminal-sidebar .terminal-entry').first().waitFor();
      await page.locator('.terminal-surface.active .xterm-rows').waitFor();
      await page.locator('.terminal-surface.active').click();
      await typeLine(page, 'echo "mark: $MARK"');
      await screenShows(page, (l) => l.some((x) => x === 'mark: kept'), 'the same shell after the reload');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await program.stop();
      home.remove();
    }
  });
});

test('the real window shows the panel docked at the bottom with the colours of ls', { skip: !appBinary }, async () => {
  const xvfb = await startXvfb();
  const home = tempHome();
  const work = path.join(home.root, 'work');
  mkdirSync(path.join(work, 'docs'), { recursive: true });
  mkdirSync(path.join(work, 'src'));
  writeFileSync(path.join(work, 'notes.txt'), 'notes\n');
  writeFileSync(path.join(work, 'build.sh'), '#!/bin/sh\n');
  chmodSync(path.join(work, 'build.sh'), 0o755);
  symlinkSync('notes.txt', path.join(work, 'latest'));
  useWorkFolder(home, work);
  configureModel(home, model);
  let window;
  try {
    window = await realWindow(xvfb, home, { cwd: work });
    const { program, win, x11, running } = window;
    const shot = path.join(outDir, 'terminal-window.png');
    const capture = () => x11('import', ['-window', 'root', shot]);
    // Where the page lies on the screen.
    const origin = await sidebarOnScreen({ x11, running }, shot);
    // The sidebar's "+" sits at the right end of its Terminals heading, under the new-session
    // button; the sidebar's width follows the window's. Once pressed the new terminal has the
    // focus.
    const heading = origin.top + 46;
    const greyRow = execFileSync('convert', [shot, '-crop', `800x1+0+${heading}`, 'txt:-'])
      .toString()
      .split('\n')
      .filter((l) => l.includes(`#${SIDEBAR_GREY}`));
    const right = Number(/^(\d+),/.exec(greyRow.at(-1))[1]);
    x11('xdotool', ['mousemove', String(right - 16), String(heading), 'click', '1']);
    await sleep(2000);
    x11('xdotool', ['type', '--delay', '20', "PS1='$ '; clear; ls --color"]);
    x11('xdotool', ['key', 'Return']);
    x11('xdotool', ['mousemove', '--window', win, '1', '1']);
    // The palette's blue of a directory, its green of a program and its cyan of a link.
    const wanted = ['#5C7B98', '#63805A', '#568680'];
    let last = '';
    const histogram = await until(() => {
      running();
      capture();
      const text = execFileSync('convert', [shot, '-format', '%c', 'histogram:info:-']).toString();
      const settled = text === last;
      last = text;
      return settled && wanted.every((c) => text.includes(c)) ? text : undefined;
    }, `the colours of ls in ${shot}`);
    assert.ok(histogram.includes('#5C7B98'));
    assert.deepEqual(await program.stop(), { code: 0, signal: null }, program.stderr());
  } finally {
    await window?.program.stop();
    xvfb.stop();
    home.remove();
  }
});
