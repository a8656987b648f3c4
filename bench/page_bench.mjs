#!/usr/bin/env node
// The desktop page's frame times while an answer streams in, and the time a long stored
// conversation takes to show, measured in headless Chromium against the real program over its
// loopback bridge.
//
//   node bench/page_bench.mjs [path/to/Lumect]      (or LUMECT_APP=path/to/Lumect)
//
// Streaming: one answer of 1,000 deltas, paced as a fast model sends them and, as the worst case,
// all at once; first into a fresh conversation, then at the end of a 2,000-item one. Each frame
// is the time between two requestAnimationFrame callbacks (a frame longer than the display's
// refresh interval is a dropped one) and, from Chromium's trace, the main thread's work within
// it and that work's CPU time (the fairer figure on a busy machine); long tasks and long
// animation frames come from the Performance API.
// Hydration: LoadSession of a stored 2,000-item conversation, from the call to the frame that
// shows its last item, median of several conversations.
// Markdown: an answer of some 200 KB of markdown (headings, lists, tables, code, math) streamed in
// 4 KB deltas; its frames until every block is rendered, the frames of the same conversation
// loaded anew until its answer is rendered, and whether the two pages are the same.
//
// The figures are printed; the exit status is non-zero only when a run broke. LUMECT_BENCH_JSON
// names a file that receives them as JSON. LUMECT_BENCH_PAGE names a folder holding another
// build of the page (vite build) to measure instead of the program's own, against the same
// program: two builds of the page compared on the same machine at the same time.
// LUMECT_BENCH_ONLY, a regular expression, keeps only the measurements whose names match it
// ("paced", "burst", "markdown", "hydration", "after").
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  configureModel,
  launchBrowser,
  startModelServer,
  startProgram,
  tempHome,
  useWorkFolder,
} from '../frontend/tests/e2e/harness.mjs';

const given = process.argv[2] ?? process.env.LUMECT_APP;
const binary = given && path.resolve(given);
if (!binary) {
  console.error('usage: node bench/page_bench.mjs path/to/Lumect (or set LUMECT_APP)');
  process.exit(2);
}

const DELTAS = 1000;
const ITEMS = 2000;
const LOAD_RUNS = 7;
// A fast model: one delta every 2 ms, some eight a frame.
const PACE_MS = 2;
const MARKDOWN_DELTA = 4096;
const MARKDOWN_PACE_MS = 10;

// The deltas of one answer: words and punctuation of a few characters each, a line break now
// and then, some 6,000 characters in all.
const words = 'the parser keeps each token with its span so that errors point at the source'.split(' ');
const deltas = Array.from({ length: DELTAS }, (_, i) => {
  const w = words[i % words.length];
  return i % 13 === 12 ? `${w}.\n` : `${w} `;
});

// Some 200 KB of markdown: sections of a heading, prose with inline code, links and math, a list,
// a table, a code block and a displayed formula.
function markdownAnswer(bytes) {
  const sections = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const s =
      `## Step ${i}: the parser's pass ${i}\n\n` +
      `The lexer in \`src/parse_${i}.cpp\` keeps each token with its span, so that an error at ` +
      `line ${i} points at the source; see https://example.org/spans/${i} and $O(n \\log n)$ for ` +
      `the cost, which is **linear** in practice for *most* inputs.\n\n` +
      `- read the file, ${i} bytes at a time\n- split it into tokens\n- keep the spans\n\n` +
      `| pass | tokens | time |\n|---|---|---|\n| ${i} | ${i * 17} | ${(i % 9) + 1} ms |\n| ${i + 1} | ${i * 19} | 2 ms |\n\n` +
      '```cpp\n' +
      `int pass_${i}(const std::string& text) {\n  int n = 0;\n  for (char c : text) n += c == '\\n';\n  return n + ${i};\n}\n` +
      '```\n\n' +
      `$$\n\\sum_{k=0}^{${i}} k = \\frac{${i}(${i}+1)}{2}\n$$\n\n`;
    sections.push(s);
    size += s.length;
  }
  return sections.join('');
}
const markdownText = markdownAnswer(200 * 1024);
const markdownDeltas = Array.from({ length: Math.ceil(markdownText.length / MARKDOWN_DELTA) }, (_, i) =>
  markdownText.slice(i * MARKDOWN_DELTA, (i + 1) * MARKDOWN_DELTA),
);

