// Shared pieces of the desktop end-to-end tests: a temporary home for the program, the demo
// program's report lines, an Xvfb display and headless Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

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
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// A started program whose "REPORT <key> <json>" lines are collected; waitFor resolves with a
// report's value once it came.
export function startProgram(binary, args, env) {
  const child = spawn(binary, args, {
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

// An X server of our own on a free display number.
export async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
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
