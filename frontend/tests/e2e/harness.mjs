// Shared pieces of the desktop end-to-end tests: a temporary home for the program, the demo
// program's report lines, the scripted model service, an Xvfb display and headless Chromium.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const demoBinary = process.env.LUMECT_WEBVIEW_DEMO;
export const appBinary = process.env.LUMECT_APP;
export const outDir = process.env.LUMECT_E2E_OUT ?? mkdtempSync(path.join(tmpdir(), 'lumect-e2e-out-'));
mkdirSync(outDir, { recursive: true });

// A fresh home with its XDG folders: the program and WebKit never see the real one.
export function tempHome() {
  const root = mkdtempSync(path.join(tmpdir(), 'lumect-e2e-'));
  const env = {
    HOME: root,
    XDG_CONFIG_HOME: path.join(root, '.config'),
    XDG_DATA_HOME: path.join(root, '.local/share'),
    XDG_STATE_HOME: path.join(root, '.local/state'),
    XDG_CACHE_HOME: path.join(root, '.cache'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    // The desktop program's start-up update check asks a closed loopback port.
    LUMECT_RELEASE_HOST: '127.0.0.1:9',
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// A started program whose "REPORT <key> <json>" lines are collected; waitFor resolves with a
// report's value once it came.
export function startProgram(binary, args, env, { cwd } = {}) {
  const child = spawn(binary, args, {
    cwd,
    env: { ...process.env, NO_AT_BRIDGE: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const reports = new Map();
  const waiters = [];
  const lines = [];
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    const m = /^REPORT (\S+) (.*)$/.exec(line);
    if (m) reports.set(m[1], JSON.parse(m[2]));
    for (const w of waiters.splice(0)) w();
  });
  const until = (pred, what, ms) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`no ${what} within ${ms} ms; output:\n${lines.join('\n')}\n${stderr}`)),
        ms,
      );
      const check = () => {
        const v = pred();
        if (v !== undefined) {
          clearTimeout(timer);
          resolve(v);
        } else waiters.push(check);
      };
      check();
    });
  return {
    child,
    exited,
    reports,
    stderr: () => stderr,
    waitFor: (key, ms = 60000) => until(() => reports.get(key), `report ${key}`, ms),
    // The first output line that matches re.
    line: (re, ms = 60000) => until(() => lines.find((l) => re.test(l)), `a line matching ${re}`, ms),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// An X server of our own on a free display number. It is not reset when its last client goes:
// a program started just then would find no display.
export async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    x.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display, stop: () => x.kill('SIGTERM') };
}

export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A scripted model service on 127.0.0.1 speaking the streamed chat-completions protocol: the
// model "m"'s details and one streamed answer per prompt. script(prompt) gives the answer's
// steps: a text is sent as one piece at once, a promise holds the rest of the answer until it
// settles, so a test decides when a turn ends; {toolCall: {id, name, args}} asks for a tool call
// (the next request then carries its result, with the same prompt). script also gets the number
// of the request, from 1. prompts lists the prompts in the order they came. models, when given,
// is the service's model listing ("/v1/models"). With whole, a request that is not streamed (an
// annotation) gets the script's texts as one answer; without it every answer is streamed.
export async function startModelServer(script = () => ['Hello from the model'], { models, whole } = {}) {
  const chunk = (delta, finish = null) =>
    JSON.stringify({
      id: 'c1',
      object: 'chat.completion.chunk',
      choices: [{ index: 0, delta, finish_reason: finish }],
    });
  const send = (res, data) => res.write(`data: ${data}\n\n`);
  const prompts = [];
  const server = http.createServer((req, res) => {
    // A held answer whose client went away is written to a closed socket: nothing to report.
    res.on('error', () => {});
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => {
      body += d;
    });
    req.on('end', async () => {
      if (req.method === 'GET' && req.url === '/v1/models' && models) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ data: models }));
      } else if (req.method === 'GET' && req.url === '/v1/models/m') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ id: 'm', context_length: 131072 }));
      } else if (req.method === 'POST' && req.url === '/v1/chat/completions' && whole && !streamed(body)) {
        // A request outside the conversation (a summary, an annotation): one whole answer of the
        // script's texts.
        const prompt = lastUserText(body);
        prompts.push(prompt);
        let text = '';
        for (const step of script(prompt, prompts.length)) {
          if (typeof step === 'string') text += step;
          else if (step && !step.toolCall) await step;
        }
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ id: 'c1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] }));
      } else if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        const prompt = lastUserText(body);
        prompts.push(prompt);
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        let finish = 'stop';
        let calls = 0;
        for (const step of script(prompt, prompts.length)) {
          if (typeof step === 'string') {
            send(res, chunk({ content: step }));
          } else if (step && step.toolCall) {
            const { id, name, args } = step.toolCall;
            const call = { index: calls++, id, type: 'function', function: { name, arguments: JSON.stringify(args) } };
            send(res, chunk({ tool_calls: [call] }));
            finish = 'tool_calls';
          } else {
            await step;
          }
        }
        send(res, chunk({}, finish));
        send(res, JSON.stringify({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 4 } }));
        send(res, '[DONE]');
        res.end();
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    prompts,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

