#!/usr/bin/env node
// The sidebar's history over many stored conversations, measured in headless Chromium against
// the real program over its loopback bridge.
//
//   node bench/sidebar_page_bench.mjs [path/to/Lumect]      (or LUMECT_APP=path/to/Lumect)
//
// First rows: the clock runs from the moment the page sends its ListSessions request to the
// frame that shows the first history rows, so the figure covers the program's listing of the
// stored sessions, the bridge, the page's decoding and the sidebar's drawing. Median of several
// page loads. A search over the whole list (typing a query to the frame that shows its matches)
// is measured too.
// LUMECT_BENCH_SESSIONS sets the number of stored conversations (10,000 by default),
// LUMECT_BENCH_LOADS the number of page loads (5). LUMECT_BENCH_COLD=1 drops the stored
// conversations from the file cache before each page load (written out first, then dropped file by
// file with dd), so that the program reads what it has not kept itself from the disk.
//
// The figures are printed; LUMECT_BENCH_JSON names a file that receives them as JSON.
import { spawnSync } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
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
const LOADS = Number(process.env.LUMECT_BENCH_LOADS ?? 5);
const COLD = process.env.LUMECT_BENCH_COLD === '1';

function run(command, args) {
  const r = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  if (r.status !== 0) throw new Error(`${command} failed`);
}

// Pages still being written cannot be dropped: the files are written out once, then dropped before
// every load.
function dropFromFileCache(files, first) {
  if (first) run('sync', files);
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
const program = startProgram(binary, ['--web-bridge'], home.env, { cwd: home.root });
const browser = await launchBrowser();
const figures = { sessions: SESSIONS, cold: COLD };
try {
  const url = await program.line(/^http:/);
  // Written once the program runs, so its start-up housekeeping is not part of the wait.
  writeSessions(home, SESSIONS);
  const files = readdirSync(sessionsDir(home)).map((name) => path.join(sessionsDir(home), name));
  const firstRows = [];
  const listing = [];
  const drawing = [];
  let rows = 0;
  for (let load = 0; load < LOADS; load++) {
    // One page at a time: the bridge takes the next once it saw the last one go.
    let page;
    if (COLD) dropFromFileCache(files, load === 0);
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
    firstRows.push(drawn - sent);
    listing.push(answered - sent);
    drawing.push(drawn - answered);
    rows = await page.locator('.history-list .session-row').count();
    if (load === LOADS - 1) {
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
  figures.first_rows_ms_median = Math.round(median(firstRows));
  figures.first_rows_ms = firstRows.map(Math.round);
  figures.listing_ms_median = Math.round(median(listing));
  figures.drawing_ms_median = Math.round(median(drawing));
  figures.rows_drawn_at_first = rows;
  console.log(`sidebar over ${SESSIONS} stored conversations${COLD ? ', dropped from the file cache before each load' : ''}:`);
  console.log(`  first rows drawn ${figures.first_rows_ms_median} ms after ListSessions (median of ${LOADS}: ${figures.first_rows_ms.join(', ')})`);
  console.log(`  of which ListSessions answered ${figures.listing_ms_median} ms, page drew ${figures.drawing_ms_median} ms`);
  console.log(`  ${rows} rows drawn at first; search over all of them ${figures.search_ms} ms`);
  if (process.env.LUMECT_BENCH_JSON) writeFileSync(process.env.LUMECT_BENCH_JSON, JSON.stringify(figures, null, 2));
} finally {
  await browser.close();
  await program.stop();
  await model.close();
  home.remove();
}
