// How the status bar's location control reads and where its panel opens.

export interface LocationState {
  sandbox: boolean;
  path: string;
  lastPath: string;
  remote: boolean;
}

export const initialLocation: LocationState = { sandbox: true, path: '', lastPath: '', remote: false };

export function readLocation(raw: unknown): LocationState | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return { sandbox: r.sandbox === true, path: text(r.path), lastPath: text(r.lastPath), remote: r.remote === true };
}

// The path with the user's home folder ("/Users/<name>" or, on Linux, "/home/<name>") as "~".
export function shortPath(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, '~');
}

export function locationText(l: LocationState): string {
  return l.path ? shortPath(l.path) : 'Sandbox';
}

export function locationTooltip(l: LocationState): string {
  if (l.sandbox) return `Sandbox · ${l.path || 'created on first send'}`;
  return l.path;
}

// The panel's place: its bottom edge 8 px above the control (at least 8 px from the window's
// bottom), its right edge on the control's (at least 8 px from the window's edge), no taller
// than the room above.
export function panelPlacement(
  control: { top: number; right: number },
  window: { width: number; height: number },
): { bottom: number; right: number; maxHeight: number } {
  const bottom = Math.max(8, window.height - control.top + 8);
  const right = Math.max(8, window.width - control.right);
  return { bottom, right, maxHeight: Math.max(0, window.height - bottom - 8) };
}

// A press and release more than 4 px apart is a drag, not a click.
export function isDrag(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return Math.hypot(to.x - from.x, to.y - from.y) > 4;
}
