// The updates section's texts: the status as the program reports it and the download progress.

export interface UpdateStatus {
  phase: string;
  current: string;
  latest: string;
  message: string;
  received: number;
  total: number;
  bytesPerSecond: number;
  secondsRemaining: number;
}

export const initialUpdateStatus: UpdateStatus = {
  phase: 'idle',
  current: '',
  latest: '',
  message: 'Check for a newer Linux app.',
  received: 0,
  total: 0,
  bytesPerSecond: 0,
  secondsRemaining: 0,
};

// The phases in which a check, a download or an installation is under way.
export const workingPhases = new Set(['checking', 'downloading', 'installing']);

// A status from the program, or null when it names no phase.
export function readUpdateStatus(raw: unknown): UpdateStatus | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.phase !== 'string' || r.phase === '') return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
  return {
    phase: r.phase,
    current: text(r.current),
    latest: text(r.latest),
    message: text(r.message),
    received: num(r.received),
    total: num(r.total),
    bytesPerSecond: num(r.bytesPerSecond),
    secondsRemaining: num(r.secondsRemaining),
  };
}

export function formatMB(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function formatRemaining(seconds: number): string {
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))}s`;
  return `${Math.ceil(seconds / 60)} min`;
}

// "50% · 25.0 MB / 50.0 MB · 1.0 MB/s · about 25s remaining" while a download of known size runs;
// empty otherwise.
export function progressText(s: UpdateStatus): string {
  if (s.phase !== 'downloading' || s.total <= 0) return '';
  const percent = Math.min(100, Math.round((s.received / s.total) * 100));
  let text = `${percent}% · ${formatMB(s.received)} / ${formatMB(s.total)}`;
  if (s.bytesPerSecond > 0) {
    text += ` · ${formatMB(s.bytesPerSecond)}/s · about ${formatRemaining(s.secondsRemaining)} remaining`;
  }
  return text;
}
