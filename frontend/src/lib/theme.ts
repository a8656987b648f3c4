// The colour theme: light, dark, or following the operating system's appearance.
export type ThemeMode = 'light' | 'dark' | 'system';

export const STORAGE_KEY = 'lumect-theme';

const darkQuery = '(prefers-color-scheme: dark)';

function systemPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia(darkQuery).matches;
}

export function getStoredTheme(): string {
  try {
    return localStorage.getItem(STORAGE_KEY) ?? 'light';
  } catch {
    return 'light';
  }
}

// The theme the page shows for a stored mode; an unknown mode is written as it stands and the
// style sheet falls back to the light variables for it.
export function effectiveTheme(mode: string, prefersDark: boolean): string {
  if (mode === 'system') return prefersDark ? 'dark' : 'light';
  return mode;
}

export function applyTheme(mode: string): void {
  document.documentElement.setAttribute('data-theme', effectiveTheme(mode, systemPrefersDark()));
}

export function setStoredTheme(mode: ThemeMode): void {
  try {
    localStorage.setItem(STORAGE_KEY, mode);
  } catch {
    // storage refused: the choice lasts until the page reloads
  }
  applyTheme(mode);
}

export function watchSystemTheme(): () => void {
  if (typeof matchMedia !== 'function') return () => {};
  const query = matchMedia(darkQuery);
  const onChange = () => {
    if (getStoredTheme() === 'system') applyTheme('system');
  };
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}

// The theme button's cycle: light, dark, system, light; anything unknown goes to light.
export function nextTheme(mode: string): ThemeMode {
  if (mode === 'light') return 'dark';
  if (mode === 'dark') return 'system';
  return 'light';
}

export function themeIcon(mode: string): string {
  if (mode === 'dark') return '☾';
  if (mode === 'system') return '⚙';
  return '☀';
}