// LUMECT_BENCH_PROFILE names a folder that receives a CPU profile of the page (.cpuprofile, for
// the browser's developer tools) for each measurement; the profiler slows the page, so the
// figures of such a run are not the page's. LUMECT_BENCH_TRACE names a folder that receives only
// the Chromium trace of each stream (.trace.json), which leaves the figures as they are.
const profileDir = process.env.LUMECT_BENCH_PROFILE;
const traceDir = process.env.LUMECT_BENCH_TRACE ?? profileDir;

async function profiled(page, name, run) {
  if (!profileDir) return run();
  mkdirSync(profileDir, { recursive: true });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  try {
    return await run();
  } finally {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(path.join(profileDir, `${name.replace(/[^a-z0-9]+/gi, '-')}.cpuprofile`), JSON.stringify(profile));
    await cdp.detach();
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The model's answer per prompt; a generator, so that each pause starts when the answer reaches it.
function* script(prompt) {
  if (prompt.includes('stream paced')) {
    for (const d of deltas) {
      yield d;
      yield sleep(PACE_MS);
    }
  } else if (prompt.includes('stream burst')) {
    yield* deltas;
  } else if (prompt.includes('stream markdown')) {
    for (const d of markdownDeltas) {
      yield d;
      yield sleep(MARKDOWN_PACE_MS);
    }
  } else {
    yield 'ok';
  }
}

// A stored conversation of ITEMS transcript items: rounds of a question, an answer that calls
// a tool, the tool's output and a closing answer (five items a round).
function storedSession(id, dir) {
  const messages = [{ Role: 'system', Content: 'You are a coding agent.', Parts: null, ToolCalls: null, ToolCallID: '' }];
  const msg = (Role, Content, extra = {}) => ({ Role, Content, Parts: null, ToolCalls: null, ToolCallID: '', ...extra });
  for (let r = 0; messages.length - 1 < (ITEMS / 5) * 4; r++) {
    const call = `call_${r}`;
    const file = `src/module_${r}.cpp`;
    const read = r % 2 === 0;
    messages.push(msg('user', `Question ${r}: why does ${file} fail to build on the second pass?`));
    messages.push(
      msg('assistant', `Let me look at ${file} first.`, {
        ToolCalls: [
          read
            ? { ID: call, Name: 'read_file', Args: JSON.stringify({ path: file }) }
            : { ID: call, Name: 'shell', Args: JSON.stringify({ command: `grep -n include ${file}` }) },
        ],
      }),
    );
    const output = read
      ? Array.from({ length: 24 }, (_, i) => `${i + 1}\tint value_${r}_${i} = compute(${i}, "${file}");`).join('\n')
      : `${r}:#include "module_${r}.h"`;
    messages.push(msg('tool', output, { ToolCallID: call }));
    messages.push(
      msg(
        'assistant',
        `The build of ${file} fails because value_${r}_3 is computed before its header is included.\n\n` +
          'Move the include above the first use, then run the build again; the second pass then ' +
          'finds the declaration it needs and the error goes away.',
      ),
    );
  }
  return {
    id,
    created_at: '2026-12-01T10:00:00Z',
    updated_at: '2026-12-01T11:00:00Z',
    provider: 'openai',
    model: 'm',
    directory: dir,
    messages,
    summary: `Benchmark conversation ${id}`,
  };
}

// The end of the stored conversation's last item.
const LAST_TEXT = 'second pass then finds the declaration';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
const ms = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const stats = (xs) => ({ n: xs.length, max: Math.max(...xs), p99: quantile(xs, 0.99), median: median(xs) });

// Installed in the page before each measurement: a requestAnimationFrame loop that records every
// frame's timestamp, observers of long tasks and long animation frames, and marks on the first
// and last delta of the answer.
function installRecorder() {
  const rec = { frames: [], longTasks: [], longFrames: [], deltas: 0, firstDelta: null, lastDelta: null };
  window.__bench = rec;
  const loop = (t) => {
    rec.frames.push(t);
    if (!rec.stopped) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  rec.observers = [
    ['longtask', rec.longTasks],
    ['long-animation-frame', rec.longFrames],
  ].flatMap(([type, into]) => {
    if (!PerformanceObserver.supportedEntryTypes.includes(type)) return [];
    const o = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) into.push({ start: e.startTime, duration: e.duration });
    });
    o.observe({ type });
    return [o];
  });
  rec.off = window.__lumectRuntime.EventsOn('agent:message-delta', () => {
    const now = performance.now();
    if (rec.deltas++ === 0) {
      rec.firstDelta = now;
      performance.mark('bench-first-delta');
    }
    rec.lastDelta = now;
  });
}

