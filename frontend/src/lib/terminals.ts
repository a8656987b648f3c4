// The page's integrated terminals: the shared stores, the operations that create, split, close,
// rename and reorder them through the bound object, and where the panel is docked. Work that a
// later mount of the workspace overtakes carries the generation it started under and is dropped.
import { get, writable } from 'svelte/store';
import { App, EventsOn, bindingAvailable } from './runtime';
import { type PaneDirection, type PaneNode, nearestPane, paneIDs, prunePanes, splitPane } from './terminalPanes';

export interface TerminalInfo {
  id: string;
  name: string;
  directory: string;
  sandbox: boolean;
}

export type TerminalPosition = 'bottom' | 'right';

export interface TerminalPreferences {
  terminalPosition: TerminalPosition;
  sidebarListLimit: number;
  terminalScreenReader: boolean;
}

export interface TerminalLayout {
  position: TerminalPosition;
  // Share of the workspace the panel takes; 0 hides it.
  fraction: number;
}

export interface TerminalDrag {
  kind: 'terminal-tab' | 'terminal-panel';
  id: string;
}

export const terminals = writable<TerminalInfo[]>([]);
export const activeTerminal = writable('');
export const terminalSplits = writable<PaneNode[]>([]);
export const terminalError = writable('');
export const terminalCreating = writable(false);
export const terminalPreferences = writable<TerminalPreferences>({
  terminalPosition: 'bottom',
  sidebarListLimit: 6,
  terminalScreenReader: false,
});
export const terminalLayout = writable<TerminalLayout>({ position: 'bottom', fraction: 0 });
export const terminalDrag = writable<TerminalDrag | null>(null);

export const TERMINAL_NAME_TEXT = 'Use a terminal name of 1–80 characters without control characters.';
export const MAX_TERMINAL_SHARE = 0.8;
// Below this the panel is hidden rather than drawn as a sliver.
export const MIN_TERMINAL_SHARE = 0.025;
export const MIN_SHOWN_SHARE = 0.1;
// The size a new shell starts with; the surface reports the real one once drawn.
const START_COLUMNS = 80;
const START_ROWS = 24;

// The last share used at each position.
const sizes: Record<TerminalPosition, number> = { bottom: 1 / 3, right: 0.5 };
let boot: Promise<void> | null = null;
let generation = 0;
// The terminal the user last worked in, or '' after work in the conversation area: a new terminal
// starts beside it.
let locationSource = '';
let closing: Promise<void> | null = null;

const CONVERSATION_SELECTOR = [
  '.conversation-pane',
  '.conversation-row',
  '.conversation-tab',
  '.new-session-button',
  '.status-bar',
].join(', ');

export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function toTerminalInfo(v: unknown): TerminalInfo {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return {
    id: String(r.id ?? ''),
    name: String(r.name ?? ''),
    directory: String(r.directory ?? ''),
    sandbox: r.sandbox === true,
  };
}

export function applyTerminalPreferences(settings: unknown): void {
  const s = (settings && typeof settings === 'object' ? settings : {}) as Record<string, unknown>;
  let limit = typeof s.sidebarListLimit === 'number' ? s.sidebarListLimit : Number(s.sidebarListLimit);
  if (!Number.isFinite(limit) || limit === 0) limit = 6;
  terminalPreferences.set({
    terminalPosition: s.terminalPosition === 'right' ? 'right' : 'bottom',
    sidebarListLimit: Math.min(30, Math.max(1, limit)),
    terminalScreenReader: s.terminalScreenReader === true,
  });
}

const listed = (id: string) => id !== '' && get(terminals).some((t) => t.id === id);

function noteLocation(target: EventTarget | null): void {
  const el = target instanceof Element ? target : ((target as Node | null)?.parentElement ?? null);
  if (!el) return;
  const terminal = el.closest('[data-terminal-id], [data-terminal-surface-id]');
  if (terminal) {
    locationSource =
      terminal.getAttribute('data-terminal-id') ?? terminal.getAttribute('data-terminal-surface-id') ?? '';
  } else if (el.closest(CONVERSATION_SELECTOR)) {
    locationSource = '';
  }
}

