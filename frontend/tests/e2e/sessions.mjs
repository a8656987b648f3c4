// Stored conversations for the sidebar's scenarios and benchmark: small session files written
// straight into a home's state folder, newest first by number.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const sessionsDir = (home) => path.join(home.env.XDG_STATE_HOME, 'lumect', 'sessions');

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
