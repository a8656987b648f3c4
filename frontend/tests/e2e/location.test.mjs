// A conversation's working location and its approvals through the bridge: the folder a draft
// works in, refused locations, a saved conversation moved elsewhere, the approval requests of
// file tools with their preview and the answers deny, approve and always, the unsafe switch, and
// a sandboxed conversation whose commands cannot write outside its folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  appBinary,
  boundCall,
  eventCount,
  homeWithWork,
  launchBrowser,
  nextEvent,
  openPage,
  recordEvents,
  recorded,
  refusal,
  startModelServer,
  startProgram,
  tempHome,
} from './harness.mjs';

// Why the sandbox scenario cannot run here, or '' when it can: bubblewrap with the switches the
// program confines its commands with.
function bubblewrapProblem() {
  const probe = spawnSync(
    'bwrap',
    ['--ro-bind', '/', '/', '--unshare-net', '--new-session', '--cap-drop', 'ALL']
      .concat(['--tmpfs', '/tmp', '--die-with-parent', 'true']),
    { encoding: 'utf8', timeout: 10000 },
  );
  if (probe.error) return `bubblewrap cannot run here: ${probe.error.message}`;
  if (probe.status !== 0) return `bubblewrap cannot run here: ${probe.stderr.trim() || `exit ${probe.status}`}`;
  return '';
}
const sandboxSkip = bubblewrapProblem() || false;

// The model's answers by prompt: the answer to its first request, to the next one (which carries
// the first one's tool result), and so on; past the last, a closing sentence.
const plans = new Map();
const asked = new Map();
function script(prompt) {
  const n = (asked.get(prompt) ?? 0) + 1;
  asked.set(prompt, n);
  const plan = plans.get(prompt);
  if (!plan) return ['Hello from the model'];
  return plan[n - 1] ?? [`Finished: ${prompt}.`];
}
const toolCall = (id, name, args) => [{ toolCall: { id, name, args } }];
const edit = (id, from, to) => toolCall(id, 'edit_file', { path: 'draft.txt', old_string: from, new_string: to });

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The program started in home through the bridge, with a page open on it that records its events.
async function open(home, cwd) {
  const program = startProgram(appBinary, ['--web-bridge'], home.env, { cwd });
  const url = await program.line(/^http:/);
  const page = await openPage(browser, url);
  await page.getByText(/^Lumect v-dev ready\./).waitFor();
  await recordEvents(page);
  return { program, page };
}

describe('the first location', { skip: !appBinary }, () => {
  test('with no usable remembered location and no conversation, a new one works in a sandbox', async () => {
    const home = tempHome();
    let opened;
    try {
      // A relative folder in the file is not used.
      const config = path.join(home.env.XDG_CONFIG_HOME, 'lumect');
      mkdirSync(config, { recursive: true });
      writeFileSync(path.join(config, 'gui-location.json'), JSON.stringify({ sandbox: false, path: 'work' }));
      opened = await open(home, home.root);
      const got = await boundCall(opened.page)('GetSessionLocation');
      assert.deepEqual(got, { sandbox: true, path: got.path, lastPath: '', remote: false });
      assert.equal(path.dirname(got.path), path.join(home.env.XDG_STATE_HOME, 'lumect', 'sandboxes'));
    } finally {
      await opened?.page.close();
      await opened?.program.stop();
      home.remove();
    }
  });
});