function streamed(body) {
  try {
    return JSON.parse(body).stream === true;
  } catch {
    return true;
  }
}

// The text of the request's last user message (its text parts joined when it has parts).
function lastUserText(body) {
  let messages = [];
  try {
    messages = JSON.parse(body).messages ?? [];
  } catch {
    return '';
  }
  const user = messages.filter((m) => m.role === 'user').at(-1);
  if (!user) return '';
  if (typeof user.content === 'string') return user.content;
  if (!Array.isArray(user.content)) return '';
  return user.content
    .filter((p) => p.type === 'text')
    .map((p) => p.text)
    .join('');
}

// Headless Chromium with a home of its own (it keeps files there, a certificate store among
// them); closing the browser removes that home too.
export async function launchBrowser() {
  const home = tempHome();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: chromiumArgs,
    env: { ...process.env, ...home.env },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    home.remove();
  };
  return browser;
}

// Points the program in home at the model service.
export function configureModel(home, model) {
  const dir = path.join(home.env.XDG_CONFIG_HOME, 'lumect');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    path.join(dir, 'config.yaml'),
    `provider:\n  type: openai\n  base_url: ${model.url}\n  api_key: test\n  model_id: m\n`,
  );
}

// Has the program's conversations work in dir: with nothing remembered they would start in a
// sandbox folder of their own.
export function useWorkFolder(home, dir) {
  const config = path.join(home.env.XDG_CONFIG_HOME, 'lumect');
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, 'gui-location.json'), JSON.stringify({ sandbox: false, path: dir }));
}

// A promise with its resolve at hand.
export function gate() {
  let open;
  const opened = new Promise((resolve) => {
    open = resolve;
  });
  return { opened, open };
}

// Every event the page receives from now on, in order, as {name, data} in window.__events.
export async function recordEvents(page) {
  await page.evaluate(() => {
    const rt = window.__lumectRuntime;
    const receive = rt.receive.bind(rt);
    window.__events = [];
    rt.receive = (messages) => {
      for (const m of messages) {
        if (m.event !== undefined) window.__events.push({ name: m.event, data: m.data ?? null });
      }
      receive(messages);
    };
  });
}

export const recorded = (page) => page.evaluate(() => window.__events);
export const eventCount = (page) => page.evaluate(() => window.__events.length);

// The first recorded event at or after position from with that name whose value has the given
// entries, once it came: {index, name, data}.
export async function nextEvent(page, from, name, entries = {}) {
  const handle = await page.waitForFunction(
    ({ from, name, entries }) => {
      const events = window.__events;
      for (let i = from; i < events.length; i++) {
        const e = events[i];
        if (e.name !== name) continue;
        const data = e.data ?? {};
        if (Object.entries(entries).every(([k, v]) => data[k] === v)) return { index: i, ...e };
      }
      return null;
    },
    { from, name, entries },
    { timeout: 60000 },
  );
  return handle.jsonValue();
}

// A bound method called from the page, as the page's own code calls it. refused gives the text
// of its failure instead ('resolved' when it did not fail).
export const boundCall =
  (page) =>
  (method, ...args) =>
    page.evaluate(({ method, args }) => window.__lumectRuntime.call(method, args), { method, args });
export const refusal =
  (page) =>
  (method, ...args) =>
    page.evaluate(
      ({ method, args }) => window.__lumectRuntime.call(method, args).then(() => 'resolved', String),
      { method, args },
    );

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Tries again every `every` ms until attempt gives a value other than undefined. A failed attempt
// is tried again too, up to the deadline, unless its error is marked fatal.
export async function until(attempt, what, ms = 60000, every = 100) {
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
    await sleep(every);
  }
}

// Sends a prompt as a person does: the text into the composer's box, then Ctrl+Enter.
export async function sendThroughComposer(page, text) {
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill(text);
  await box.press('Control+Enter');
}

// Waits until the last turn has ended: the program said so (the composer offers Send again, not
// Stop) and nothing in the transcript streams.
export function turnEndedOn(page) {
  return page.waitForFunction(
    () =>
      document.querySelector('.composer .send-button') !== null &&
      document.querySelectorAll('.chat-viewport .message-item.streaming').length === 0 &&
      // Blocks of an answer wait for a frame's budget to render.
      document.querySelectorAll('.chat-viewport .md-pending').length === 0,
  );
}

