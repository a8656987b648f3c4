// Page-wide stores several views share: the assistant mode, whether a turn of the selected
// conversation runs, and the sub-agent whose transcript is shown instead of the conversation.
import { writable } from 'svelte/store';

export type AppMode = 'code' | 'office' | 'claw';

export const APP_MODE_KEY = 'lumect-app-mode';

export interface ModeMeta {
  label: string;
  toggleLabel: string;
  newSessionLabel: string;
  sidebarEmpty: string;
  composerHint: string;
}

export const modeMeta: Record<AppMode, ModeMeta> = {
  code: {
    label: 'Code',
    toggleLabel: 'Lumect',
    newSessionLabel: 'New session',
    sidebarEmpty: 'No code sessions yet.',
    composerHint: 'Ask anything, or drag&drop files',
  },
  office: {
    label: 'Office',
    toggleLabel: 'Lumdesk',
    newSessionLabel: 'New session',
    sidebarEmpty: 'No office sessions yet.',
    composerHint: 'Ask anything, or drag&drop files',
  },
  claw: {
    label: 'Claw',
    toggleLabel: 'Lumgrip',
    newSessionLabel: 'New Claw Session',
    sidebarEmpty: 'No claw sessions yet.',
    composerHint: 'Describe the task you want Lumgrip to drive…',
  },
};

export function isAppMode(v: unknown): v is AppMode {
  return v === 'code' || v === 'office' || v === 'claw';
}

export const appMode = writable<AppMode>('code');
export const turnBusy = writable(false);
export interface SelectedSubagent {
  id: string;
  name?: string;
  parentId: string;
  [key: string]: unknown;
}
export const selectedSubagent = writable<SelectedSubagent | null>(null);

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

// The last mode chosen, with the retired modes mapped to the ones that replaced them.
export function initAppMode(): void {
  const store = storage();
  const stored = store?.getItem(APP_MODE_KEY);
  if (stored === 'claw') {
    setAppMode('code');
  } else if (stored === 'cowork') {
    setAppMode('office');
  } else if (isAppMode(stored)) {
    appMode.set(stored);
  }
}

export function setAppMode(mode: AppMode): void {
  appMode.set(mode);
  storage()?.setItem(APP_MODE_KEY, mode);
}
