// The desktop program's native services: a response's PDF made by an off-screen web view in the
// real window's loop under Xvfb (page size, one page, the first page rendered and checked, no
// temporary file after a failure), the window menu's items (through the bridge, and clicked in
// the real window), and the installed program linking its terminal program as the user command.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, linkSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';
import {
  appBinary,
  bridgeScenario,
  configureModel,
  demoBinary,
  outDir,
  sendThroughComposer,
  startProgram,
  startXvfb,
  tempHome,
  startModelServer,
  turnEndedOn,
  until,
  useWorkFolder,
} from './harness.mjs';

const pdfinfo = (file) => {
  const text = execFileSync('pdfinfo', [file]).toString();
  const size = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(text);
  return { pages: Number(/Pages:\s+(\d+)/.exec(text)[1]), width: Number(size[1]), height: Number(size[2]) };
};
// The first page as a PNG at one pixel per point; the path.
const firstPage = (file, name) => {
  const prefix = path.join(outDir, name);
  execFileSync('pdftoppm', ['-png', '-r', '72', '-f', '1', '-l', '1', '-singlefile', file, prefix]);
  return `${prefix}.png`;
};
const pixel = (png, x, y) => execFileSync('convert', [png, '-format', `%[pixel:p{${x},${y}}]`, 'info:']).toString();

const doc = (body) =>
  `<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0}</style></head><body>${body}</body></html>`;

// The response document the page builds for its export, taken from a run through the bridge.
async function pageExportDocument(home) {
  const answer = '# Export check\n\nThe **answer** to the question, with `code` and a list:\n\n- one\n- two\n';
  const s = await bridgeScenario(() => [answer], { viewport: { width: 1200, height: 700 } });
  try {
    const target = path.join(home.root, 'from-page.pdf');
    await s.page.evaluate((p) => window.__lumectRuntime.runtimeCall('TestSetDialogAnswer', [p]), target);
    await sendThroughComposer(s.page, 'export this');
    const item = s.page.locator('.message-item.assistant').filter({ hasText: 'Export check' });
    await item.waitFor();
    await turnEndedOn(s.page);
    await item.getByRole('group', { name: 'Response actions' }).getByRole('button', { name: 'Export response as PDF' }).click();
    return await until(
      async () =>
        (await s.page.evaluate(() => window.__lumectRuntime.runtimeCall('TestRecorded'))).calls?.ExportResponsePDF?.[0],
      'the recorded export',
    );
  } finally {
    await s.close();
  }
}

describe('PDF export through an off-screen web view', { skip: !demoBinary }, () => {
  let xvfb;
  let home;
  before(async () => {
    xvfb = await startXvfb();
    home = tempHome();
  });
  after(() => {
    xvfb?.stop();
    home?.remove();
  });

  test('each export writes one page of the width and the measured height, or nothing', { skip: !appBinary }, async () => {
    const dir = path.join(home.root, 'pdf');
    mkdirSync(dir);
    const file = (name, text) => {
      const p = path.join(dir, name);
      writeFileSync(p, text);
      return p;
    };
    const exported = await pageExportDocument(home);
    const cases = [
      // A body 500 px high gives a page 548 high, one 500.5 px high a page 549 high.
      { doc: file('a.html', doc('<div style="height:400px;background:#eee"></div><div style="height:100px;width:350px;background:#2d6cdf"></div>')), width: 700, want: [700, 548] },
      { doc: file('b.html', doc('<div style="height:500.5px"></div>')), width: 640, want: [640, 549] },
      // Wider than the window: the view is off-screen and has its own width.
      { doc: file('c.html', doc('<div style="height:200px;background:#c00"></div>')), width: 1800, want: [1800, 248] },
      { doc: file('page.html', exported.document), width: exported.width },
      // A folder where the file should go: the export fails and leaves nothing behind.
      { doc: path.join(dir, 'a.html'), out: dir, fails: true },
    ];
    const args = [];
    cases.forEach((c, i) => {
      c.out ??= path.join(dir, `out-${i + 1}.pdf`);
      args.push('--export-pdf', c.doc, c.out, String(c.width ?? 700));
    });
    const env = { ...home.env, DISPLAY: xvfb.display, GDK_BACKEND: 'x11' };
    const program = startProgram(demoBinary, args, env);
    try {
      for (const [i, c] of cases.entries()) {
        const result = await program.waitFor(`pdf-${i + 1}`, 120000);
        if (c.fails) {
          assert.match(result, /^PDF export: /);
          continue;
        }
        assert.equal(result, 'ok', `export ${i + 1}`);
        const info = pdfinfo(c.out);
        assert.equal(info.pages, 1, c.out);
        if (c.want) assert.deepEqual([info.width, info.height], c.want, c.out);
        else assert.ok(Math.abs(info.width - c.width) < 0.5, `${info.width} for ${c.width}`);
      }
    } finally {
      await program.stop();
    }
    assert.deepEqual(
      readdirSync(dir).filter((n) => n.endsWith('.tmp')),
      [],
      'no temporary file stays behind',
    );
    // One CSS pixel is one point: the blue block sits where the document put it.
    const shapes = firstPage(cases[0].out, 'pdf-shapes');
    assert.match(pixel(shapes, 340, 450), /\(45,108,223\)/);
    assert.match(pixel(shapes, 360, 450), /\(255,255,255\)/);
    assert.match(pixel(shapes, 10, 10), /\(238,238,238\)/);
    // The response's first page, for a person to look at: it holds dark text on white.
    const response = firstPage(cases[3].out, 'pdf-response');
    const dark = execFileSync('convert', [response, '-colorspace', 'Gray', '-threshold', '50%', '-format', '%[fx:1-mean]', 'info:']).toString();
    assert.ok(Number(dark) > 0.001, `text on the page in ${response}`);
  });
});