export function initializeTerminals(): () => void {
  terminalSplits.set([]);
  terminalCreating.set(false);
  closing = null;
  locationSource = '';
  const onInteraction = (e: Event) => noteLocation(e.target);
  document.addEventListener('pointerdown', onInteraction, true);
  document.addEventListener('keydown', onInteraction, true);
  const gen = ++generation;
  const off = bindingAvailable ? EventsOn('settings:changed', applyTerminalPreferences) : () => {};
  boot = (async () => {
    // Without the binding the page says so once, in its own alert line.
    if (!bindingAvailable) return;
    try {
      const [settings, list] = await Promise.all([App.GetSettings(), App.ListTerminals()]);
      if (gen !== generation) return;
      applyTerminalPreferences(settings);
      const records = Array.isArray(list) ? list.map(toTerminalInfo) : [];
      terminals.set(records);
      if (records.length > 0) showTerminal(records[0].id);
    } catch (err) {
      if (gen === generation) terminalError.set(errorText(err));
    }
  })();
  return () => {
    generation++;
    document.removeEventListener('pointerdown', onInteraction, true);
    document.removeEventListener('keydown', onInteraction, true);
    off();
    boot = null;
  };
}

function focusInside(selector: string): HTMLElement | null {
  if (typeof document === 'undefined') return null;
  const active = document.activeElement;
  return active instanceof HTMLElement && active.closest(selector) ? active : null;
}

export function setTerminalSize(share: unknown): void {
  let v = typeof share === 'number' && Number.isFinite(share) ? Math.min(MAX_TERMINAL_SHARE, Math.max(0, share)) : 0;
  if (v < MIN_TERMINAL_SHARE) v = 0;
  const { position } = get(terminalLayout);
  if (v > 0) sizes[position] = v;
  terminalLayout.set({ position, fraction: v });
  if (v === 0) {
    focusInside('.terminal-dock')?.blur();
    if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent('terminal:hidden'));
  }
}

export function dockTerminals(position: TerminalPosition): void {
  terminalLayout.set({ position, fraction: Math.max(MIN_SHOWN_SHARE, sizes[position]) });
}

export function showTerminal(id: string): void {
  locationSource = id;
  activeTerminal.set(id);
  const layout = get(terminalLayout);
  if (layout.fraction === 0) {
    terminalLayout.set({ position: layout.position, fraction: Math.max(MIN_SHOWN_SHARE, sizes[layout.position]) });
  }
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent('terminal:focus', { detail: id }));
}

export async function createTerminal(source?: string, direction?: PaneDirection): Promise<void> {
  if (get(terminalCreating)) return;
  terminalCreating.set(true);
  terminalError.set('');
  let from = source ?? locationSource;
  if (!listed(from)) from = '';
  const gen = generation;
  focusInside('.terminal-surface')?.blur();
  try {
    await boot;
    if (gen !== generation) return;
    const info = toTerminalInfo(
      from
        ? await App.CreateTerminalFrom(from, START_COLUMNS, START_ROWS)
        : await App.CreateTerminal(START_COLUMNS, START_ROWS),
    );
    if (gen !== generation) {
      void cleanupStaleTerminal(info);
      return;
    }
    if (get(terminals).length === 0) dockTerminals(get(terminalPreferences).terminalPosition);
    if (direction && listed(from)) {
      const trees = get(terminalSplits);
      const at = trees.findIndex((t) => paneIDs(t).includes(from));
      terminalSplits.set(
        at >= 0
          ? trees.map((t, i) => (i === at ? splitPane(t, from, info.id, direction) : t))
          : [...trees, splitPane({ id: from }, from, info.id, direction)],
      );
    }
    terminals.update((list) => [...list, info]);
    showTerminal(info.id);
  } catch (err) {
    if (gen !== generation) return;
    terminalError.set(errorText(err));
    if (direction && from && get(activeTerminal) === from) showTerminal(from);
  } finally {
    if (gen === generation) terminalCreating.set(false);
  }
}

// A terminal whose creation answered after the workspace was mounted anew.
async function cleanupStaleTerminal(info: TerminalInfo): Promise<void> {
  const pauses = [50, 100];
  let last: unknown;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      await App.CloseTerminal(info.id);
      terminals.update((list) => list.filter((t) => t.id !== info.id));
      return;
    } catch (err) {
      last = err;
      if (attempt < pauses.length) await sleep(pauses[attempt]);
    }
  }
  await boot;
  terminals.update((list) => (list.some((t) => t.id === info.id) ? list : [...list, info]));
  terminalError.set(`Could not close ${info.name}; it remains in Terminals so you can retry: ${errorText(last)}`);
}

export function splitTerminal(id: string, direction: PaneDirection): Promise<void> {
  if (!listed(id)) return Promise.resolve();
  return createTerminal(id, direction);
}

// Closes run one after another, each after the one before it has settled.
export function closeTerminal(id: string): Promise<void> {
  const gen = generation;
  const run = (closing ?? Promise.resolve()).then(() => (gen === generation ? closeTerminalNow(id) : undefined));
  const settled = run.catch(() => {});
  closing = settled;
  void settled.then(() => {
    if (closing === settled) closing = null;
  });
  return settled;
}

