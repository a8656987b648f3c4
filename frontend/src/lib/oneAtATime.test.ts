import { describe, expect, it } from 'vitest';
import { oneAtATime } from './oneAtATime';

// A job whose runs end when the test says so.
function heldJob() {
  const ends: Array<() => void> = [];
  let runs = 0;
  const job = () =>
    new Promise<void>((resolve) => {
      runs++;
      ends.push(resolve);
    });
  return { job, ends, runs: () => runs };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('oneAtATime', () => {
  it('runs once more after the run in flight however often it was asked meanwhile', async () => {
    const { job, ends, runs } = heldJob();
    const run = oneAtATime(job);
    void run();
    void run();
    void run();
    expect(runs()).toBe(1);
    ends.shift()!();
    await settle();
    expect(runs()).toBe(2);
    ends.shift()!();
    await settle();
    expect(runs()).toBe(2);
  });

  it('runs each call asked for after the last one ended, and goes on after a failure', async () => {
    let runs = 0;
    const run = oneAtATime(async () => {
      runs++;
      if (runs === 1) throw new Error('unreachable');
    });
    await expect(run()).rejects.toThrow('unreachable');
    await run();
    await run();
    expect(runs).toBe(3);
  });
});
