// Rendering spread over animation frames, under one time budget per frame that every view
// shares, so that a burst of work (many blocks of an answer at once, a long answer shown anew)
// costs a few milliseconds of each frame instead of one long frame.

export const FRAME_BUDGET_MS = 4;
const FRAME_MS = 16;

// A job does work until the deadline (at least one step) and says whether work remains.
export type FrameJob = (deadline: number) => boolean;

let sliceStart = -Infinity;
const jobs = new Set<FrameJob>();
const starts = new Set<() => void>();
const ends = new Set<() => void>();
let requested = false;
let skipped = false;

// The end of the current frame's budget: work done outside a frame callback (an event's
// handling) spends the budget of the frame it falls in.
export function frameDeadline(now: number = performance.now()): number {
  if (now - sliceStart >= FRAME_MS) sliceStart = now;
  return sliceStart + FRAME_BUDGET_MS;
}

function frame(start: number) {
  requested = false;
  // The budget counts from this callback, unless work earlier in this same frame started it.
  if (sliceStart < start) sliceStart = performance.now();
  const first = [...starts];
  starts.clear();
  for (const fn of first) fn();
  const deadline = sliceStart + FRAME_BUDGET_MS;
  // A frame whose budget went on new content leaves the jobs for the next one, though never two
  // frames running, so that they go on however much arrives.
  const spent = first.length > 0 && performance.now() >= deadline;
  if (spent && !skipped) {
    skipped = true;
  } else {
    skipped = false;
    for (const job of [...jobs]) {
      if (!jobs.has(job)) continue;
      if (!job(deadline)) jobs.delete(job);
    }
  }
  const last = [...ends];
  ends.clear();
  for (const fn of last) fn();
  if (jobs.size > 0 || starts.size > 0 || ends.size > 0) request();
}

function request() {
  if (requested) return;
  requested = true;
  requestAnimationFrame(frame);
}

// Runs job once a frame until it returns false; returns its canceller.
export function onFrames(job: FrameJob): () => void {
  jobs.add(job);
  request();
  return () => {
    jobs.delete(job);
  };
}

// Runs fn once at the start of the next frame, before the jobs: what it costs comes off their
// budget, so that a frame that applies new content renders less of the old. Returns its
// canceller.
export function atFrameStart(fn: () => void): () => void {
  const once = () => fn();
  starts.add(once);
  request();
  return () => {
    starts.delete(once);
  };
}

// Runs fn once at the end of a frame's callback, after the jobs: the end of the current one when
// called from within it, else of the next. Returns its canceller.
export function atFrameEnd(fn: () => void): () => void {
  const once = () => fn();
  ends.add(once);
  request();
  return () => {
    ends.delete(once);
  };
}