function stopRecorder() {
  const rec = window.__bench;
  rec.stopped = true;
  rec.off();
  for (const o of rec.observers) o.disconnect();
  performance.mark('bench-end');
  const { frames, longTasks, longFrames, deltas, firstDelta, lastDelta } = rec;
  return { frames, longTasks, longFrames, deltas, firstDelta, lastDelta };
}

// The main thread's work in each frame, from a trace. The frames are the spans between the
// recorder's animation-frame timestamps (page time, carried into the trace's clock by the mark
// set at the first delta); a frame's work is the part of the renderer main thread's busy time
// (the union of its events) that falls within it. Its CPU time is the thread time of the tasks
// in it (each task's share by the part of it within the frame): on a loaded machine the busy time
// also counts the time the thread waited for a core.
function frameWork(trace, rec, frames) {
  const events = JSON.parse(trace.toString('utf8')).traceEvents ?? [];
  const start = events.find((e) => e.name === 'bench-first-delta' && e.ph !== 'M');
  const end = events.find((e) => e.name === 'bench-end' && e.ph !== 'M');
  if (!start || !end) return null;
  const on = (e) => e.pid === start.pid && e.tid === start.tid;
  const main = events.some((e) => on(e) && e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) return null;
  const toTrace = (t) => start.ts + (t - rec.firstDelta) * 1000;
  const spans = events
    .filter((e) => on(e) && e.ph === 'X' && e.dur > 0)
    .map((e) => [e.ts, e.ts + e.dur])
    .sort((a, b) => a[0] - b[0]);
  const busy = [];
  for (const t of spans) {
    if (busy.length && t[0] <= busy.at(-1)[1]) busy.at(-1)[1] = Math.max(busy.at(-1)[1], t[1]);
    else busy.push([...t]);
  }
  const work = [];
  let k = 0;
  for (let f = 0; f + 1 < frames.length; f++) {
    const [a, b] = [toTrace(frames[f]), toTrace(frames[f + 1])];
    while (k < busy.length && busy[k][1] <= a) k++;
    let sum = 0;
    for (let j = k; j < busy.length && busy[j][0] < b; j++) sum += Math.min(b, busy[j][1]) - Math.max(a, busy[j][0]);
    work.push(sum / 1000);
  }
  const tasks = events
    .filter((e) => on(e) && e.ph === 'X' && e.dur > 0 && (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask'))
    .sort((x, y) => x.ts - y.ts);
  const cpu = [];
  k = 0;
  for (let f = 0; f + 1 < frames.length; f++) {
    const [a, b] = [toTrace(frames[f]), toTrace(frames[f + 1])];
    while (k < tasks.length && tasks[k].ts + tasks[k].dur <= a) k++;
    let sum = 0;
    for (let j = k; j < tasks.length && tasks[j].ts < b; j++) {
      const t = tasks[j];
      if (t.ts + t.dur <= a) continue;
      sum += ((t.tdur ?? t.dur) * (Math.min(b, t.ts + t.dur) - Math.max(a, t.ts))) / t.dur;
    }
    cpu.push(sum / 1000);
  }
  // The longest single task of the stream.
  const longest = Math.max(
    0,
    ...events
      .filter(
        (e) =>
          on(e) &&
          e.ph === 'X' &&
          (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') &&
          e.ts + e.dur > start.ts &&
          e.ts < end.ts,
      )
      .map((e) => e.dur / 1000),
  );
  return { work, cpu, longest };
}

async function main() {
  const home = tempHome();
  const model = await startModelServer(script);
  let program;
  let browser;
  try {
    configureModel(home, model);
    const work = path.join(home.root, 'work');
    mkdirSync(work);
    useWorkFolder(home, work);
    const sessions = path.join(home.env.XDG_STATE_HOME, 'lumect', 'sessions');
    mkdirSync(sessions, { recursive: true });
    const ids = Array.from({ length: LOAD_RUNS + 1 }, (_, i) => `bench${String(i).padStart(4, '0')}long`);
    for (const id of ids) writeFileSync(path.join(sessions, `${id}.json`), JSON.stringify(storedSession(id, work)));

    console.log(`program: ${binary}`);
    program = startProgram(binary, ['--web-bridge'], home.env, { cwd: work });
    const url = await program.line(/^http:/, 30000);
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // The document itself comes from the program (the page may reach the program's loopback
    // socket only from there); its script and style sheet, and the files they load, from the
    // other build.
    const pageDir = process.env.LUMECT_BENCH_PAGE && path.resolve(process.env.LUMECT_BENCH_PAGE);
    if (pageDir) {
      const assets = path.join(pageDir, 'assets');
      const entry = (ext) => readdirSync(assets).find((f) => /^index-.*$/.test(f) && f.endsWith(ext));
      const types = { '.js': 'text/javascript', '.css': 'text/css' };
      await page.route(`${new URL(url).origin}/assets/**`, (route) => {
        const name = path.basename(new URL(route.request().url()).pathname);
        const ext = path.extname(name);
        const file = path.join(assets, name.startsWith('index-') && types[ext] ? entry(ext) : name);
        if (!existsSync(file)) return route.continue();
        return route.fulfill({ status: 200, contentType: types[ext] ?? 'application/octet-stream', body: readFileSync(file) });
      });
      console.log(`page: ${pageDir}`);
    }
    await page.goto(url);
    await page.getByText(/^Lumect v-dev ready\./).waitFor();
    // The page's warm-up at idle (the renderers' first use) ends before anything is measured:
    // it is the first seconds after start-up, not the frames of an answer. Waiting for it also
    // has Playwright compile its own helper script (some 300 KB) in the page's world, which on
    // the first waitForFunction within a measurement is a 10 ms task that is not the page's.
    await page.waitForFunction(() => performance.getEntriesByName('lumect-warmed-up').length > 0, null, {
      timeout: 60000,
      polling: 100,
    });

    const call = (method, ...args) =>
      page.evaluate(({ method, args }) => window.__lumectRuntime.call(method, args), { method, args });
    const chatItems = () => page.evaluate(() => document.querySelectorAll('.chat-viewport .message-item').length);
    // Two quiet frames, so that one measurement's tail does not fall into the next.
    const settle = () =>
      page.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 200)))),
      );

    const results = { binary, stream: {}, hydration: {} };

    // One streamed answer, as the composer sends a prompt.
    const only = process.env.LUMECT_BENCH_ONLY && new RegExp(process.env.LUMECT_BENCH_ONLY);
    const want = (name) => !only || only.test(name);
    const stream = (label, prompt, count = DELTAS) =>
      want(label) ? profiled(page, `stream ${label}`, () => measureStream(label, prompt, count)) : null;
    const measureStream = async (label, prompt, count) => {
      await settle();
      await page.evaluate(installRecorder);
      await browser.startTracing(page, {
        categories: ['devtools.timeline', 'toplevel', 'blink.user_timing'],
      });
      await page.evaluate(async (text) => {
        window.dispatchEvent(new CustomEvent('lumect:user-message', { detail: { text, id: crypto.randomUUID() } }));
        await window.App.SendPrompt(text);
      }, prompt);
      await page
        .waitForFunction(
          (n) =>
            window.__bench.deltas >= n &&
            document.querySelectorAll('.chat-viewport .message-item.streaming').length === 0 &&
            document.querySelectorAll('.chat-viewport .md-pending').length === 0,
          count,
          { timeout: 60000, polling: 100 },
        )
        .catch(async (err) => {
          const state = await page.evaluate(() => ({
            deltas: window.__bench.deltas,
            streaming: document.querySelectorAll('.chat-viewport .message-item.streaming').length,
            last: [...document.querySelectorAll('.chat-viewport .message-item')]
              .slice(-3)
              .map((e) => `${e.className}: ${e.textContent.slice(0, 200)}`),
          }));
          throw new Error(`${label}: the answer did not end (${JSON.stringify(state)}): ${err.message}`);
        });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const rec = await page.evaluate(stopRecorder);
      const trace = await browser.stopTracing();
      if (traceDir) {
        mkdirSync(traceDir, { recursive: true });
        writeFileSync(path.join(traceDir, `stream-${label.replace(/[^a-z0-9]+/gi, '-')}.trace.json`), trace);
      }
      if (rec.deltas !== count) throw new Error(`${label}: ${rec.deltas} deltas reached the page, not ${count}`);
      results.stream[label] = frameReport(`stream ${label}: ${count} deltas in ${ms(rec.lastDelta - rec.firstDelta)} ms`, rec, trace);
    };
    // The frames from the first delta (or the start of what is measured) to the end, their
    // intervals and the main thread's work in each.
    const frameReport = (title, rec, trace) => {
      const frames = rec.frames.filter((t) => t >= rec.firstDelta);
      const intervals = frames.slice(1).map((t, i) => t - frames[i]);
      const fw = frameWork(trace, rec, frames);
      if (!fw || fw.work.length === 0) throw new Error(`${title}: the trace holds no frames of the page`);
      const inStream = (e) => e.start + e.duration >= rec.firstDelta;
      const r = {
        streamMs: rec.lastDelta - rec.firstDelta,
        interval: stats(intervals),
        work: stats(fw.work),
        cpu: stats(fw.cpu),
        longestTask: fw.longest,
        longTasks: rec.longTasks.filter(inStream).map((e) => e.duration),
        longFrames: rec.longFrames.filter(inStream).map((e) => e.duration),
      };
      console.log(
        `${title}, ${r.interval.n} frames\n` +
          `  frame interval  max ${ms(r.interval.max)}  p99 ${ms(r.interval.p99)}  median ${ms(r.interval.median)} ms\n` +
          `  main-thread work/frame  max ${ms(r.work.max)}  p99 ${ms(r.work.p99)}  median ${ms(r.work.median)} ms` +
          `  (longest task ${ms(r.longestTask)} ms)\n` +
          `  main-thread CPU/frame  max ${ms(r.cpu.max)}  p99 ${ms(r.cpu.p99)}  median ${ms(r.cpu.median)} ms\n` +
          `  long tasks ${r.longTasks.length}${r.longTasks.length ? ` (max ${ms(Math.max(...r.longTasks))} ms)` : ''},` +
          ` long animation frames ${r.longFrames.length}` +
          `${r.longFrames.length ? ` (max ${ms(Math.max(...r.longFrames))} ms)` : ''}`,
      );
      return r;
    };

    await stream('paced, fresh conversation', 'stream paced 1');
    await stream('burst, fresh conversation', 'stream burst 1');

    // The markdown answer, then the same conversation loaded anew: its last answer, rendered at
    // once, must be the page the stream ended with.
    const md = `markdown ${Math.round(markdownText.length / 1024)} KB in ${markdownDeltas.length} deltas`;
    if (want(md)) {
      await call('NewSession');
      await page.waitForFunction(() => document.querySelectorAll('.chat-viewport .message-item').length <= 1);
      await stream(md, 'stream markdown', markdownDeltas.length);
      const lastAnswer = () =>
        page.evaluate(() => [...document.querySelectorAll('.chat-viewport .message-item.assistant .markdown')].at(-1)?.innerHTML ?? '');
      const streamedPage = await lastAnswer();
      const streamedSession = await call('GetCurrentSession');
      await call('NewSession');
      await page.waitForFunction(() => document.querySelectorAll('.chat-viewport .message-item').length <= 1);
      await settle();
      // Its frames while it is shown anew: from the call to the last block rendered.
      await page.evaluate(installRecorder);
      await browser.startTracing(page, { categories: ['devtools.timeline', 'toplevel', 'blink.user_timing'] });
      const t0 = Date.now();
      await page.evaluate(async (id) => {
        window.__bench.firstDelta = window.__bench.lastDelta = performance.now();
        performance.mark('bench-first-delta');
        await window.__lumectRuntime.call('LoadSession', [id]);
      }, streamedSession);
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll('.chat-viewport .message-item.assistant .markdown .md-block')].length > 100 &&
          document.querySelectorAll('.chat-viewport .md-pending').length === 0,
        null,
        { timeout: 60000, polling: 50 },
      );
      const loadedMs = Date.now() - t0;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const reloadRec = await page.evaluate(stopRecorder);
      const reloadTrace = await browser.stopTracing();
      if (traceDir) writeFileSync(path.join(traceDir, 'shown-anew.trace.json'), reloadTrace);
      results.stream[md].reload = frameReport(`  shown anew: rendered in ${loadedMs} ms`, reloadRec, reloadTrace);
      await settle();
      const oneShot = await lastAnswer();
      const same = oneShot === streamedPage && oneShot.length > 0;
      results.stream[md].equalsOneShot = same;
      results.stream[md].oneShotMs = loadedMs;
      console.log(
        `  final page equals the one-shot rendering: ${same ? 'yes' : 'NO'}` +
          ` (${Math.round(streamedPage.length / 1024)} KB of HTML; loaded anew in ${results.stream[md].oneShotMs} ms)`,
      );
      if (!same) {
        const at = [...streamedPage].findIndex((c, i) => c !== oneShot[i]);
        console.log(`  first difference at ${at}: ${JSON.stringify(streamedPage.slice(at - 80, at + 80))}`);
        console.log(`                      vs ${JSON.stringify(oneShot.slice(at - 80, at + 80))}`);
    }

    }

    // Hydration: from an empty conversation to a stored long one, several times.
    if (want('hydration')) {
      const loads = [];
      for (const id of ids.slice(0, LOAD_RUNS)) {
        await call('NewSession');
        await page.waitForFunction(() => document.querySelectorAll('.chat-viewport .message-item').length <= 1);
        await settle();
        const before = await chatItems();
        const t = await profiled(page, `hydration ${id}`, () => page.evaluate(
          ({ id, before, lastText }) =>
            new Promise((resolve, reject) => {
              const viewport = document.querySelector('.chat-viewport');
              const out = { event: null, drawn: null, idle: null };
              const off = window.__lumectRuntime.EventsOn('session:loaded', () => {
                out.event ??= performance.now() - t0;
              });
              // Once the conversation's last item is in the document (the page need not make the
              // far ones): the end of the frame that draws it (a message posted from its
              // animation-frame callback runs after its rendering), then the first frame that comes
              // on time again (the far items folded away).
              const shown = () => {
                observer.disconnect();
                requestAnimationFrame((f0) => {
                  const channel = new MessageChannel();
                  channel.port1.onmessage = () => {
                    out.drawn = performance.now() - t0;
                    let last = f0;
                    const next = (f) => {
                      if (f - last < 25) {
                        out.idle = performance.now() - t0;
                        off();
                        resolve(out);
                      } else {
                        last = f;
                        requestAnimationFrame(next);
                      }
                    };
                    requestAnimationFrame(next);
                  };
                  channel.port2.postMessage(0);
                });
              };
              const observer = new MutationObserver(() => {
                const all = viewport.querySelectorAll('.message-item');
                if (all.length > before && all[all.length - 1].textContent.includes(lastText)) shown();
              });
              observer.observe(viewport, { childList: true, subtree: true });
              const t0 = performance.now();
              window.__lumectRuntime.call('LoadSession', [id]).catch((e) => {
                observer.disconnect();
                off();
                reject(new Error(String(e)));
              });
            }),
          { id, before, lastText: LAST_TEXT },
        ));
        const last = await page.evaluate(() => {
          const all = document.querySelectorAll('.chat-viewport .message-item');
          return all[all.length - 1]?.textContent ?? '';
        });
        if (!last.includes(LAST_TEXT)) throw new Error(`${id}: its last item is not shown`);
        loads.push(t);
    }
    const drawn = loads.map((l) => l.drawn);
    const idle = loads.map((l) => l.idle);
    const event = loads.map((l) => l.event);
    results.hydration = { runs: loads, median: { event: median(event), drawn: median(drawn), idle: median(idle) } };
    console.log(
      `hydration of ${ITEMS} items, ${LOAD_RUNS} runs: to the last item drawn median ${ms(median(drawn))} ms` +
        ` (min ${ms(Math.min(...drawn))}, max ${ms(Math.max(...drawn))});` +
        ` the page had the items after ${ms(median(event))} ms; frames on time again after ${ms(median(idle))} ms`,
    );


    // Streaming at the end of the long conversation last loaded.
    await stream(`paced, after ${ITEMS} items`, 'stream paced 2');
    await stream(`burst, after ${ITEMS} items`, 'stream burst 2');
    }

    if (errors.length) throw new Error(`the page failed: ${errors.join('; ')}`);
    if (process.env.LUMECT_BENCH_JSON) writeFileSync(process.env.LUMECT_BENCH_JSON, JSON.stringify(results, null, 2));
  } finally {
    await browser?.close();
    await program?.stop();
    await model.close();
    home.remove();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