describe('the window menu', { skip: !appBinary }, () => {
  let s;
  before(async () => {
    s = await bridgeScenario(() => ['ok']);
  });
  after(async () => {
    await s?.close();
  });
  const click = (item) => s.page.evaluate((n) => window.__lumectRuntime.runtimeCall('TestMenuAction', [n]), item);

  test('"Check for Updates…" opens the Updates view and "Settings…" the settings', async () => {
    // The items get their actions shortly after the page is ready.
    await until(async () => (await click(0)) || undefined, 'the menu actions');
    const region = s.page.getByRole('region', { name: 'Updates' });
    await region.waitFor();
    await s.page.keyboard.press('Escape');
    await region.waitFor({ state: 'detached' });
    assert.equal(await click(1), true);
    await s.page.getByRole('button', { name: 'Save settings' }).waitFor();
  });
});

describe('the installed program', { skip: !appBinary }, () => {
  test('makes its bundled terminal program the user command at every start', async () => {
    const home = tempHome();
    try {
      // An installed folder in ~/.local/opt: the program itself (a link would be resolved to
      // the build folder) and a stand-in for its terminal program.
      const folder = path.join(home.root, '.local/opt/Lumect');
      mkdirSync(folder, { recursive: true });
      const exe = path.join(folder, 'Lumect');
      try {
        linkSync(appBinary, exe);
      } catch {
        copyFileSync(appBinary, exe);
      }
      chmodSync(exe, 0o755);
      writeFileSync(path.join(folder, 'lumect-cli'), '#!/bin/sh\n', { mode: 0o755 });
      const env = { ...home.env, SHELL: '/bin/bash' };
      for (let start = 0; start < 2; start++) {
        const program = startProgram(exe, ['--web-bridge'], env, { cwd: home.root });
        try {
          await program.line(/^http:/);
        } finally {
          await program.stop();
        }
      }
      assert.equal(readlinkSync(path.join(home.root, '.local/bin/lumect')), path.join(folder, 'lumect-cli'));
      const profile = readFileSync(path.join(home.root, '.profile'), 'utf8');
      assert.equal(profile.length, 141, 'the PATH block, once');
      assert.ok(profile.startsWith('\n# Lumect command-line tools\n'));
    } finally {
      home.remove();
    }
  });
});

describe('the real window menu', { skip: !appBinary }, () => {
  test('clicking "Check for Updates…" opens the Updates view and checks', async () => {
    const xvfb = await startXvfb();
    const home = tempHome();
    const model = await startModelServer(() => ['ok']);
    // The release host: a loopback port that counts the checks' connections and answers none.
    let connections = 0;
    const feed = createServer((socket) => {
      connections++;
      socket.destroy();
    });
    await new Promise((r) => feed.listen(0, '127.0.0.1', r));
    const work = path.join(home.root, 'work');
    mkdirSync(work);
    configureModel(home, model);
    useWorkFolder(home, work);
    const env = {
      ...home.env,
      LUMECT_RELEASE_HOST: `127.0.0.1:${feed.address().port}`,
      DISPLAY: xvfb.display,
      GDK_BACKEND: 'x11',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    };
    const x11 = (program, args) =>
      execFileSync(program, args, { env: { ...process.env, DISPLAY: xvfb.display }, timeout: 10000 }).toString();
    const program = startProgram(appBinary, [], env, { cwd: work });
    try {
      const win = await until(() => x11('xdotool', ['search', '--onlyvisible', '--name', '^Lumect$']).trim().split('\n')[0] || undefined, 'window');
      const width = Number(/WIDTH=(\d+)/.exec(x11('xdotool', ['getwindowgeometry', '--shell', win]))[1]);
      // The transcript's text, selected and copied after a click that gives the page the focus.
      const pageText = () => {
        x11('xdotool', ['windowfocus', '--sync', win]);
        x11('xdotool', ['mousemove', '--window', win, String(width / 2), '300', 'click', '1']);
        x11('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c']);
        return x11('xclip', ['-o', '-selection', 'clipboard']);
      };
      // The page is ready, and the start-up check has asked the feed.
      await until(() => (pageText().includes('ready. Serving m') ? true : undefined), 'the greeting');
      // The start-up check has asked the feed (and is done asking).
      let seen = -1;
      await until(
        () => {
          const settled = connections >= 1 && connections === seen;
          seen = connections;
          return settled ? true : undefined;
        },
        'the start-up check',
        60000,
        1000,
      );
      const before = connections;
      const shot = path.join(outDir, 'menu-updates.png');
      const sample = (x, y) => {
        x11('import', ['-window', 'root', shot]);
        return pixel(shot, x, y).match(/\d+/g).map(Number)[0];
      };
      // The header bar's menu button sits left of the window buttons; once its menu shows (white
      // below the button), its second item is chosen with the keys.
      x11('xdotool', ['mousemove', '--window', win, String(width - 150), '22', 'click', '1']);
      await until(() => (sample(width - 150, 95) === 255 ? true : undefined), `the menu in ${shot}`);
      x11('xdotool', ['key', 'Down', 'Down', 'Return']);
      // The settings dialog opens over the page (its backdrop darkens the sidebar), on its Updates
      // section as the capture shows, and the manual check asks the feed.
      await until(() => (sample(100, 500) < 215 ? true : undefined), `the settings dialog in ${shot}`);
      await until(() => (connections > before ? true : undefined), 'the manual check');
    } finally {
      await program.stop();
      feed.close();
      xvfb.stop();
      home.remove();
      await model.close();
    }
  });
});
