// Stored conversations for the sidebar's scenarios and benchmark: small session files written
// straight into a home's state folder, newest first by number.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const sessionsDir = (home) => path.join(home.env.XDG_STATE_HOME, 'lumect', 'sessions');

// The home of a scenario's work folder (the harness puts "work" at the home's root), for
// writing sessions before the program starts.
export const homeOfWork = (work) => ({ env: { XDG_STATE_HOME: path.join(path.dirname(work), '.local', 'state') } });

export const sessionId = (n) => `s${String(n).padStart(5, '0')}`;

// count sessions s00001 (newest) … ; special maps a number to fields that replace the defaults.
export function writeSessions(home, count, special = {}) {
  const dir = sessionsDir(home);
  mkdirSync(dir, { recursive: true });
  const newest = Date.UTC(2026, 11, 1, 10, 0, 0);
  for (let n = 1; n <= count; n++) {
    const at = new Date(newest - n * 60000).toISOString().replace(/\.\d+Z$/, 'Z');
    const record = {
      id: sessionId(n),
      created_at: at,
      updated_at: at,
      provider: 'openai',
      model: 'm',
      directory: '/work/project',
      title: `Conversation ${n}`,
      messages: [
        { Role: 'user', Content: `question ${n}` },
        { Role: 'assistant', Content: `answer ${n}` },
      ],
      ...special[n],
    };
    writeFileSync(path.join(dir, `${record.id}.json`), JSON.stringify(record));
  }
}

export const storedSession = (home, id) => JSON.parse(readFileSync(path.join(sessionsDir(home), `${id}.json`), 'utf8'));

// A reload of the same page (its local storage stays). The bridge serves one page at a time, so
// the page is loaded again until the program answers it.
export async function reloadPage(page) {
  for (let attempt = 0; ; attempt++) {
    await page.reload();
    const answer = await page.evaluate(() => window.__lumectRuntime.call('ListSessions', []).then(() => 'ok', String));
    if (answer === 'ok') return;
    if (attempt === 20) throw new Error(`the page was not answered after a reload: ${answer}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
