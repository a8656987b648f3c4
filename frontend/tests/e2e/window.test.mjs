// The real window under Xvfb: the demo page calls the test object, receives a pushed event,
// takes an external file drop through GTK's drag signals, has its folder dialog cancelled, keeps
// localStorage across starts, and a capture of the screen shows it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { demoBinary, outDir, startProgram, startXvfb, tempHome } from './harness.mjs';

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

function startWindow(args) {
  return startProgram(demoBinary, args, {
    ...home.env,
    DISPLAY: xvfb.display,
    // A capture of the X root shows the web view only without compositing, on X11.
    GDK_BACKEND: 'x11',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  });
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
