// A conversation on a remote agent: the program starts the terminal program's agent server over a
// real ssh to a loopback sshd of the test's own (and through a stand-in kubectl whose exec runs a
// login shell here and whose port-forward is socat), streams a turn, shows and answers a remote
// approval, drops the remote children when it goes back to the local agent, notices a server
// that died, reports servers that fail to start, and runs nothing for a host that is an option.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { userInfo } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  appBinary,
  configureModel,
  eventCount,
  launchBrowser,
  nextEvent,
  openPage,
  recordEvents,
  recorded,
  startModelServer,
  startProgram,
  tempHome,
  until,
} from './harness.mjs';

const cliBinary = process.env.LUMECT_CLI;
const sshd = '/usr/sbin/sshd';
const user = userInfo().username;

const served = new Map();
function script(prompt) {
  const n = served.get(prompt) ?? 0;
  served.set(prompt, n + 1);
  if (prompt.startsWith('write ') && n === 0) {
    const name = prompt.slice('write '.length);
    return [{ toolCall: { id: `w-${name}`, name: 'write_file', args: { path: name, content: 'remote\n' } } }];
  }
  return ['Remote ', 'answer.'];
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// Processes by /proc: the children of pid, and those whose environment holds a marker.
function procEntries() {
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d));
}
function childrenOf(pid) {
  const out = [];
  for (const d of procEntries()) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (Number(fields[1]) === pid) out.push({ pid: Number(d), comm });
    } catch {}
  }
  return out;
}
function serversOf(marker) {
  const out = [];
  for (const d of procEntries()) {
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      if (!cmd.includes('--serve\0')) continue;
      if (readFileSync(`/proc/${d}/environ`, 'utf8').includes(marker)) out.push(Number(d));
    } catch {}
  }
  return out;
}
const alive = (pid) => existsSync(`/proc/${pid}`);

function writeScript(file, text) {
  writeFileSync(file, text);
  chmodSync(file, 0o755);
}

