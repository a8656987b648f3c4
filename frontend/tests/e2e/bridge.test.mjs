// The page through the loopback bridge in headless Chromium: the same demo page and test object
// as in the window, driven as a person's browser would.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  appBinary,
  boundCall,
  configureModel,
  demoBinary,
  eventCount,
  gate,
  launchBrowser,
  nextEvent,
  outDir,
  recordEvents,
  recorded,
  startModelServer,
  startProgram,
  tempHome,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function startBridge(binary, prepare = () => {}, env = () => ({})) {
  const home = tempHome();
  await prepare(home);
  const program = startProgram(binary, ['--web-bridge'], { ...home.env, ...env(home) });
  const stop = async () => {
    const exit = await program.stop();
    home.remove();
    return exit;
  };
  let url;
  try {
    url = await program.line(/^http:/);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  } catch (err) {
    await stop();
    throw err;
  }
  return {
    program,
    url,
    home,
    stop,
  };
}

describe('the demo page over the bridge', () => {
  let bridge;
  let page;
  before(async () => {
    assert.ok(demoBinary, 'LUMECT_WEBVIEW_DEMO names the demo program');
    bridge = await startBridge(demoBinary);
    page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(bridge.url);
    await page.getByText('echo: hello').waitFor();
    await page.getByText('event: ping').waitFor();
  });
  after(async () => {
    await page?.close();
    await bridge?.stop();
  });

  test('shows the echo and the pushed event', async () => {
    await page.screenshot({ path: path.join(outDir, 'bridge.png') });
    assert.equal(await bridge.program.waitFor('echo'), 'hello');
    assert.equal(await bridge.program.waitFor('dom-ready'), true);
  });

  test('50 calls that sleep 1 s run side by side', async () => {
    const total = await page.evaluate(async () => {
      const t0 = performance.now();
      await Promise.all(Array.from({ length: 50 }, () => window.demo.App.Sleep(1000)));
      return performance.now() - t0;
    });
    // One after another they would take 50 s. The sleeps are long beside what a call costs on a
    // busy machine (seconds for 50 under the sanitizers), so only calls run in turn can fail this.
    assert.ok(total < 25000, `50 calls took ${total} ms`);
  });

  test('an event pushed while slow calls run is not held up by them', async () => {
    const r = await page.evaluate(async () => {
      const { App, EventsOn } = window.demo;
      let eventAt = 0;
      let firstDone = 0;
      const off = EventsOn('demo:mid', () => {
        eventAt = performance.now();
      });
      const calls = Array.from({ length: 20 }, () =>
        App.Sleep(3000).then(() => {
          firstDone ||= performance.now();
        }),
      );
      await App.Emit('demo:mid', 1);
      await Promise.all(calls);
      off();
      return { eventAt, firstDone };
    });
    assert.ok(r.eventAt > 0 && r.eventAt < r.firstDone, JSON.stringify(r));
  });

  test('events pushed from several threads arrive in the order they were pushed', async () => {
    const seqs = await page.evaluate(async () => {
      const { App, EventsOn } = window.demo;
      const got = [];
      const done = new Promise((resolve) => {
        const offDone = EventsOn('demo:seq-done', () => {
          offDone();
          resolve();
        });
      });
      const off = EventsOn('demo:seq', (e) => got.push(e.seq));
      await App.PushEvents(4, 100);
      await done;
      off();
      return got;
    });
    assert.deepEqual(seqs, Array.from({ length: 400 }, (_, i) => i));
  });

  test('failures reject with their text; an unknown method names itself', async () => {
    const texts = await page.evaluate(async () => {
      const { App } = window.demo;
      const text = (p) => p.then(() => 'resolved', (e) => String(e));
      return [
        await text(App.Fail('settings apply to local connections only')),
        await text(App.NotRegistered()),
      ];
    });
    assert.deepEqual(texts, ['settings apply to local connections only', 'unknown method "NotRegistered"']);
  });

  test('the opener and the clipboard are recorded; a drop and a dialog answer come from the test', async () => {
    const r = await page.evaluate(async () => {
      const { App, BrowserOpenURL, ClipboardSetText, runtime } = window.demo;
      const refused = await BrowserOpenURL('--help').then(() => 'opened', (e) => String(e));
      await BrowserOpenURL('https://example.com/docs');
      const copied = await ClipboardSetText('copied text');
      const recorded = await runtime.runtimeCall('TestRecorded');
      const cancelled = await App.OpenFolder();
      await runtime.runtimeCall('TestSetDialogAnswer', ['/tmp/chosen folder']);
      const chosen = await App.OpenFolder();
      await runtime.runtimeCall('TestDrop', [10, 20, ['/tmp/a b.png']]);
      return { refused, copied, recorded, cancelled, chosen };
    });
    assert.equal(r.refused, 'refusing to open "--help"');
    assert.equal(r.copied, true);
    assert.deepEqual(r.recorded.openedURLs, ['https://example.com/docs']);
    assert.deepEqual(r.recorded.clipboard, ['copied text']);
    assert.equal(r.cancelled, '');
    assert.equal(r.chosen, '/tmp/chosen folder');
    await page.getByText('drop: /tmp/a b.png').waitFor();
    assert.deepEqual(await bridge.program.waitFor('drop'), { x: 10, y: 20, paths: ['/tmp/a b.png'] });
  });

  test('a second page is refused while the first is connected', async () => {
    const second = await browser.newPage();
    try {
      await second.goto(bridge.url);
      const text = await second.evaluate(() => window.demo.App.Echo('x').then(String, String));
      assert.equal(text, 'the connection to the program was closed');
    } finally {
      await second.close();
    }
    // The first page still works.
    assert.equal(await page.evaluate(() => window.demo.App.Echo('still here')), 'still here');
  });

  test('without the token the page starts with the binding missing', async () => {
    const other = await browser.newPage();
    try {
      await other.goto(new URL('/', bridge.url).href);
      await other.getByText('binding: missing').waitFor();
    } finally {
      await other.close();
    }
  });

  // Call numbers start again at 1 in a reloaded page: the answers still owed to the page before
  // it must not settle its calls.
  test('a reloaded page gets the answers to its own calls, not those owed to the page before it', async () => {
    // The earlier connection can be held for a moment: the page is loaded again until answered.
    const reload = async () => {
      for (let attempt = 0; ; attempt++) {
        await page.reload();
        const answer = await page.evaluate(() => window.demo.App.Echo('again').then(String, String));
        if (answer === 'again') return;
        assert.ok(attempt < 20, `the reloaded page was not answered: ${answer}`);
        await new Promise((r) => setTimeout(r, 200));
      }
    };
    // Both pages then number their calls alike from the start.
    await reload();
    await page.evaluate(() => {
      for (let i = 0; i < 20; i++) void window.demo.App.Sleep(1500);
    });
    await reload();
    const answers = await page.evaluate(() => Promise.all(Array.from({ length: 40 }, () => window.demo.App.Sleep(3000))));
    assert.deepEqual(answers, Array(40).fill(3000));
  });
});