// A fresh home pointed at the model service whose conversations work in its folder "work".
export function homeWithWork(model) {
  const home = tempHome();
  configureModel(home, model);
  const work = path.join(home.root, 'work');
  useWorkFolder(home, work);
  mkdirSync(work);
  return { home, work };
}

// A new page of browser on url, the program's page, whose errors are kept in page.errors.
// initScript runs in the page before its own scripts.
export async function openPage(browser, url, { viewport, initScript } = {}) {
  const page = await browser.newPage(viewport ? { viewport } : {});
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  if (initScript) await page.addInitScript(initScript);
  await page.goto(url);
  return page;
}

// The program through the bridge with its own model service (answering with script), home and
// browser, working in the home's "work" folder, which prepare(work) may fill first; env adds to
// the program's environment, whole goes to startModelServer. close ends all of them; a set-up
// that failed half-way ends what it started.
export async function bridgeScenario(script, { prepare, viewport, initScript, models, env, whole } = {}) {
  const s = {};
  s.close = async () => {
    await s.browser?.close();
    await s.program?.stop();
    s.home?.remove();
    await s.model?.close();
  };
  try {
    s.model = await startModelServer(script, { models, whole });
    ({ home: s.home, work: s.work } = homeWithWork(s.model));
    prepare?.(s.work);
    s.program = startProgram(appBinary, ['--web-bridge'], { ...s.home.env, ...env }, { cwd: s.work });
    const url = await s.program.line(/^http:/);
    s.browser = await launchBrowser();
    s.page = await openPage(s.browser, url, { viewport, initScript });
  } catch (err) {
    await s.close();
    throw err;
  }
  return s;
}

// The program's real window on an Xvfb display, as a person meets it: a caret that does not
// blink (a settled screen to capture), the window found on the screen, and x11 to run an X client
// there (given an input, the client reads it and its output is not read: xclip then stays behind
// as the clipboard's owner and must not hold the test's pipes open). running throws, fatally,
// once the program has ended. geometry() gives the window's place and size on the screen.
export async function realWindow(xvfb, home, { cwd } = {}) {
  mkdirSync(path.join(home.env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
  writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\n');
  const x11 = (program, args, input) =>
    execFileSync(program, args, {
      env: { ...process.env, DISPLAY: xvfb.display },
      timeout: 10000,
      input,
      stdio: input === undefined ? ['ignore', 'pipe', 'pipe'] : ['pipe', 'ignore', 'ignore'],
    })?.toString() ?? '';
  const program = startProgram(
    appBinary,
    [],
    { ...home.env, DISPLAY: xvfb.display, GDK_BACKEND: 'x11', WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
    { cwd },
  );
  const running = () => {
    if (program.child.exitCode !== null || program.child.signalCode !== null) {
      throw Object.assign(new Error(`the program ended: ${program.stderr()}`), { fatal: true });
    }
  };
  try {
    const win = await until(() => {
      running();
      return x11('xdotool', ['search', '--onlyvisible', '--name', '^Lumect$']).trim().split('\n')[0] || undefined;
    }, 'window');
    const geometry = () => {
      const g = Object.fromEntries(
        x11('xdotool', ['getwindowgeometry', '--shell', win])
          .trim()
          .split('\n')
          .map((l) => l.split('=')),
      );
      return { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
    };
    return { program, win, x11, running, geometry };
  } catch (err) {
    await program.stop();
    throw err;
  }
}

// The sidebar's grey: it begins right under the page's top bar, at the page's left edge.
export const SIDEBAR_GREY = 'F5F5F5';

// Where the sidebar's top left corner lies on the screen, once the page shows, from captures into
// shot.
export function sidebarOnScreen({ x11, running }, shot) {
  const firstGrey = (crop) =>
    execFileSync('convert', [shot, '-crop', crop, 'txt:-'])
      .toString()
      .split('\n')
      .find((l) => l.includes(`#${SIDEBAR_GREY}`));
  return until(() => {
    running();
    x11('import', ['-window', 'root', shot]);
    const row = firstGrey('1x600+100+0');
    if (!row) return undefined;
    const top = Number(/^\d+,(\d+):/.exec(row)[1]);
    const column = firstGrey(`300x1+0+${top + 100}`);
    if (!column) return undefined;
    return { left: Number(/^(\d+),/.exec(column)[1]), top };
  }, 'the page on the screen');
}

// A capture of the screen into shot once it is settled: the same picture twice in a row.
export function settledCapture({ x11, running }, shot, what = 'a settled screen') {
  let last = '';
  return until(
    () => {
      running();
      x11('import', ['-window', 'root', shot]);
      const sig = execFileSync('convert', [shot, '-format', '%#', 'info:']).toString();
      const settled = sig === last;
      last = sig;
      return settled ? sig : undefined;
    },
    what,
    60000,
    500,
  );
}
