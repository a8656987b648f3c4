#!/usr/bin/env node
// The sidebar's history over many stored conversations, measured in headless Chromium against
// the real program over its loopback bridge.
//
//   node bench/sidebar_page_bench.mjs [path/to/Lumect]      (or LUMECT_APP=path/to/Lumect)
//
// First rows: the clock runs from the moment the page sends its ListSessions request to the
// frame that shows the first history rows, so the figure covers the program's listing of the
// stored sessions, the bridge, the page's decoding and the sidebar's drawing. A search over the
// whole list (typing a query to the frame that shows its matches) is measured too.
// The history is on the disk before the program starts and is older than a few seconds, as a
// user's is: its files carry their sessions' own times and the first program starts once nothing
// of it counts as just changed. Each program run loads the page several times; its first load,
// the one a user meets on opening the program, is reported apart from the later ones (median of
// the first loads of all runs, and median of the later loads). The program's start, from its
// launch to its address, is reported too.
// LUMECT_BENCH_SESSIONS sets the number of stored conversations (10,000 by default),
// LUMECT_BENCH_RUNS the number of program runs (3), LUMECT_BENCH_LOADS the number of page loads
// of each (5). LUMECT_BENCH_COLD=1 drops the stored conversations from the file cache before each
// program start and each page load (written out first, then dropped file by file with dd), so
// that the program reads what it has not kept itself from the disk.
//
import { spawnSync } from 'node:child_process';
import { readdirSync, utimesSync, writeFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import path from 'node:path';
import { configureModel, launchBrowser, startModelServer, startProgram, tempHome } from '../frontend/tests/e2e/harness.mjs';
import { sessionsDir, writeSessions } from '../frontend/tests/e2e/sessions.mjs';

const given = process.argv[2] ?? process.env.LUMECT_APP;
const binary = given && path.resolve(given);
if (!binary) {
  console.error('usage: node bench/sidebar_page_bench.mjs path/to/Lumect (or set LUMECT_APP)');
  process.exit(2);
}

const SESSIONS = Number(process.env.LUMECT_BENCH_SESSIONS ?? 10000);
const RUNS = Number(process.env.LUMECT_BENCH_RUNS ?? 3);
const LOADS = Number(process.env.LUMECT_BENCH_LOADS ?? 5);
// Files changed within the last 2 seconds are read again by every listing; a history is older.
const SETTLE_MS = 3000;
const COLD = process.env.LUMECT_BENCH_COLD === '1';

function run(command, args) {
  const r = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  if (r.status !== 0) throw new Error(`${command} failed`);
}

// Pages still being written cannot be dropped: the files are written out once, then dropped before
// every load.
function dropFromFileCache(files) {
  run('sh', ['-c', 'for f in "$@"; do dd if="$f" iflag=nocache count=0 status=none; done', 'sh', ...files]);
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// Runs in the page before its own scripts: notes when ListSessions leaves and when the first
// history row is drawn after that.
function watchFirstRows() {
  window.__bench = { sent: null, answered: null, drawn: null, id: null };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (window.__bench.sent === null && typeof data === 'string' && data.includes('"method":"ListSessions"')) {
      window.__bench.sent = performance.now();
      window.__bench.id = JSON.parse(data).id;
    }
    return send.call(this, data);
  };
  // The answer's arrival splits the figure into the program's listing and the page's drawing.
  const listen = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, cb, options) {
    if (type !== 'message') return listen.call(this, type, cb, options);
    return listen.call(
      this,
      type,
      (ev) => {
        const b = window.__bench;
        if (b.id !== null && b.answered === null && String(ev.data).includes(`"id":${b.id},`)) b.answered = performance.now();
        cb(ev);
      },
      options,
    );
  };
  const observer = new MutationObserver(() => {
    if (window.__bench.sent === null || window.__bench.drawn !== null) return;
    if (!document.querySelector('.history-list .session-row')) return;
    requestAnimationFrame(() => {
      window.__bench.drawn ??= performance.now();
    });
    observer.disconnect();
  });
  document.addEventListener('DOMContentLoaded', () => observer.observe(document.body, { childList: true, subtree: true }));
}