describe('the program page over the bridge', () => {
  test('starts, and shows its alert line when the binding is missing', { skip: !appBinary }, async () => {
    const bridge = await startBridge(appBinary);
    const page = await browser.newPage();
    try {
      await page.goto(bridge.url);
      await page.getByRole('region', { name: 'Conversation' }).getByText(/^Lumect v-dev ready\./).waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
      await page.goto(new URL('/', bridge.url).href);
      await page.getByRole('alert').waitFor();
      assert.equal(await page.getByRole('alert').textContent(), 'the desktop binding is not available');
    } finally {
      await page.close();
      await bridge.stop();
    }
  });
});

describe('the bound object over the bridge', () => {
  test('answers the greeting, and a prompt ends with agent:done', { skip: !appBinary }, async () => {
    const model = await startModelServer();
    const bridge = await startBridge(appBinary, (home) => configureModel(home, model));
    const page = await browser.newPage();
    try {
      await page.goto(bridge.url);
      await page.locator('.app-root').waitFor();
      const greeting = await page.evaluate(() => window.__lumectRuntime.call('GetStartupItems', []));
      assert.ok(Array.isArray(greeting) && greeting.length > 0, JSON.stringify(greeting));
      assert.equal(greeting[0].kind, 'system');
      assert.match(greeting[0].text, /^Lumect v-dev ready\. Serving m at directory /);
      // The chat view shows the same lines first.
      await page.getByText(greeting[0].text).waitFor();
      assert.deepEqual(
        await page.locator('.chat-viewport .message-item .content').allInnerTexts(),
        greeting.map((i) => i.text),
      );

      // The update status is a record with the status's keys.
      const status = await page.evaluate(() =>
        window.__lumectRuntime.call('GetDesktopUpdateStatus', []).then(
          (v) => Object.keys(v),
          (err) => String(err),
        ),
      );
      assert.deepEqual(status, ['phase', 'current', 'latest', 'message', 'received', 'total', 'bytesPerSecond', 'secondsRemaining']);
      const hidden = await page.evaluate(() =>
        window.__lumectRuntime.call('SetSystemPrompt', ['x']).then(
          () => 'resolved',
          (err) => String(err),
        ),
      );
      assert.match(hidden, /^unknown method "SetSystemPrompt"/);

      const done = await page.evaluate(
        () =>
          new Promise((resolve, reject) => {
            const rt = window.__lumectRuntime;
            rt.EventsOn('agent:done', (value) => resolve(value ?? null));
            rt.call('SendPrompt', ['hello']).catch((err) => reject(new Error(String(err))));
            setTimeout(() => reject(new Error('no agent:done within 60 s')), 60000);
          }),
      );
      assert.notEqual(done, undefined);
      const items = await page.evaluate(async () => {
        const sel = await window.__lumectRuntime.call('GetConversationSelection', []);
        return window.__lumectRuntime.call('GetSessionItems', [sel.id]);
      });
      assert.deepEqual(
        items.map((i) => [i.kind, i.text]),
        [
          ['user', 'hello'],
          ['assistant', 'Hello from the model'],
        ],
      );
      // SIGTERM shuts the program down as a quit does, and it ends cleanly.
      await page.close();
      assert.deepEqual(await bridge.stop(), { code: 0, signal: null });
    } finally {
      await page.close();
      await bridge.stop();
      await model.close();
    }
  });
});

