// Copying text: through the desktop program, which owns the clipboard.
import { ClipboardSetText } from './runtime';

export const clipboardUnavailableText = 'Clipboard unavailable';

// Puts text on the clipboard; fails with "Clipboard unavailable" when the program says no or
// cannot be reached.
export async function copyText(text: string, setText: (text: string) => Promise<boolean> = ClipboardSetText): Promise<void> {
  let ok = false;
  try {
    ok = await setText(text);
  } catch {
    ok = false;
  }
  if (!ok) throw new Error(clipboardUnavailableText);
}
