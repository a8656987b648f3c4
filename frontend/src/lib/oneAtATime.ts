// An asynchronous job that runs one at a time. A run asked for while one is in flight comes once
// more after it: the one in flight may have read what it reports before the reason for asking
// (a conversation switch, a sub-agent that just started).
export function oneAtATime(job: () => Promise<void>): () => Promise<void> {
  let inFlight = false;
  let again = false;
  const run = async (): Promise<void> => {
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    again = false;
    try {
      await job();
    } finally {
      inFlight = false;
    }
    if (again) await run();
  };
  return run;
}
