// The real window under Xvfb: the demo page calls the test object, receives a pushed event,
// takes an external file drop through GTK's drag signals, has its folder dialog cancelled, keeps
// localStorage across starts, and a capture of the screen shows it. Then the program itself
// greets in its window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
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
  execFileSync(program, args, { env: { ...process.env, DISPLAY: xvfb.display }, timeout: 10000 }).toString();

// Grey levels (0 black, 1 white) of a region of a capture: its darkest and lightest.
function greyLevels(shot, { x, y, w, h }) {
  const out = execFileSync('convert', [
    shot,
    '-crop',
    `${w}x${h}+${x}+${y}`,
    '+repage',
    '-colorspace',
    'Gray',
    '-format',
    '%[fx:minima] %[fx:maxima]',
    'info:',
  ]).toString();
  const [min, max] = out.trim().split(/\s+/).map(Number);
  return { min, max };
}

test("the program's window greets with the model and the folder", { skip: !appBinary }, async () => {
  const model = await startModelServer();
  const appHome = tempHome();
  configureModel(appHome, model);
  const work = path.join(appHome.root, 'work');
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
    const [left, top, width, height] = ['X', 'Y', 'WIDTH', 'HEIGHT'].map((k) => Number(geometry[k]));
    // The page lies below the header bar; its first line holds the greeting, and its lower half
    // is empty.
    const firstLine = { x: left + 10, y: top + 60, w: width - 20, h: 60 };
    const empty = { x: left + 10, y: top + height / 2, w: width - 20, h: height / 2 - 20 };
    const shot = path.join(outDir, 'greeting.png');
    const probe = path.join(outDir, 'greeting-probe.png');
    // Painted once the first line holds text on the page's plain background (light or dark).
    await until(() => {
      x11('import', ['-window', 'root', probe]);
      const line = greyLevels(probe, firstLine);
      const rest = greyLevels(probe, empty);
      const plain = rest.max - rest.min < 0.02;
      const onBackground = Math.abs(line.max - rest.max) < 0.02 || Math.abs(line.min - rest.min) < 0.02;
      return plain && onBackground && line.max - line.min > 0.5 ? true : undefined;
    }, 'greeting on the screen');
    renameSync(probe, shot);

    // Read back through the page: select all of it and copy it to the clipboard.
    x11('xdotool', ['windowfocus', '--sync', win]);
    x11('xdotool', ['mousemove', '--window', win, String(width / 2), String(height - 100), 'click', '1']);
    x11('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c']);
    const copied = await until(
      () => x11('xclip', ['-o', '-selection', 'clipboard']) || undefined,
      'copied page text',
      10000,
    );
    assert.equal(copied.split('\n')[0], greeting, `shown in ${shot}`);
    // SIGTERM closes the window as a quit does.
    assert.deepEqual(await program.stop(), { code: 0, signal: null }, program.stderr());
  } finally {
    await program.stop();
    appHome.remove();
    await model.close();
  }
});
