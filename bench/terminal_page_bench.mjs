#!/usr/bin/env node
// One integrated terminal of the desktop page, measured in headless Chromium against the real
// program over its loopback bridge.
//
//   node bench/terminal_page_bench.mjs [path/to/Lumect]      (or LUMECT_APP=path/to/Lumect)
//
// Output throughput: a shell prints a known number of bytes (lines of text) and the clock runs
// from the key press that starts it to the frame that shows the marker printed after it, so the
// figure covers the shell, the program's buffer, the bridge, the page's decoding and the
// widget's parsing and drawing. Median of several runs.
// LUMECT_BENCH_OUTPUT_MB sets the size of one run in MiB (4 by default).
// Keystroke round trip: a key press in the page (its keydown) to the frame that shows the shell's
// echo of it, one key at a time, p50 and p99.
//
// The figures are printed; LUMECT_BENCH_JSON names a file that receives them as JSON.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, startProgram, tempHome, useWorkFolder } from '../frontend/tests/e2e/harness.mjs';

const given = process.argv[2] ?? process.env.LUMECT_APP;
const binary = given && path.resolve(given);
if (!binary) {
  console.error('usage: node bench/terminal_page_bench.mjs path/to/Lumect (or set LUMECT_APP)');
  process.exit(2);
}

const OUTPUT_MB = Number(process.env.LUMECT_BENCH_OUTPUT_MB ?? 4);
const OUTPUT_RUNS = 3;
const KEYS = 300;
// Keys typed on one line before it is cleared.
const LINE_KEYS = 40;

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const percentile = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

const ROWS = '.terminal-pane.visible .terminal-surface[aria-hidden="false"] .xterm-rows';

// Watches, in the page, for the first drawn change of the terminal's rows after which some row
// satisfies test (a function's source); the returned function waits for the milliseconds from
// the next keydown to that change. The watch is in place before the caller presses the key.
async function watchDrawn(page, source) {
  await page.evaluate(
    ({ rowsSelector, source }) => {
      window.__drawn = new Promise((resolve, reject) => {
        const rows = document.querySelector(rowsSelector);
        const test = new Function('line', `return (${source})(line)`);
        let t0 = null;
        const onKey = () => {
          t0 ??= performance.now();
        };
        document.addEventListener('keydown', onKey, true);
        const timer = setTimeout(() => {
          observer.disconnect();
          const shown = [...rows.children].map((r) => r.textContent.replace(/\s+$/, '')).join('\n');
          reject(new Error(`never drawn: ${source}; the terminal shows:\n${shown}`));
        }, 120000);
        const observer = new MutationObserver(() => {
          if (t0 === null) return;
          if (![...rows.children].some((r) => test(r.textContent.replace(/\s+$/, '')))) return;
          const t = performance.now() - t0;
          observer.disconnect();
          clearTimeout(timer);
          document.removeEventListener('keydown', onKey, true);
          resolve(t);
        });
        observer.observe(rows, { childList: true, subtree: true, characterData: true });
      });
    },
    { rowsSelector: ROWS, source },
  );
  return () => page.evaluate(() => window.__drawn);
}

async function main() {
  const home = tempHome();
  const work = path.join(home.root, 'work');
  mkdirSync(work);
  useWorkFolder(home, work);
  let program;
  let browser;
  const results = {};
  try {
    program = startProgram(binary, ['--web-bridge'], home.env, { cwd: work });
    const url = await program.line(/^http:/);
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
    await page.getByRole('button', { name: 'Create terminal', exact: true }).click();
    await page.locator(ROWS).waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('.terminal-surface') !== null);
    const typeLine = async (text) => {
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    };
    await typeLine("PS1='$ '; PROMPT_COMMAND=; clear");
    await page.waitForFunction((s) => document.querySelector(s)?.firstElementChild?.textContent.trim() === '$', ROWS);

    // Lines of 64 bytes: yes(1) prints 63 characters and a line feed, which the terminal turns
    // into carriage return and line feed (counted as the shell sent them: 64 a line).
    const line = 'the quick brown fox jumps over the lazy dog 0123456789 abcdefgh';
    const bytes = OUTPUT_MB * 1024 * 1024;
    const runs = [];
    for (let run = 1; run <= OUTPUT_RUNS; run++) {
      const marker = `done-${run}-${1000 + run}`;
      await page.keyboard.type(`yes '${line}' | head -c ${bytes}; echo done-${run}-$((1000+${run}))`);
      const drawn = await watchDrawn(page, `(l) => l === ${JSON.stringify(marker)}`);
      await page.keyboard.press('Enter');
      const ms = await drawn();
      runs.push(ms);
      console.log(`output run ${run}: ${OUTPUT_MB} MiB in ${ms.toFixed(0)} ms, ${(bytes / 1e6 / (ms / 1000)).toFixed(1)} MB/s`);
      await typeLine('clear');
      await page.waitForFunction((s) => document.querySelector(s)?.firstElementChild?.textContent.trim() === '$', ROWS);
    }
    const outMs = median(runs);
    results.output = { bytes, runsMs: runs, medianMs: outMs, mbPerSecond: bytes / 1e6 / (outMs / 1000) };
    console.log(
      `output throughput of one terminal to the page: ${results.output.mbPerSecond.toFixed(1)} MB/s` +
        ` (median of ${OUTPUT_RUNS} runs of ${OUTPUT_MB} MiB)`,
    );

    // Keystrokes, each echoed before the next.
    const samples = [];
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    let typed = '';
    for (let i = 0; i < KEYS; i++) {
      if (typed.length === LINE_KEYS) {
        await page.keyboard.press('Control+u');
        await page.waitForFunction((s) => [...document.querySelector(s).children].some((r) => r.textContent.trim() === '$'), ROWS);
        typed = '';
      }
      const ch = letters[i % letters.length];
      typed += ch;
      const drawn = await watchDrawn(page, `(l) => l === ${JSON.stringify(`$ ${typed}`)}`);
      await page.keyboard.press(ch);
      samples.push(await drawn());
    }
    results.keystroke = {
      samples: samples.length,
      p50: percentile(samples, 50),
      p99: percentile(samples, 99),
      max: Math.max(...samples),
    };
    console.log(
      `keystroke to drawn echo, ${KEYS} keys: p50 ${results.keystroke.p50.toFixed(1)} ms,` +
        ` p99 ${results.keystroke.p99.toFixed(1)} ms, max ${results.keystroke.max.toFixed(1)} ms`,
    );
    if (errors.length) throw new Error(`the page failed: ${errors.join('; ')}`);
    if (process.env.LUMECT_BENCH_JSON) writeFileSync(process.env.LUMECT_BENCH_JSON, JSON.stringify(results, null, 2));
  } finally {
    await browser?.close();
    await program?.stop();
    home.remove();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
