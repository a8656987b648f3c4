import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The scheduler keeps its state in the module: each test gets a fresh one, a fake clock and
// animation frames it runs by hand.
let clock = 0;
let callbacks: FrameRequestCallback[] = [];
let frames: typeof import('./frames');

beforeEach(async () => {
  clock = 1000;
  callbacks = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => callbacks.push(cb));
  vi.spyOn(performance, 'now').mockImplementation(() => clock);
  vi.resetModules();
  frames = await import('./frames');
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// Runs the animation frame that starts at the clock's time; the next one starts 16.7 ms later.
function runFrame() {
  const start = clock;
  const due = callbacks;
  callbacks = [];
  for (const cb of due) cb(start);
  clock = Math.max(clock, start + 16.7);
}

describe('frame budget', () => {
  it('content applied at the start of a frame comes off the budget of the jobs', () => {
    const deadlines: number[] = [];
    frames.onFrames((deadline) => {
      deadlines.push(deadline);
      clock = Math.max(clock, deadline);
      return true;
    });
    const start = clock;
    let staged = 0;
    frames.atFrameStart(() => {
      // What a delta renders at once shares the frame's budget too.
      staged = frames.frameDeadline();
      clock += 2;
    });
    runFrame();
    expect(staged).toBe(start + frames.FRAME_BUDGET_MS);
    expect(deadlines).toEqual([start + frames.FRAME_BUDGET_MS]);
    // A frame without new content: the whole budget from the frame's start.
    const next = clock;
    runFrame();
    expect(deadlines.at(-1)).toBe(next + frames.FRAME_BUDGET_MS);
  });

  it('a frame whose budget went on new content skips the jobs, but never two frames running', () => {
    let steps = 0;
    frames.onFrames(() => {
      steps++;
      return true;
    });
    const perFrame: number[] = [];
    for (let f = 0; f < 6; f++) {
      frames.atFrameStart(() => {
        clock += 10;
      });
      const before = steps;
      runFrame();
      perFrame.push(steps - before);
    }
    expect(perFrame).toEqual([0, 1, 0, 1, 0, 1]);
  });

  it('a frame runs its starts, then its jobs, then the ends asked for in it', () => {
    const ran: string[] = [];
    frames.onFrames(() => {
      ran.push('job');
      return false;
    });
    frames.atFrameStart(() => {
      ran.push('start');
      frames.atFrameEnd(() => ran.push('end'));
    });
    runFrame();
    expect(ran).toEqual(['start', 'job', 'end']);
    const cancel = frames.atFrameEnd(() => ran.push('cancelled'));
    cancel();
    runFrame();
    expect(ran).toEqual(['start', 'job', 'end']);
  });

  it('a start cancelled before its frame does not run; one that fits leaves the jobs their turn', () => {
    const ran: string[] = [];
    frames.onFrames(() => {
      ran.push('job');
      return false;
    });
    const cancel = frames.atFrameStart(() => ran.push('cancelled'));
    frames.atFrameStart(() => ran.push('start'));
    cancel();
    runFrame();
    expect(ran).toEqual(['start', 'job']);
    runFrame();
    expect(ran).toEqual(['start', 'job']);
    expect(callbacks).toEqual([]);
  });
});
