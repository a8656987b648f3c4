import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type UsageReading, formatTokens, gaugeText, readUsage, watchContextUsage } from './contextUsage';

describe('formatTokens and the gauge text', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0k'],
    [1234, '1.2k'],
    [200000, '200.0k'],
    [999_999, '1000.0k'],
    [1_000_000, '1.0M'],
    [2_550_000, '2.5M'],
  ])('%d reads %s', (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });

  it.each([
    [{ used: 1234, max: 200000, estimated: false }, '1.2k / 200.0k'],
    [{ used: 1234, max: 200000, estimated: true }, '~1.2k / 200.0k'],
    [{ used: 50, max: 0, estimated: false }, ''],
  ])('%j shows %j', (r, text) => {
    expect(gaugeText(r)).toBe(text);
  });

  it.each([
    [{ UsedTokens: 5, MaxTokens: 9, IsEstimated: true, Percent: 1 }],
    [{ usedTokens: 5, maxTokens: 9, isEstimated: true }],
    [{ used: 5, max: 9, estimated: true }],
  ])('reads every spelling of a reading: %j', (p) => {
    expect(readUsage(p)).toEqual({ used: 5, max: 9, estimated: true });
  });

  it('reads a missing reading as nothing known', () => {
    expect(readUsage(null)).toEqual({ used: 0, max: 0, estimated: false });
  });
});

// Lets the gauge's pending promise steps run.
async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

// A fake program and event facility for the gauge.
function harness(kind = 'local') {
  const listeners = new Map<string, Set<(d: unknown) => void>>();
  const usage = { answers: [] as Array<(v: unknown) => void>, calls: 0 };
  const app = {
    GetConnectionState: vi.fn(async () => ({ kind })),
    GetContextUsage: vi.fn(
      () =>
        new Promise<unknown>((resolve) => {
          usage.calls++;
          usage.answers.push(resolve);
        }),
    ),
  };
  const on = (name: string, cb: (d: unknown) => void) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name)!.add(cb);
    return () => listeners.get(name)!.delete(cb);
  };
  const emit = (name: string, data?: unknown) => {
    for (const cb of listeners.get(name) ?? []) cb(data);
  };
  const shown: UsageReading[] = [];
  const stop = watchContextUsage(app, on, (r) => shown.push(r));
  const answer = async (v: unknown) => {
    await settle();
    expect(usage.answers.length).toBeGreaterThan(0);
    usage.answers.shift()!(v);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { app, emit, shown, stop, answer, usage, listeners };
}

describe('watchContextUsage', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('shows the reading plus a quarter of the streamed characters, estimated while streaming', async () => {
    const h = harness();
    await h.answer({ used: 1000, max: 200000, estimated: false });
    expect(h.shown.at(-1)).toEqual({ used: 1000, max: 200000, estimated: false });
    h.emit('agent:message-delta', { Delta: 'abcde' });
    h.emit('agent:thinking-delta', 'xyz');
    expect(h.shown.at(-1)).toEqual({ used: 1002, max: 200000, estimated: true });
    h.emit('agent:context-usage', { UsedTokens: 1500, MaxTokens: 200000, IsEstimated: false });
    expect(h.shown.at(-1)).toEqual({ used: 1500, max: 200000, estimated: false });
    h.stop();
  });

  it('drops an answer overtaken by a pushed reading, and refreshes every 10 seconds', async () => {
    const h = harness();
    await settle();
    expect(h.usage.calls).toBe(1);
    h.emit('agent:context-usage', { UsedTokens: 7, MaxTokens: 100 });
    await h.answer({ used: 1, max: 100 });
    expect(h.shown.at(-1)).toEqual({ used: 7, max: 100, estimated: false });
    await vi.advanceTimersByTimeAsync(10_000);
    await h.answer({ used: 9, max: 100 });
    expect(h.shown.at(-1)).toEqual({ used: 9, max: 100, estimated: false });
    h.stop();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.usage.calls).toBe(2);
    expect([...h.listeners.values()].every((s) => s.size === 0)).toBe(true);
  });

  it('a conversation switch during a refresh resets the gauge and reads the new conversation', async () => {
    const h = harness();
    await settle();
    expect(h.usage.calls).toBe(1);
    h.emit('session:loaded', { id: 's2' });
    expect(h.shown.at(-1)).toEqual({ used: 0, max: 0, estimated: true });
    await h.answer({ used: 1, max: 100 });
    // The old conversation's answer is dropped, and a reading of the new one follows at once.
    expect(h.shown.at(-1)).toEqual({ used: 0, max: 0, estimated: true });
    await h.answer({ used: 2, max: 300 });
    expect(h.shown.at(-1)).toEqual({ used: 2, max: 300, estimated: false });
    h.stop();
  });

  it('never asks a remote conversation for its usage', async () => {
    const h = harness('ssh');
    await vi.advanceTimersByTimeAsync(25_000);
    h.emit('agent:done');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.app.GetConnectionState).toHaveBeenCalled();
    expect(h.app.GetContextUsage).not.toHaveBeenCalled();
    h.stop();
  });
});