const home = tempHome();
const model = await startModelServer();
configureModel(home, model);
writeSessions(home, SESSIONS);
const files = readdirSync(sessionsDir(home)).map((name) => path.join(sessionsDir(home), name));
// Each file's times are its session's own update time: sessions s00001 (newest) onwards, a minute apart.
const newest = Date.UTC(2026, 11, 1, 10, 0, 0) / 1000;
for (const f of files) {
  const at = newest - 60 * Number(/s(\d+)\.json$/.exec(f)?.[1] ?? 0);
  utimesSync(f, at, at);
}
if (COLD) run('sync', files);
await sleep(SETTLE_MS);
const browser = await launchBrowser();
const figures = { sessions: SESSIONS, cold: COLD, runs: RUNS, loads: LOADS };
let program;
try {
  const starts = [];
  const firstLoads = [];
  const laterLoads = [];
  const listing = { first: [], later: [] };
  const drawing = { first: [], later: [] };
  let rows = 0;
  for (let r = 0; r < RUNS; r++) {
    if (COLD) dropFromFileCache(files);
    const launched = performance.now();
    program = startProgram(binary, ['--web-bridge'], home.env, { cwd: home.root });
    const url = await program.line(/^http:/, 120000);
    starts.push(performance.now() - launched);
    for (let load = 0; load < LOADS; load++) {
      // One page at a time: the bridge takes the next once it saw the last one go.
      let page;
      if (COLD && load > 0) dropFromFileCache(files);
      for (let attempt = 0; ; attempt++) {
        page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
        await page.addInitScript(watchFirstRows);
        await page.goto(url);
        const ok = await page
          .waitForFunction(() => window.__bench.drawn !== null, null, { timeout: 60000 })
          .then(() => true, () => false);
        if (ok) break;
        await page.close();
        if (attempt === 5) throw new Error('the history never showed');
      }
      const { sent, answered, drawn } = await page.evaluate(() => window.__bench);
      (load === 0 ? firstLoads : laterLoads).push(drawn - sent);
      const kind = load === 0 ? 'first' : 'later';
      listing[kind].push(answered - sent);
      drawing[kind].push(drawn - answered);
      rows = await page.locator('.history-list .session-row').count();
      if (r === RUNS - 1 && load === LOADS - 1) {
        await page.getByRole('button', { name: 'Search history' }).click();
        const field = page.getByRole('searchbox', { name: 'Search conversations' });
        const t = await page.evaluate(() => {
          window.__searched = null;
          const observer = new MutationObserver(() => {
            if (document.querySelectorAll('.history-list .session-row').length === 1) {
              observer.disconnect();
              requestAnimationFrame(() => (window.__searched = performance.now()));
            }
          });
          observer.observe(document.querySelector('.history-list'), { childList: true, subtree: true });
          return performance.now();
        });
        await field.fill(`Conversation ${SESSIONS - 1}`);
        await page.waitForFunction(() => window.__searched !== null, null, { timeout: 60000 });
        figures.search_ms = Math.round((await page.evaluate(() => window.__searched)) - t);
      }
      await page.close();
    }
    await program.stop();
    program = null;
  }
  const round = (v) => v.map(Math.round);
  figures.start_ms = round(starts);
  figures.first_load_ms_median = Math.round(median(firstLoads));
  figures.first_load_ms = round(firstLoads);
  figures.first_load_listing_ms_median = Math.round(median(listing.first));
  figures.first_load_drawing_ms_median = Math.round(median(drawing.first));
  if (laterLoads.length > 0) {
    figures.first_rows_ms_median = Math.round(median(laterLoads));
    figures.first_rows_ms = round(laterLoads);
    figures.listing_ms_median = Math.round(median(listing.later));
    figures.drawing_ms_median = Math.round(median(drawing.later));
  }
  figures.rows_drawn_at_first = rows;
  console.log(`sidebar over ${SESSIONS} stored conversations${COLD ? ', dropped from the file cache before each start and load' : ''}, ${RUNS} program runs:`);
  console.log(`  program start to its address: ${figures.start_ms.join(', ')} ms`);
  console.log(`  first load of a run: first rows drawn ${figures.first_load_ms_median} ms after ListSessions (median of ${RUNS}: ${figures.first_load_ms.join(', ')})`);
  console.log(`    of which ListSessions answered ${figures.first_load_listing_ms_median} ms, page drew ${figures.first_load_drawing_ms_median} ms`);
  if (laterLoads.length > 0) {
    console.log(`  later loads: first rows drawn ${figures.first_rows_ms_median} ms after ListSessions (median of ${laterLoads.length}: ${figures.first_rows_ms.join(', ')})`);
    console.log(`    of which ListSessions answered ${figures.listing_ms_median} ms, page drew ${figures.drawing_ms_median} ms`);
  }
  console.log(`  ${rows} rows drawn at first; search over all of them ${figures.search_ms} ms`);
  if (process.env.LUMECT_BENCH_JSON) writeFileSync(process.env.LUMECT_BENCH_JSON, JSON.stringify(figures, null, 2));
} finally {
  await browser.close();
  await program?.stop();
  await model.close();
  home.remove();
}
