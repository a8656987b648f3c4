// The real window under Xvfb: the demo page calls the test object, receives a pushed event,
// takes an external file drop through GTK's drag signals, has its folder dialog cancelled, keeps
// localStorage across starts, and a capture of the screen shows it. Then the program itself
// greets in its window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  appBinary,
  configureModel,
  demoBinary,
  outDir,
  startModelServer,
  startProgram,
  startXvfb,
  tempHome,
  useWorkFolder,
} from './harness.mjs';

let xvfb;
let home;
before(async () => {
  assert.ok(demoBinary, 'LUMECT_WEBVIEW_DEMO names the demo program');
  xvfb = await startXvfb();
  home = tempHome();
});
after(() => {
  xvfb?.stop();
  home?.remove();
});

// A capture of the X root shows the web view only without compositing, on X11.
const windowEnv = () => ({ DISPLAY: xvfb.display, GDK_BACKEND: 'x11', WEBKIT_DISABLE_COMPOSITING_MODE: '1' });

function startWindow(args) {
  return startProgram(demoBinary, args, { ...home.env, ...windowEnv() });
}

test('the window shows the page, its calls, events, drops and dialogs, and keeps localStorage', async () => {
  const dropped = path.join(home.root, 'dropped file.txt');
  writeFileSync(dropped, 'x');
  const dataDir = path.join(home.root, 'webdata');
  const first = startWindow(['--data-dir', dataDir, '--simulate-drop', dropped, '--cancel-dialogs']);
  try {
    assert.equal(await first.waitFor('echo'), 'hello');
    assert.equal(await first.waitFor('event'), 'ping');
    assert.equal(await first.waitFor('starts'), 1);
    const drop = await first.waitFor('drop');
    assert.deepEqual(drop.paths, [dropped]);
    assert.ok(Number.isInteger(drop.x) && Number.isInteger(drop.y));
    assert.equal(await first.waitFor('folder'), '');
    assert.equal(await first.waitFor('still-here'), 'lumect://app/index.html');
    await first.waitFor('painted');
    // The text shows once the drop line has been laid out: give the view a frame.
    await new Promise((r) => setTimeout(r, 300));
    const shot = path.join(outDir, 'window.png');
    execFileSync('import', ['-display', xvfb.display, '-window', 'root', shot]);
    // The demo page's blue fills the window's middle (black would be an empty capture).
    const pixel = execFileSync('convert', [shot, '-format', '%[pixel:p{600,500}]', 'info:']).toString();
    assert.match(pixel, /^(srgb|rgb)\(45,108,223\)$/, `pixel in ${shot}`);
  } finally {
    const end = await first.stop();
    assert.equal(end.code, 0, first.stderr());
  }
  assert.equal(first.reports.get('shutdown'), true);

  const second = startWindow(['--data-dir', dataDir]);
  try {
    assert.equal(await second.waitFor('starts'), 2);
  } finally {
    await second.stop();
  }
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Tries again every 100 ms until attempt gives a value other than undefined. A failed attempt is
// tried again too, up to the deadline, unless its error is marked fatal.
async function until(attempt, what, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    let failure;
    try {
      const v = await attempt();
      if (v !== undefined) return v;
    } catch (err) {
      if (err.fatal) throw err;
      failure = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`no ${what} within ${ms} ms${failure ? `: ${failure.message}` : ''}`);
    }
    await sleep(100);
  }
}

const x11 = (program, args) =>
  execFileSync(program, args, {
    env: { ...process.env, DISPLAY: xvfb.display },
    timeout: 10000,
    stdio: ['ignore', 'pipe', 'pipe'],
  }).toString();

test("the program's window greets with the model and the folder", { skip: !appBinary }, async () => {
  const model = await startModelServer();
  const appHome = tempHome();
  configureModel(appHome, model);
  const work = path.join(appHome.root, 'work');
  useWorkFolder(appHome, work);
  mkdirSync(work);
  const greeting = `Lumect v-dev ready. Serving m at directory ${realpathSync(work)}`;
  const program = startProgram(appBinary, [], { ...appHome.env, ...windowEnv() }, { cwd: work });
  try {
    const win = await until(() => {
      if (program.child.exitCode !== null || program.child.signalCode !== null) {
        throw Object.assign(new Error(`the program ended: ${program.stderr()}`), { fatal: true });
      }
      const found = x11('xdotool', ['search', '--onlyvisible', '--name', '^Lumect$']);
      return found.trim().split('\n')[0] || undefined;
    }, 'window');
    const geometry = Object.fromEntries(
      x11('xdotool', ['getwindowgeometry', '--shell', win])
        .trim()
        .split('\n')
        .map((l) => l.split('=')),
    );
    const [width, height] = ['WIDTH', 'HEIGHT'].map((k) => Number(geometry[k]));
    const shot = path.join(outDir, 'greeting.png');
    // Read back through the page once it shows: select all of it and copy it to the clipboard.
    // The bars hold controls, not text, so the transcript's first line comes first.
    const copied = await until(() => {
      x11('xdotool', ['windowfocus', '--sync', win]);
      // A click in the transcript, away from the composer, leaves no text field focused.
      x11('xdotool', ['mousemove', '--window', win, String(width / 2), String(height / 3), 'click', '1']);
      x11('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c']);
      const text = x11('xclip', ['-o', '-selection', 'clipboard']);
      return text.includes('Lumect v-dev ready.') ? text : undefined;
    }, 'copied page text');
    // The capture shows the page still selected by the read-back.
    x11('xdotool', ['mousemove', '--window', win, '1', '1']);
    x11('import', ['-window', 'root', shot]);
    // The transcript begins with blank space: its first line of text is the greeting.
    assert.equal(copied.trimStart().split('\n')[0], greeting, `shown in ${shot}`);
    // SIGTERM closes the window as a quit does.
    assert.deepEqual(await program.stop(), { code: 0, signal: null }, program.stderr());
  } finally {
    await program.stop();
    appHome.remove();
    await model.close();
  }
});