// The remote side: a home whose login profile puts the built program first on PATH, works in its
// own folder and points the program at the model service. sshd runs as the current user on a
// free loopback port and knows one throw-away key.
async function startRemote(model) {
  const remote = tempHome();
  configureModel(remote, model);
  const root = remote.root;
  const bin = path.join(root, 'bin');
  const work = path.join(root, 'work');
  mkdirSync(bin);
  mkdirSync(work);
  symlinkSync(cliBinary, path.join(bin, 'lumect'));
  const env = Object.entries(remote.env)
    .map(([k, v]) => `export ${k}='${v}'`)
    .join('\n');
  writeFileSync(
    path.join(root, '.profile'),
    `${env}\nexport PATH='${bin}':$PATH\nexport ASAN_OPTIONS=detect_leaks=0\nexport LUMECT_REMOTE_MARK='${root}'\ncd '${work}'\n`,
  );
  for (const name of ['host', 'user']) {
    const r = spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(root, `${name}_key`)]);
    if (r.status !== 0) throw new Error(`ssh-keygen: ${r.stderr}`);
  }
  writeFileSync(path.join(root, 'authorized_keys'), readFileSync(path.join(root, 'user_key.pub')));
  const port = await freePort();
  writeFileSync(
    path.join(root, 'sshd_config'),
    [
      `Port ${port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${path.join(root, 'host_key')}`,
      `AuthorizedKeysFile ${path.join(root, 'authorized_keys')}`,
      'StrictModes no',
      'UsePAM no',
      'PidFile none',
      'PermitRootLogin yes',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      // sshd takes the home from the password database: the session's shell gets ours.
      `SetEnv HOME=${root}`,
      '',
    ].join('\n'),
  );
  // sshd started by root refuses to run without its privilege-separation folder; another user
  // cannot make it, and its sshd does without.
  try {
    if (!existsSync('/run/sshd')) mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  } catch {}
  const daemon = spawn(sshd, ['-D', '-e', '-f', path.join(root, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  daemon.stderr.on('data', (d) => {
    log += d;
  });
  await until(() => (log.includes('Server listening') ? true : undefined), 'sshd listening', 20000).catch((err) => {
    daemon.kill('SIGKILL');
    throw new Error(`${err.message}\n${log}`);
  });
  return { remote, root, work, port, daemon, log: () => log };
}

// The desktop side's own programs, first on its PATH: ssh with the test's client settings (the
// user's ~/.ssh/config comes from the password database, not HOME), and the stand-in kubectl.
function localPrograms(home, remoteRoot, port) {
  const bin = path.join(home.root, 'bin');
  mkdirSync(bin);
  const log = path.join(home.root, 'ssh.log');
  const config = path.join(home.root, 'ssh_config');
  writeFileSync(
    config,
    [
      'Host 127.0.0.1',
      `  Port ${port}`,
      `  IdentityFile ${path.join(remoteRoot, 'user_key')}`,
      '  UserKnownHostsFile /dev/null',
      '  StrictHostKeyChecking no',
      '  BatchMode yes',
      '  LogLevel ERROR',
      '',
    ].join('\n'),
  );
  writeScript(path.join(bin, 'ssh'), `#!/bin/sh\necho "$*" >> '${log}'\nexec /usr/bin/ssh -F '${config}' "$@"\n`);
  const mode = path.join(home.root, 'kubectl.mode');
  writeScript(
    path.join(bin, 'kubectl'),
    `#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in --context|-n) shift 2 ;; *) break ;; esac; done
cmd=$1; shift
case "$cmd" in
exec)
  [ "$1" = -i ] && shift
  shift; [ "$1" = -- ] && shift
  case "$(cat '${mode}' 2>/dev/null)" in
  silent) exit 1 ;;
  noisy) for l in a b c d e f; do echo $l >&2; done; exit 1 ;;
  esac
  HOME='${remoteRoot}' exec "$@" ;;
port-forward)
  l=\${2%%:*}; r=\${2##*:}
  exec socat TCP-LISTEN:$l,bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:$r ;;
esac
exit 2
`,
  );
  return { bin, log, mode };
}

const sshReady = cliBinary && existsSync(sshd) && spawnSync('which', ['socat']).status === 0;

const skip = !appBinary || !cliBinary
  ? 'no built programs'
  : !sshReady
    ? 'openssh-server and socat are not installed (scripts/setup)'
    : false;

describe('connections to a remote agent', { skip }, () => {
  let model;
  let remote;
  let home;
  let local;
  let program;
  let browser;
  let page;
  let call;
  let refusal;

  before(async () => {
    model = await startModelServer(script);
    remote = await startRemote(model);
    home = tempHome();
    configureModel(home, model);
    const work = path.join(home.root, 'work');
    mkdirSync(work);
    local = localPrograms(home, remote.root, remote.port);
    program = startProgram(appBinary, ['--web-bridge'], { ...home.env, PATH: `${local.bin}:${process.env.PATH}` }, { cwd: work });
    const url = await program.line(/^http:/);
    browser = await launchBrowser();
    page = await openPage(browser, url, { viewport: { width: 1200, height: 800 } });
    await page.getByText(/^Lumect v-dev ready\./).waitFor();
    await recordEvents(page);
    call = (method, ...args) => page.evaluate(({ method, args }) => window.__lumectRuntime.call(method, args), { method, args });
    refusal = (method, ...args) =>
      page.evaluate(({ method, args }) => window.__lumectRuntime.call(method, args).then(() => 'resolved', String), { method, args });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    remote?.daemon.kill('SIGTERM');
    for (const pid of remote ? serversOf(remote.root) : []) process.kill(pid, 'SIGKILL');
    home?.remove();
    remote?.remote.remove();
    await model?.close();
  });

  // A prompt that streams the server's answer, then one whose file write the user approves.
  async function remoteTurns(tag) {
    let mark = await eventCount(page);
    await call('SendPrompt', `hello ${tag}`);
    const delta = await nextEvent(page, mark, 'agent:message-delta');
    assert.ok(JSON.stringify(delta.data).includes('Remote'));
    await nextEvent(page, mark, 'agent:done');
    assert.ok(model.prompts.some((p) => p.includes(`hello ${tag}`)));

    mark = await eventCount(page);
    const file = `${tag}.txt`;
    await call('SendPrompt', `write ${file}`);
    const request = await nextEvent(page, mark, 'agent:approval-request');
    assert.equal(request.data.toolName, 'write_file');
    assert.equal(existsSync(path.join(remote.work, file)), false);
    await call('SendApproval', true);
    await nextEvent(page, mark, 'agent:tool-result', { ID: `w-${file}` });
    await nextEvent(page, mark, 'agent:done');
    assert.equal(readFileSync(path.join(remote.work, file), 'utf8'), 'remote\n');
  }

  // Back to the local agent: a new local draft, and the remote children and server are gone.
  async function backToLocal(children) {
    const mark = await eventCount(page);
    await call('ConnectLocal');
    const loaded = await nextEvent(page, mark, 'session:loaded');
    assert.equal(loaded.data.id, '');
    const state = await call('GetConnectionState');
    assert.equal(state.kind, 'local');
    assert.equal(state.connected, true);
    await until(() => (children.every((c) => !alive(c.pid)) ? true : undefined), 'the remote children to be reaped', 20000);
    await until(() => (serversOf(remote.root).length === 0 ? true : undefined), 'the remote server to stop', 20000);
    // The relay of the connection that went ends no turn: none was running.
    assert.deepEqual(
      (await recorded(page)).slice(mark).filter((e) => e.name === 'agent:done'),
      [],
    );
  }

  let sshProfile;

  test('an SSH connection runs the remote agent, and the local one comes back with its children gone', async () => {
    const mark = await eventCount(page);
    const state = await call('CreateSSHConnection', { name: '', host: '127.0.0.1', port: remote.port, user });
    assert.equal(state.kind, 'ssh');
    assert.equal(state.targetLabel, `ssh ${user}@127.0.0.1`);
    assert.equal(state.connected, true);
    sshProfile = state.profileId;
    const loaded = await nextEvent(page, mark, 'session:loaded');
    assert.equal(loaded.data.id, await call('GetCurrentSession'));
    const changed = await nextEvent(page, mark, 'connection:changed', { kind: 'ssh' });
    assert.equal(changed.data.connected, true);
    assert.equal(serversOf(remote.root).length, 1);

    const profiles = await call('ListConnections');
    assert.deepEqual(
      profiles.map((p) => p.kind),
      ['local', 'ssh'],
    );
    const stored = JSON.parse(readFileSync(path.join(home.env.XDG_CONFIG_HOME, 'lumect', 'gui-connections.json'), 'utf8'));
    assert.equal(stored.activeProfileId, sshProfile);

    await remoteTurns('ssh');

    // The conversation's reads come from the server; what only a local one can do is refused.
    const open = await call('GetCurrentSession');
    assert.ok(open);
    const listed = await call('ListSessions');
    assert.deepEqual(
      listed.filter((r) => r.active).map((r) => r.id),
      [open],
    );
    assert.ok((await call('GetSessionItems', open)).some((i) => i.text === 'hello ssh'));
    assert.equal(await call('GetWorkingDirectory'), remote.work);
    assert.equal((await call('GetProviderInfo')).model, 'm');
    assert.deepEqual(await call('GetSessionLocation'), { sandbox: false, path: remote.work, lastPath: '', remote: true });
    assert.equal((await call('GetTurnState')).canCancel, false);
    assert.equal((await call('GetApprovalMode')).remote, true);
    for (const [method, args, text] of [
      ['NewSession', [], 'background conversations currently require a local connection'],
      ['SetUnsafeMode', [true], 'approval mode cannot change during a connection transition or remote session'],
      ['SetSessionLocation', [true, ''], 'location selection is available for local connections only'],
      ['ListModelProviders', [], 'model switching is currently available for local connections only'],
      ['RenameSession', [open, 'New title'], 'renaming remote conversations is not supported yet'],
    ]) {
      assert.equal(await refusal(method, ...args), text, method);
    }

    const children = childrenOf(program.child.pid).filter((c) => c.comm === 'ssh');
    assert.ok(children.length >= 2, `ssh children: ${JSON.stringify(children)}`);
    await backToLocal(children);
  });

  test('a server that dies marks the conversation disconnected, and prompts are refused', async () => {
    const mark = await eventCount(page);
    await call('SwitchConnection', sshProfile);
    await nextEvent(page, mark, 'session:loaded');
    const [server] = await until(() => {
      const s = serversOf(remote.root);
      return s.length ? s : undefined;
    }, 'the remote server');
    const killed = Date.now();
    process.kill(server, 'SIGKILL');
    const changed = await nextEvent(page, mark, 'connection:changed', { connected: false });
    const took = Date.now() - killed;
    assert.ok(took < 5000, `disconnected after ${took} ms`);
    assert.equal(changed.data.kind, 'ssh');
    await nextEvent(page, mark, 'agent:error');
    assert.match(await refusal('SendPrompt', 'anyone there?'), /remote connection was lost/);
    await backToLocal([]);
  });

  test('a Kubernetes connection goes through kubectl exec and port-forward', async () => {
    const mark = await eventCount(page);
    const state = await call('CreateKubernetesConnection', { name: 'pod', context: 'kind-test', namespace: 'default', pod: 'agent-0' });
    assert.equal(state.kind, 'kubectl');
    assert.equal(state.targetLabel, 'kubectl kind-test');
    assert.equal(state.connected, true);
    await nextEvent(page, mark, 'session:loaded');
    await remoteTurns('pod');
    const children = childrenOf(program.child.pid).filter((c) => c.comm === 'kubectl' || c.comm === 'socat' || c.comm === 'sh');
    assert.ok(children.length >= 2, `kubectl children: ${JSON.stringify(children)}`);
    await backToLocal(children);
  });

  test('a server that fails to start is reported with what it said', async () => {
    const input = { name: '', context: 'kind-test', namespace: 'default', pod: 'agent-0' };
    for (const [mode, text] of [
      ['silent', 'remote backend exited before reporting ready state'],
      ['noisy', 'remote backend exited: a | b | c | d'],
    ]) {
      writeFileSync(local.mode, mode);
      assert.equal(await refusal('CreateKubernetesConnection', input), text);
    }
    writeFileSync(local.mode, '');
    // A profile whose backend never came up is not kept.
    assert.equal((await call('ListConnections')).filter((p) => p.kind === 'kubectl').length, 1);
    assert.equal((await call('GetConnectionState')).kind, 'local');
  });

  test('a connection whose profile cannot be saved is taken down again', async () => {
    const file = path.join(home.env.XDG_CONFIG_HOME, 'lumect', 'gui-connections.json');
    const kept = readFileSync(file);
    rmSync(file);
    mkdirSync(file);
    try {
      const text = await refusal('CreateKubernetesConnection', { name: '', context: 'kind-test', namespace: 'default', pod: 'agent-0' });
      assert.notEqual(text, 'resolved');
      const state = await call('GetConnectionState');
      assert.equal(state.kind, 'local');
      assert.equal(state.connected, true);
      await until(() => (serversOf(remote.root).length === 0 ? true : undefined), 'the remote server to stop', 20000);
      assert.deepEqual(
        childrenOf(program.child.pid).filter((c) => c.comm === 'kubectl' || c.comm === 'socat'),
        [],
      );
    } finally {
      rmSync(file, { recursive: true });
      writeFileSync(file, kept);
    }
  });

  test('a host that would be an ssh option is refused and nothing runs', async () => {
    const before = existsSync(local.log) ? readFileSync(local.log, 'utf8') : '';
    const text = await refusal('CreateSSHConnection', { name: '', host: '-oProxyCommand=touch x', port: 0, user: '' });
    assert.match(text, /ssh host must not start with "-"/);
    assert.equal(existsSync(local.log) ? readFileSync(local.log, 'utf8') : '', before);
    assert.equal(existsSync(path.join(home.root, 'work', 'x')), false);
    assert.equal((await call('GetConnectionState')).kind, 'local');
  });

  test('quitting the program leaves no remote child or server running', async () => {
    const mark = await eventCount(page);
    await call('SwitchConnection', sshProfile);
    await nextEvent(page, mark, 'session:loaded');
    const children = childrenOf(program.child.pid).filter((c) => c.comm === 'ssh');
    assert.ok(children.length >= 2, `ssh children: ${JSON.stringify(children)}`);
    assert.equal(serversOf(remote.root).length, 1);
    await program.stop();
    await until(() => (children.every((c) => !alive(c.pid)) ? true : undefined), 'the ssh children to end', 20000);
    await until(() => (serversOf(remote.root).length === 0 ? true : undefined), 'the remote server to stop', 20000);
  });
});