async function closeTerminalNow(id: string): Promise<void> {
  const list = get(terminals);
  const index = list.findIndex((t) => t.id === id);
  if (index < 0) return;
  const record = list[index];
  const predecessors = list.slice(0, index).map((t) => t.id);
  const successors = list.slice(index + 1).map((t) => t.id);
  const active = get(activeTerminal);
  const layout = get(terminalLayout);
  const gen = generation;

  const remaining = list.filter((t) => t.id !== id);
  terminals.set(remaining);
  if (active === id) {
    const tree = get(terminalSplits).find((t) => paneIDs(t).includes(id));
    const next =
      (tree ? nearestPane(tree, id, new Set(remaining.map((t) => t.id))) : null) ??
      remaining[Math.min(index, remaining.length - 1)]?.id ??
      '';
    activeTerminal.set(next);
  }
  if (remaining.length === 0) setTerminalSize(0);
  const activeAfter = get(activeTerminal);
  const layoutAfter = get(terminalLayout);

  try {
    await App.CloseTerminal(id);
    if (gen !== generation) return;
    terminalSplits.update((trees) =>
      trees
        .map((t) => prunePanes(t, new Set(paneIDs(t).filter((p) => p !== id))))
        .filter((t): t is PaneNode => t !== null),
    );
  } catch (err) {
    if (gen !== generation) return;
    terminals.update((now) => {
      if (now.some((t) => t.id === id)) return now;
      const out = [...now];
      const position = (other: string) => out.findIndex((t) => t.id === other);
      const successor = successors.find((s) => position(s) >= 0);
      const predecessor = [...predecessors].reverse().find((p) => position(p) >= 0);
      if (successor !== undefined) out.splice(position(successor), 0, record);
      else if (predecessor !== undefined) out.splice(position(predecessor) + 1, 0, record);
      else out.splice(Math.min(index, out.length), 0, record);
      return out;
    });
    if (get(activeTerminal) === activeAfter) activeTerminal.set(active);
    const current = get(terminalLayout);
    if (current.position === layoutAfter.position && current.fraction === layoutAfter.fraction) {
      terminalLayout.set(layout);
    }
    terminalError.set(`Could not close terminal: ${errorText(err)}`);
  }
}

// The page's own test of a name, before the program is asked; '' when it passes.
export function terminalNameProblem(name: string): string {
  const trimmed = name.trim();
  const length = [...trimmed].length;
  // eslint-disable-next-line no-control-regex
  if (length === 0 || length > 80 || /[\u0000-\u001f\u007f]/.test(trimmed)) return TERMINAL_NAME_TEXT;
  return '';
}

export async function renameTerminal(id: string, name: string): Promise<void> {
  const problem = terminalNameProblem(name);
  if (problem) throw new Error(problem);
  const trimmed = name.trim();
  await App.RenameTerminal(id, trimmed);
  terminals.update((list) => list.map((t) => (t.id === id ? { ...t, name: trimmed } : t)));
}

export function reorderTerminals(id: string, target: string, after = false): void {
  if (id === target) return;
  terminals.update((list) => {
    const record = list.find((t) => t.id === id);
    if (!record || !list.some((t) => t.id === target)) return list;
    const out = list.filter((t) => t.id !== id);
    const at = out.findIndex((t) => t.id === target);
    out.splice(after ? at + 1 : at, 0, record);
    return out;
  });
}

export interface ShortcutKey {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// The terminal's own shortcuts use Ctrl+Shift, so Ctrl+D, Ctrl+W and Ctrl+A still reach the
// shell: Ctrl+Shift+D splits side by side, Ctrl+Alt+Shift+D stacked.
export function splitShortcut(e: ShortcutKey): PaneDirection | null {
  if (!e.ctrlKey || !e.shiftKey || e.metaKey || e.key.toLowerCase() !== 'd') return null;
  return e.altKey ? 'horizontal' : 'vertical';
}

export function closePaneShortcut(e: ShortcutKey): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === 'w';
}

export function selectAllShortcut(e: ShortcutKey): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === 'a';
}

// Ctrl+Shift+C and Ctrl+Shift+V: the page's copy step and the widget's paste handle them.
export function clipboardShortcut(e: ShortcutKey): boolean {
  const key = e.key.toLowerCase();
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (key === 'c' || key === 'v');
}

// Where a drop of the terminal panel lands: the right third docks right, the lower third below.
export function dockDestination(
  rect: { left: number; top: number; width: number; height: number },
  x: number,
  y: number,
): TerminalPosition | null {
  if (x < rect.left || x > rect.left + rect.width || y < rect.top || y > rect.top + rect.height) return null;
  if (x >= rect.left + (rect.width * 2) / 3) return 'right';
  if (y >= rect.top + (rect.height * 2) / 3) return 'bottom';
  return null;
}