// Opens the program's page, waits for its greeting and records its events from then on.
async function openRecorded(page, bridge) {
  await page.goto(bridge.url);
  await page.getByText(/^Lumect v-dev ready\./).waitFor();
  await recordEvents(page);
}

// A file's lines once it has at least count of them.
async function fileLines(file, count) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const lines = existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
    if (lines.length >= count) return lines;
    if (Date.now() > deadline) throw new Error(`${file} has ${lines.length} lines, not ${count}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('two conversations over the bridge', () => {
  const title =
    'a conversation left running in the background finishes unseen, marked unread and notified; ' +
    'selecting it replays it';
  test(title, { skip: !appBinary }, async () => {
    // The slow answer sends its first piece, then waits until the test lets it finish.
    const slowRest = gate();
    const model = await startModelServer((prompt) =>
      prompt === 'slow question' ? ['First piece, ', slowRest.opened, 'second piece.'] : ['Hello from the model'],
    );
    const bridge = await startBridge(
      appBinary,
      (home) => configureModel(home, model),
      (home) => ({ LUMECT_VERIFY_NOTIFICATIONS: path.join(home.root, 'notifications.jsonl') }),
    );
    const capture = path.join(bridge.home.root, 'notifications.jsonl');
    const page = await browser.newPage();
    const call = boundCall(page);
    try {
      await openRecorded(page, bridge);

      // A: its answer starts streaming to the page, then holds.
      const a = await call('GetConversationSelection');
      assert.equal(a.id, '');
      let mark = await eventCount(page);
      await call('SendPrompt', 'slow question');
      const aID = (await nextEvent(page, mark, 'session:created')).data.id;
      await nextEvent(page, mark, 'agent:message-delta', { Delta: 'First piece, ' });

      // B: a new conversation, selected; its own answer streams to the page.
      await call('NewSession');
      const b = await call('GetConversationSelection');
      assert.notEqual(b.key, a.key);
      assert.equal(b.id, '');
      const bLoaded = await nextEvent(page, mark, 'session:loaded', { key: b.key });
      assert.deepEqual(bLoaded.data, { id: '', key: b.key, items: [], busy: false });
      await call('SendPrompt', 'hello');
      const bDone = await nextEvent(page, bLoaded.index, 'agent:done');
      const bStream = (await recorded(page)).slice(bLoaded.index + 1, bDone.index);
      assert.deepEqual(
        bStream.filter((e) => e.name === 'agent:message-delta').map((e) => e.data.Delta),
        ['Hello from the model'],
      );
      const bID = (await call('GetConversationSelection')).id;
      assert.ok(bID && bID !== aID, bID);

      // A finishes in the background: the page hears of it only through the activity and the
      // notification.
      mark = await eventCount(page);
      slowRest.open();
      const note = await nextEvent(page, mark, 'desktop:notification');
      assert.deepEqual(note.data, { id: aID, kind: 'finished' });
      const activity = await nextEvent(page, note.index, 'desktop:activity');
      assert.deepEqual(activity.data, [
        { id: aID, busy: false, unread: true, waiting: false },
        { id: bID, busy: false, unread: false, waiting: false },
      ]);
      assert.deepEqual(await fileLines(capture, 1), [
        '{"Kind":"desktop","Title":"Lumect","Body":"Conversation finished"}',
      ]);
      const whileAway = (await recorded(page)).slice(mark).map((e) => e.name);
      assert.deepEqual(
        whileAway.filter((n) => !n.startsWith('desktop:')),
        [],
        `events of the background conversation reached the page: ${whileAway}`,
      );

      // Selecting A shows its whole answer at once, and clears its unread mark.
      mark = await eventCount(page);
      await call('SelectConversation', a.key);
      const replayEnd = await nextEvent(page, mark, 'desktop:activity');
      const replay = (await recorded(page)).slice(mark, replayEnd.index + 1);
      assert.deepEqual(
        replay.map((e) => e.name),
        ['session:loaded', 'queue:changed', 'desktop:activity'],
      );
      const { items, ...loaded } = replay[0].data;
      assert.deepEqual(loaded, { id: aID, key: a.key, busy: false });
      assert.deepEqual(
        items.map((i) => [i.kind, i.text, i.done]),
        [
          ['user', 'slow question', true],
          ['assistant', 'First piece, second piece.', true],
        ],
      );
      assert.deepEqual(replay[1].data, []);
      assert.deepEqual(replayEnd.data[0], { id: aID, busy: false, unread: false, waiting: false });

      // Loading A by a prefix of its id from B selects the open conversation again, rather
      // than opening the session a second time.
      let shared = 0;
      while (aID[shared] === bID[shared]) shared++;
      const prefix = aID.slice(0, Math.max(shared + 1, 3));
      assert.ok(prefix.length < aID.length, `${aID} and ${bID} differ only in their last character`);
      await call('SelectConversation', b.key);
      mark = await eventCount(page);
      await call('LoadSession', prefix);
      assert.deepEqual(await call('GetConversationSelection'), { key: a.key, id: aID });
      const reloaded = await nextEvent(page, mark, 'session:loaded');
      assert.equal(reloaded.data.key, a.key);
      assert.equal(reloaded.data.items.length, 2);
      assert.deepEqual(
        (await call('GetConversationActivity')).map((e) => e.id),
        [aID, bID],
      );
      assert.deepEqual(model.prompts, ['slow question', 'hello']);
    } finally {
      slowRest.open();
      await page.close();
      await bridge.stop();
      await model.close();
    }
  });
});

// The names in a folder, or none when it does not exist.
const names = (dir) => (existsSync(dir) ? readdirSync(dir) : []);

describe('stop-and-delete over the bridge', () => {
  test('a running conversation is stopped and its stored session goes to the Trash', { skip: !appBinary }, async () => {
    // The answer sends its first piece and then holds until the test ends: only the stop ends it.
    const never = gate();
    const model = await startModelServer(() => ['Working on it, ', never.opened, 'never sent.']);
    const bridge = await startBridge(appBinary, (home) => configureModel(home, model));
    const page = await browser.newPage();
    const call = boundCall(page);
    try {
      await openRecorded(page, bridge);
      const mark = await eventCount(page);
      await call('SendPrompt', 'long task');
      const id = (await nextEvent(page, mark, 'session:created')).data.id;
      await nextEvent(page, mark, 'agent:message-delta', { Delta: 'Working on it, ' });
      const sessions = path.join(bridge.home.env.XDG_STATE_HOME, 'lumect', 'sessions');
      assert.ok(names(sessions).some((n) => n.includes(id)), `no stored file of ${id} in ${names(sessions)}`);

      // A plain delete refuses while the turn runs; stop-and-delete stops it first.
      const refused = await page.evaluate(
        (id) => window.__lumectRuntime.call('DeleteSession', [id]).then(() => 'deleted', String),
        id,
      );
      assert.equal(refused, 'stop this conversation before deleting it');
      await call('StopAndDeleteSession', id);
      await nextEvent(page, mark, 'session:deleted', { id });

      assert.deepEqual(names(sessions).filter((n) => n.includes(id)), []);
      const trashed = names(path.join(bridge.home.env.XDG_DATA_HOME, 'Trash', 'files'));
      assert.ok(trashed.some((n) => n.includes(id)), `the Trash holds ${trashed}`);
      assert.deepEqual(
        (await call('ListSessions')).map((s) => s.id ?? s.ID),
        [],
      );
      // The window goes on with a fresh conversation.
      assert.equal((await call('GetConversationSelection')).id, '');
    } finally {
      never.open();
      await page.close();
      await bridge.stop();
      await model.close();
    }
  });
});