describe('the working location and approvals over the bridge', { skip: !appBinary }, () => {
  let model;
  let home;
  let program;
  let page;
  let call;
  let refused;
  // The conversation starts in work; other is the folder it is moved to.
  let work;
  let other;

  before(async () => {
    model = await startModelServer(script);
    ({ home, work } = homeWithWork(model));
    other = path.join(home.root, 'other');
    mkdirSync(other);
    writeFileSync(path.join(other, 'probe.txt'), 'probe in the other folder\n');
    writeFileSync(path.join(work, 'a-file.txt'), 'not a folder\n');
    ({ program, page } = await open(home, work));
    call = boundCall(page);
    refused = refusal(page);
  });

  after(async () => {
    await page?.close();
    await program?.stop();
    home?.remove();
    await model?.close();
  });

  const locationFile = () => path.join(home.env.XDG_CONFIG_HOME, 'lumect', 'gui-location.json');
  const location = (sandbox, where, lastPath) => ({ sandbox, path: where, lastPath, remote: false });

  // Sends a prompt and waits for its turn to end; gives the events of the turn.
  async function prompt(text) {
    const mark = await eventCount(page);
    await call('SendPrompt', text);
    const done = await nextEvent(page, mark, 'agent:done');
    return { events: (await recorded(page)).slice(mark, done.index + 1) };
  }
  const toolResult = (events, id) => events.find((e) => e.name === 'agent:tool-result' && e.data.ID === id)?.data;

  test('a fresh conversation works in the remembered folder', async () => {
    assert.deepEqual(await call('GetSessionLocation'), location(false, work, ''));
  });

  test('a relative path, a file and a missing folder are refused and change nothing', async () => {
    const mark = await eventCount(page);
    const cases = [
      ['relative/folder', 'choose an absolute folder path'],
      ['  ', 'choose an absolute folder path'],
      ['~someone/work', 'choose an absolute folder path'],
      [path.join(work, 'a-file.txt'), 'choose a folder, not a file'],
      [path.join(work, 'missing'), /: no such file or directory$/i],
    ];
    for (const [where, want] of cases) {
      const got = await refused('SetSessionLocation', false, where);
      if (typeof want === 'string') assert.equal(got, want, where);
      else assert.match(got, want, where);
    }
    assert.deepEqual(await call('GetSessionLocation'), location(false, work, ''));
    // A later event shows that none came before it.
    await call('SetUnsafeMode', false);
    const marker = await nextEvent(page, mark, 'approval:mode-changed');
    assert.deepEqual(
      (await recorded(page)).slice(mark, marker.index).filter((e) => e.name.startsWith('location:')),
      [],
    );
  });

  test('a draft moved to another folder runs its tools there, and the folder is remembered once saved', async () => {
    plans.set('read the probe', [toolCall('read_1', 'read_file', { path: 'probe.txt' })]);
    let mark = await eventCount(page);
    // The path is cleaned before it is used.
    await call('SetSessionLocation', false, `${other}/sub/../`);
    const changed = await nextEvent(page, mark, 'location:changed');
    assert.deepEqual(changed.data, location(false, other, ''));
    // A draft that has its record keeps it: no new conversation is loaded.
    assert.deepEqual(
      (await recorded(page)).slice(mark, changed.index).filter((e) => e.name === 'session:loaded'),
      [],
    );

    const turn = await prompt('read the probe');
    assert.match(toolResult(turn.events, 'read_1').Result, /probe in the other folder/);
    assert.equal(toolResult(turn.events, 'read_1').Error, '');
    assert.ok(turn.events.some((e) => e.name === 'session:created'));
    assert.equal(
      readFileSync(locationFile(), 'utf8'),
      JSON.stringify({ sandbox: false, path: other, lastPath: other, remote: false }),
    );
    assert.deepEqual(await call('GetSessionLocation'), location(false, other, other));

    // Asking for the folder it already works in changes nothing and says nothing.
    mark = await eventCount(page);
    await call('SetSessionLocation', false, other);
    await call('SetUnsafeMode', false);
    const marker = await nextEvent(page, mark, 'approval:mode-changed');
    assert.deepEqual(
      (await recorded(page)).slice(mark, marker.index).map((e) => e.name),
      [],
    );

    // The saved conversation stays in the store; a new draft takes the new folder.
    const saved = (await call('GetConversationSelection')).id;
    assert.ok(saved);
    mark = await eventCount(page);
    await call('SetSessionLocation', false, '~/work');
    const moved = await nextEvent(page, mark, 'location:changed');
    assert.deepEqual(moved.data, location(false, work, other));
    const loaded = (await recorded(page)).slice(mark, moved.index).filter((e) => e.name === 'session:loaded');
    assert.equal(loaded.length, 1);
    const { key, ...draft } = loaded[0].data;
    assert.deepEqual(draft, { id: '', items: [], busy: false });
    assert.deepEqual(await call('GetConversationSelection'), { key, id: '' });
    assert.ok((await call('ListSessions')).some((s) => (s.id ?? s.ID) === saved));
  });

  test('a file edit asks first: its preview, a denial, an approval, and always for that file', async () => {
    const draft = path.join(work, 'draft.txt');
    writeFileSync(draft, 'alpha\n');
    plans.set('edit the draft', [
      edit('edit_1', 'alpha', 'beta'),
      edit('edit_2', 'alpha', 'beta'),
      edit('edit_3', 'beta', 'gamma'),
      edit('edit_4', 'gamma', 'delta'),
    ]);
    const real = realpathSync(draft);
    const scopes = [{ key: `edit_file:file:${real}`, label: `edit_file · ${real}` }];
    assert.deepEqual(await call('GetApprovalMode'), { unsafe: false, remote: false });

    const mark = await eventCount(page);
    await call('SendPrompt', 'edit the draft');
    const first = await nextEvent(page, mark, 'agent:approval-request', { toolCallId: 'edit_1' });
    assert.deepEqual(first.data, {
      toolCallId: 'edit_1',
      toolName: 'edit_file',
      args: { path: 'draft.txt', old_string: 'alpha', new_string: 'beta' },
      subAgentId: '',
      scopes,
    });
    assert.deepEqual(await call('GetApprovalFilePreview', 'edit_1'), {
      path: real,
      before: 'alpha\n',
      after: 'beta\n',
      kind: 'edit_file',
      note: 'Proposed change · snapshot before approval',
    });
    // Answers and previews that do not fit the request on screen are refused.
    const wrong = [
      [['RespondApproval', 'edit_0', 'approve'], 'approval request has already changed'],
      [['RespondApproval', 'edit_1', 'maybe'], 'invalid approval decision'],
      [['GetApprovalFilePreview', 'edit_0'], 'approval request has changed'],
    ];
    for (const [args, want] of wrong) assert.equal(await refused(...args), want, args.join(' '));

    // Denied: the file stays, the model hears of it and the turn goes on.
    await call('RespondApproval', 'edit_1', 'deny');
    const closed = await nextEvent(page, first.index, 'agent:approval-closed');
    const denied = await nextEvent(page, closed.index, 'agent:tool-result', { ID: 'edit_1' });
    assert.match(denied.data.Result, /^Tool call denied by user\./);
    assert.equal(readFileSync(draft, 'utf8'), 'alpha\n');

    // Approved once: the edit is made, and the next edit asks again.
    const second = await nextEvent(page, denied.index, 'agent:approval-request', { toolCallId: 'edit_2' });
    assert.deepEqual(second.data.scopes, scopes);
    await call('RespondApproval', 'edit_2', 'approve');
    const edited = await nextEvent(page, second.index, 'agent:tool-result', { ID: 'edit_2' });
    assert.equal(edited.data.Error, '');
    assert.equal(readFileSync(draft, 'utf8'), 'beta\n');

    // Always: this edit and every later one of the same file go through without asking.
    const third = await nextEvent(page, edited.index, 'agent:approval-request', { toolCallId: 'edit_3' });
    assert.deepEqual((await call('GetApprovalFilePreview', 'edit_3')).after, 'gamma\n');
    await call('RespondApproval', 'edit_3', 'always');
    const done = await nextEvent(page, third.index, 'agent:done');
    const rest = (await recorded(page)).slice(third.index + 1, done.index);
    assert.deepEqual(
      rest.filter((e) => e.name === 'agent:approval-request'),
      [],
    );
    assert.deepEqual(
      rest.filter((e) => e.name === 'agent:tool-result').map((e) => [e.data.ID, e.data.Error]),
      [
        ['edit_3', ''],
        ['edit_4', ''],
      ],
    );
    assert.equal(readFileSync(draft, 'utf8'), 'delta\n');
    assert.equal(await refused('RespondApproval', 'edit_3', 'approve'), 'approval request has already changed');
  });

  test('turning the unsafe mode on answers the waiting request; off asks again', async () => {
    const created = path.join(work, 'new.txt');
    plans.set('write a new file', [toolCall('write_1', 'write_file', { path: 'new.txt', content: 'fresh\n' })]);
    plans.set('write another', [toolCall('write_2', 'write_file', { path: 'other.txt', content: 'another\n' })]);
    const mark = await eventCount(page);
    await call('SendPrompt', 'write a new file');
    const request = await nextEvent(page, mark, 'agent:approval-request', { toolCallId: 'write_1' });
    // A file that is not there yet previews as empty.
    assert.deepEqual(await call('GetApprovalFilePreview', 'write_1'), {
      path: path.join(realpathSync(work), 'new.txt'),
      before: '',
      after: 'fresh\n',
      kind: 'write_file',
      note: 'Proposed change · snapshot before approval',
    });
    assert.equal(existsSync(created), false);

    await call('SetUnsafeMode', true);
    const closed = await nextEvent(page, request.index, 'agent:approval-closed');
    const mode = await nextEvent(page, closed.index, 'approval:mode-changed');
    assert.deepEqual(mode.data, { unsafe: true, remote: false });
    assert.deepEqual(await call('GetApprovalMode'), { unsafe: true, remote: false });
    const written = await nextEvent(page, mode.index, 'agent:tool-result', { ID: 'write_1' });
    assert.equal(written.data.Error, '');
    assert.equal(readFileSync(created, 'utf8'), 'fresh\n');
    await nextEvent(page, written.index, 'agent:done');
    assert.equal(await refused('RespondApproval', 'write_1', 'approve'), 'approval request has already changed');

    // Off again: the next write asks.
    let at = await eventCount(page);
    await call('SetUnsafeMode', false);
    assert.deepEqual((await nextEvent(page, at, 'approval:mode-changed')).data, { unsafe: false, remote: false });
    assert.deepEqual(await call('GetApprovalMode'), { unsafe: false, remote: false });
    at = await eventCount(page);
    await call('SendPrompt', 'write another');
    await nextEvent(page, at, 'agent:approval-request', { toolCallId: 'write_2' });
    assert.equal(existsSync(path.join(work, 'other.txt')), false);
    await call('RespondApproval', 'write_2', 'approve');
    assert.equal((await nextEvent(page, at, 'agent:tool-result', { ID: 'write_2' })).data.Error, '');
    assert.equal(readFileSync(path.join(work, 'other.txt'), 'utf8'), 'another\n');
    await nextEvent(page, at, 'agent:done');
  });

  test('a sandboxed conversation writes in its own folder and nowhere else', { skip: sandboxSkip }, async () => {
    const outside = path.join(work, 'escaped.txt');
    plans.set('use the sandbox', [
      toolCall('sh_1', 'shell', { command: "printf 'made in the sandbox\\n' > made.txt && pwd" }),
      toolCall('sh_2', 'shell', { command: `echo escaped > '${outside}'` }),
    ]);
    // Commands run without asking here: this scenario is about where they may write.
    await call('SetUnsafeMode', true);
    const mark = await eventCount(page);
    await call('SetSessionLocation', true, '');
    const changed = await nextEvent(page, mark, 'location:changed');
    const root = changed.data.path;
    assert.deepEqual(changed.data, location(true, root, work));
    assert.equal(path.dirname(root), path.join(home.env.XDG_STATE_HOME, 'lumect', 'sandboxes'));
    // The folder is made when the sandbox is first built, before the first command.
    assert.equal(existsSync(root), false);

    const turn = await prompt('use the sandbox');
    const made = toolResult(turn.events, 'sh_1');
    assert.equal(made.Error, '');
    assert.match(made.Result, new RegExp(`^${root.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'));
    assert.equal(readFileSync(path.join(root, 'made.txt'), 'utf8'), 'made in the sandbox\n');
    assert.match(toolResult(turn.events, 'sh_2').Result, /Exit code: [1-9]/);
    assert.equal(existsSync(outside), false);
    assert.equal(
      readFileSync(locationFile(), 'utf8'),
      JSON.stringify({ sandbox: true, path: root, lastPath: work, remote: false }),
    );
    assert.deepEqual(await call('GetSessionLocation'), location(true, root, work));
    await call('SetUnsafeMode', false);
  });

  test('the page raised no errors', () => {
    assert.deepEqual(page.errors, []);
  });
});
