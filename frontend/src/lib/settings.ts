// The desktop settings as the settings panel edits them.

export interface DesktopSettings {
  defaultProvider: string;
  defaultModel: string;
  defaultLocation: string;
  thinkingTurns: number;
  latestProvider: string;
  latestModel: string;
  notifyFinished: boolean;
  notifyAttention: boolean;
  terminalPosition: string;
  sidebarListLimit: number;
  terminalScreenReader: boolean;
  journeyOtherService?: boolean;
  style?: string;
  [key: string]: unknown;
}

export const defaultSettings: DesktopSettings = {
  defaultProvider: 'latest',
  defaultModel: '',
  defaultLocation: 'latest',
  thinkingTurns: 0,
  latestProvider: '',
  latestModel: '',
  notifyFinished: true,
  notifyAttention: true,
  terminalPosition: 'bottom',
  sidebarListLimit: 6,
  terminalScreenReader: false,
};

// The stored record over the defaults: what it lacks (the notification switches when they were
// never set, among others) reads as the default.
export function readSettings(raw: unknown): DesktopSettings {
  const out: DesktopSettings = { ...defaultSettings };
  if (!raw || typeof raw !== 'object') return out;
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    if (v === null || v === undefined) continue;
    const d = (defaultSettings as Record<string, unknown>)[k];
    if (d === undefined || typeof d === typeof v) out[k] = v;
  }
  return out;
}

export type LocationMode = 'latest' | 'sandbox' | 'path';

export function locationModeOf(stored: string): LocationMode {
  return stored === 'latest' || stored === 'sandbox' ? stored : 'path';
}

// The record to save: the default location is the folder in folder mode, else the mode itself.
export function settingsToSave(s: DesktopSettings, mode: LocationMode, path: string): DesktopSettings {
  return { ...s, defaultLocation: mode === 'path' ? path : mode };
}

// The entries of "When to strip thinking": 0 (never), then 1 up to 100, or up to the stored value
// when that is larger.
export function thinkingChoices(stored: number): Array<{ value: number; label: string }> {
  const top = Math.max(100, Math.floor(stored) || 0);
  const out = [{ value: 0, label: 'Never' }];
  for (let n = 1; n <= top; n++) out.push({ value: n, label: `Older than ${n} turn${n === 1 ? '' : 's'}` });
  return out;
}
