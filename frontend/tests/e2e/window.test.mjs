// The real window under Xvfb: the demo page calls the test object, receives a pushed event,
// takes an external file drop through GTK's drag signals, has its folder dialog cancelled, keeps
// localStorage across starts, and a capture of the screen shows it. Then the program itself
// greets in its window, takes a prompt typed into its composer and shows the answer.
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
  realWindow,
  settledCapture,
  startModelServer,
  sleep,
  startProgram,
  startXvfb,
  tempHome,
  until,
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

test("the program's window greets, takes a typed prompt and shows its answer", { skip: !appBinary }, async () => {
  const document = [
    'A table, a formula and code:\n\n',
    '| tool | files | time |\n|---|---:|---:|\n| grep | 1,204 | 0.8 s |\n| ripgrep | 1,204 | 0.1 s |\n\n',
    'The mean is $\\bar{x} = \\frac{1}{n}\\sum_{i=1}^{n} x_i$, and\n\n$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\n',
    '```python\ndef mean(xs):\n    # the average of a list\n    return sum(xs) / len(xs)\n```\n',
  ];
  // The file tools' prompts: the first request asks for the tool, the next one ends the turn.
  const toolPrompts = {
    'read the code': { id: 'read_1', name: 'read_file', args: { path: 'stats.py' } },
    'edit the code': {
      id: 'edit_1',
      name: 'edit_file',
      args: { path: 'stats.py', old_string: '    return math.fsum(xs) / len(xs)', new_string: '    return statistics.fmean(xs)' },
    },
  };
  const toolAsked = new Set();
  const model = await startModelServer((prompt) => {
    const tool = toolPrompts[prompt];
    if (tool && !toolAsked.has(prompt)) {
      toolAsked.add(prompt);
      return [{ toolCall: tool }];
    }
    if (prompt === 'read the code') return ['That is the whole file.'];
    return prompt === 'what does the window show'
      ? ['The window shows this answer.']
      : prompt === 'show a document'
        ? document
        : ['Hello from the model'];
  });
  const appHome = tempHome();
  configureModel(appHome, model);
  const work = path.join(appHome.root, 'work');
  useWorkFolder(appHome, work);
  mkdirSync(work);
  writeFileSync(
    path.join(work, 'stats.py'),
    [
      '# Small statistics helpers.',
      'import math',
      '',
      '',
      'def mean(xs):',
      '    # the average of a list',
      '    return math.fsum(xs) / len(xs)',
      '',
      '',
      'def spread(xs):',
      '    m = mean(xs)',
      '    return math.sqrt(sum((x - m) ** 2 for x in xs) / len(xs))',
      '',
    ].join('\n'),
  );
  const greeting = `Lumect v-dev ready. Serving m at directory ${realpathSync(work)}`;
  let window;
  try {
    window = await realWindow(xvfb, appHome, { cwd: work });
    const { program, win, x11, running } = window;
    const { x: left, y: top, width, height } = window.geometry();
    const click = (x, y) => x11('xdotool', ['mousemove', '--window', win, String(x), String(y), 'click', '1']);
    // A click in the transcript, away from the composer, leaves no text field focused.
    const clickTranscript = () => click(width / 2, height / 3);
    // What the page shows, read back once it holds wanted: all of it selected and copied to the
    // clipboard. The bars hold controls, not text, so the transcript's first line comes first.
    // A time-out names the text read last.
    const readBack = async (wanted, what) => {
      let last = '';
      try {
        return await until(() => {
          running();
          x11('xdotool', ['windowfocus', '--sync', win]);
          clickTranscript();
          x11('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c']);
          last = x11('xclip', ['-o', '-selection', 'clipboard']);
          return (typeof wanted === 'function' ? wanted(last) : last.includes(wanted)) ? last : undefined;
        }, what);
      } catch (err) {
        err.message += `; the page read last: ${JSON.stringify(last)}`;
        throw err;
      }
    };
    // The composer's box sits right above the status bar at the window's bottom.
    const clickBox = () => click(width / 2, height - 70);
    // A prompt typed into the box and sent once the box holds all of it: keys typed while the
    // page is busy arrive late, and an early Ctrl+Enter would find the box still filling.
    const sendPrompt = async (text) => {
      clickBox();
      x11('xdotool', ['type', '--delay', '10', text]);
      await until(() => {
        running();
        x11('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c']);
        return x11('xclip', ['-o', '-selection', 'clipboard']) === text ? true : undefined;
      }, `the typed prompt ${text} in the box`);
      x11('xdotool', ['key', '--clearmodifiers', 'ctrl+Return']);
    };
    // A capture of the screen as a person sees it: the read-back's selection gone (a click in the
    // box moves it there), the pointer out of the way, and the screen settled: the same picture
    // twice in a row, with the transcript's empty middle in its own neutral grey, not in the
    // selection's blue.
    const middle = `${left + width / 2},${top + height / 2}`;
    // The approval card under the last call leaves the transcript's middle on that call's preview:
    // its captures look at the transcript's empty left margin instead, right of the sidebar (a
    // fifth of the window's width).
    const margin = `${left + Math.round(width / 5) + 35},${top + height / 2}`;
    const capture = async (name, probe = middle) => {
      const shot = path.join(outDir, name);
      clickBox();
      x11('xdotool', ['mousemove', '--window', win, '1', '1']);
      let last = '';
      await until(() => {
        running();
        x11('import', ['-window', 'root', shot]);
        const [sig, pixel] = execFileSync('convert', [shot, '-format', `%# %[pixel:p{${probe}}]`, 'info:'])
          .toString()
          .split(' ');
        const settled = sig === last;
        last = sig;
        const [r, g, b] = pixel.match(/\d+/g).map(Number);
        return settled && r === g && g === b ? true : undefined;
      }, `a settled screen without a selection for ${name}`);
      return shot;
    };

    const copied = await readBack('Lumect v-dev ready.', 'copied page text');
    const greeted = await capture('greeting.png');
    // The transcript begins with blank space: its first line of text is the greeting.
    assert.equal(copied.trimStart().split('\n')[0], greeting, `shown in ${greeted}`);

    clickBox();
    x11('xdotool', ['type', '--delay', '10', 'what does the window show']);
    // The box holds what was typed: selected there and copied, it comes back.
    await until(() => {
      x11('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c']);
      const text = x11('xclip', ['-o', '-selection', 'clipboard']);
      return text === 'what does the window show' ? true : undefined;
    }, 'the typed prompt in the box');
    x11('xdotool', ['key', '--clearmodifiers', 'ctrl+Return']);
    // The answer, and the turn over: the answer ends before the turn does.
    const page = await readBack(
      (text) => text.includes('The window shows this answer.') && text.trimEnd().endsWith('Send'),
      'the answer on the page, its turn ended',
    );
    const answered = await capture('answer.png');
    // The transcript's lines in order; the response's elapsed time varies.
    const lines = page
      .split('\n')
      .map((l) => l.trim())
      .filter(Boolean)
      .map((l) => l.replace(/^(4 tokens in )\d+s$/, '$1…s'));
    assert.deepEqual(
      lines,
      // The response's metrics; its actions are icons.
      [greeting, 'what does the window show', 'The window shows this answer.', '4 tokens in …s']
        // The composer: its prompt sign and its button.
        .concat(['❯', 'Send']),
      `shown in ${answered}`,
    );
    assert.deepEqual(model.prompts, ['what does the window show']);

    // A file read as numbered, highlighted rows.
    await sendPrompt('read the code');
    const read = await readBack('That is the whole file.', 'the file read on the page');
    const readShot = await capture('code-rows.png');
    assert.ok(read.includes('return math.sqrt('), `the file's rows in ${readShot}`);
    // An answer as a document: a table, math and highlighted code, captured for a person to see.
    await sendPrompt('show a document');
    const shown = await readBack('return sum(xs) / len(xs)', 'the document answer on the page');
    // Scrolled to the end, where the document is: the read-back's click stopped the following.
    x11('xdotool', ['mousemove', '--window', win, String(width / 2), String(height / 2), 'click', '--repeat', '40', '5']);
    const documentShot = await capture('document.png', margin);
    for (const text of ['ripgrep', '0.1 s', 'def mean(xs):']) assert.ok(shown.includes(text), `${text} in ${documentShot}`);
    // The preview of an edit waiting for approval.
    await sendPrompt('edit the code');
    const previewed = await readBack('Proposed change', 'the edit preview on the page');
    // Scrolled to the end, where the preview is: the read-back's click stopped the following.
    x11('xdotool', ['mousemove', '--window', win, String(width / 2), String(height / 2), 'click', '--repeat', '40', '5']);
    const previewShot = await capture('file-preview.png', margin);
    assert.ok(previewed.includes('return statistics.fmean(xs)'), `the added row in ${previewShot}`);
    // The edit waits on the approval card; the settings panel opens over it with Ctrl+",". A click
    // would close the panel, so its capture only waits for a settled screen.
    assert.ok(previewed.includes('Allow tool call?'), `the approval card in ${previewShot}`);
    await capture('approval-card.png', margin);
    x11('xdotool', ['key', '--clearmodifiers', 'ctrl+comma']);
    const settingsShot = path.join(outDir, 'settings-panel.png');
    await sleep(1000);
    await settledCapture(window, settingsShot, 'a settled screen with the settings panel');
    // SIGTERM closes the window as a quit does.
    assert.deepEqual(await program.stop(), { code: 0, signal: null }, program.stderr());
  } finally {
    await window?.program.stop();
    appHome.remove();
    await model.close();
  }
});
