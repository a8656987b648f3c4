import { describe, expect, it } from 'vitest';
import { formatRemaining, initialUpdateStatus, progressText, readUpdateStatus } from './updates';

describe('the update progress text', () => {
  it('reads a half-done download with its speed and the time left', () => {
    const s = { ...initialUpdateStatus, phase: 'downloading', received: 26_214_400, total: 52_428_800 };
    expect(progressText({ ...s, bytesPerSecond: 1_048_576, secondsRemaining: 25 })).toBe(
      '50% · 25.0 MB / 50.0 MB · 1.0 MB/s · about 25s remaining',
    );
    expect(progressText(s)).toBe('50% · 25.0 MB / 50.0 MB');
    expect(progressText({ ...s, received: 60_000_000 })).toMatch(/^100% /);
    expect(progressText({ ...s, total: 0 })).toBe('');
    expect(progressText({ ...s, phase: 'checking' })).toBe('');
  });

  it.each([
    [0.2, '1s'],
    [59, '59s'],
    [60, '1 min'],
    [61, '2 min'],
  ])('%d seconds remaining read %s', (s, text) => {
    expect(formatRemaining(s)).toBe(text);
  });

  it('takes a status only when it names a phase', () => {
    expect(readUpdateStatus({ message: 'x' })).toBeNull();
    expect(readUpdateStatus({ phase: 'ready', latest: 'v2', total: -1 })).toMatchObject({
      phase: 'ready',
      latest: 'v2',
      total: 0,
    });
  });
});
