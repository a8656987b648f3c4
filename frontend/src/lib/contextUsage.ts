// The context gauge of the status bar: the last reading of the conversation's context tokens,
// plus an estimate of what streamed since (four characters a token).
import { oneAtATime } from './oneAtATime';

export interface UsageReading {
  used: number;
  max: number;
  estimated: boolean;
}

export interface UsageBackend {
  GetConnectionState(): Promise<unknown>;
  GetContextUsage(): Promise<unknown>;
}

export type Subscribe = (name: string, cb: (data: unknown) => void) => () => void;

export const REFRESH_MS = 10_000;

function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

function bool(v: unknown): boolean | undefined {
  return typeof v === 'boolean' ? v : undefined;
}

// A reading from any of the three spellings the program uses: the agent's record, its
// lower-camel form, and the bound method's short keys.
export function readUsage(payload: unknown): UsageReading {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  return {
    used: num(p.UsedTokens) ?? num(p.usedTokens) ?? num(p.used) ?? 0,
    max: num(p.MaxTokens) ?? num(p.maxTokens) ?? num(p.max) ?? 0,
    estimated: bool(p.IsEstimated) ?? bool(p.isEstimated) ?? bool(p.estimated) ?? false,
  };
}

// The text of a streamed piece: the payload itself, or its Delta (delta).
export function deltaText(payload: unknown): string {
  if (typeof payload === 'string') return payload;
  if (payload && typeof payload === 'object') {
    const p = payload as Record<string, unknown>;
    if (typeof p.Delta === 'string') return p.Delta;
    if (typeof p.delta === 'string') return p.delta;
  }
  return '';
}

export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return String(n);
}

// The gauge's text, or empty while the maximum is unknown (the gauge is hidden then).
export function gaugeText(r: UsageReading): string {
  if (!(r.max > 0)) return '';
  return `${r.estimated ? '~' : ''}${formatTokens(r.used)} / ${formatTokens(r.max)}`;
}

export function gaugeTitle(r: UsageReading): string {
  return r.estimated
    ? 'Estimated context tokens, including streaming output. Refreshed at least every 10 seconds.'
    : 'Reported context token usage';
}

function connectionKind(state: unknown): string {
  if (state && typeof state === 'object') {
    const kind = (state as Record<string, unknown>).kind;
    if (typeof kind === 'string') return kind;
  }
  return '';
}

export function watchContextUsage(
  app: UsageBackend,
  on: Subscribe,
  publish: (r: UsageReading) => void,
): () => void {
  let base: UsageReading = { used: 0, max: 0, estimated: true };
  let streamed = 0;
  let generation = 0;
  let revision = 0;
  let removed = false;

  const show = () => {
    if (removed) return;
    publish({
      used: base.used + Math.ceil(streamed / 4),
      max: base.max,
      estimated: base.estimated || streamed > 0,
    });
  };

  // One refresh at a time. One asked for meanwhile runs when it ends, so that an answer
  // dropped for a conversation switch is followed by a reading of the new conversation.
  const refresh = oneAtATime(async () => {
    if (!removed) await readOnce();
  });

  const readOnce = async () => {
    const gen = generation;
    const rev = revision;
    try {
      // A connection the program cannot report counts as local; the usage of a remote one is
      // never asked for.
      let kind = '';
      try {
        kind = connectionKind(await app.GetConnectionState());
      } catch {
        kind = '';
      }
      if (kind !== '' && kind !== 'local') {
        show();
        return;
      }
      const answer = await app.GetContextUsage();
      if (gen !== generation || rev !== revision) return;
      base = readUsage(answer);
      show();
    } catch {
      // the next refresh tries again
    }
  };

  const offs = [
    on('agent:context-usage', (data) => {
      revision++;
      base = readUsage(data);
      streamed = 0;
      show();
    }),
    ...['agent:thinking-delta', 'agent:message-delta'].map((name) =>
      on(name, (data) => {
        streamed += deltaText(data).length;
        show();
      }),
    ),
    ...['agent:thinking-start', 'agent:message-start', 'agent:done', 'model:changed'].map((name) =>
      on(name, () => void refresh()),
    ),
    ...['session:loaded', 'connection:changed'].map((name) =>
      on(name, () => {
        generation++;
        revision++;
        streamed = 0;
        base = { used: 0, max: 0, estimated: true };
        show();
        void refresh();
      }),
    ),
  ];
  void refresh();
  const timer = setInterval(() => void refresh(), REFRESH_MS);
  return () => {
    removed = true;
    clearInterval(timer);
    for (const off of offs) off();
  };
}
