// Rendering spread over animation frames, under one time budget per frame that every view
// shares, so that a burst of work (many blocks of an answer at once, a long answer shown anew)
// costs a few milliseconds of each frame instead of one long frame.

export const FRAME_BUDGET_MS = 6;
const FRAME_MS = 16;

// A job does work until the deadline (at least one step) and says whether work remains.
export type FrameJob = (deadline: number) => boolean;

let sliceStart = -Infinity;
const jobs = new Set<FrameJob>();
let requested = false;

// The end of the current frame's budget: work done outside a frame callback (an event's
// handling) spends the budget of the frame it falls in.
export function frameDeadline(now: number = performance.now()): number {
  if (now - sliceStart >= FRAME_MS) sliceStart = now;
  return sliceStart + FRAME_BUDGET_MS;
}

function frame() {
  requested = false;
  sliceStart = performance.now();
  for (const job of [...jobs]) {
    if (!jobs.has(job)) continue;
    if (!job(sliceStart + FRAME_BUDGET_MS)) jobs.delete(job);
  }
  if (jobs.size > 0) request();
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
