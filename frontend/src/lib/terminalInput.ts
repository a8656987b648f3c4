// Keyboard and paste input of one terminal on its way to the program: kept in order, bounded, and
// sent one block at a time, so a large paste neither floods the bridge nor overtakes typing.

export const INPUT_MAX_BYTES = 4 * 1024 * 1024;
export const INPUT_MAX_PIECES = 8192;
export const INPUT_SEND_BYTES = 8192;
export const INPUT_FULL_TEXT =
  'Terminal input buffer is full. Wait for the command to read input, then try again.';

export interface TerminalInput {
  write(bytes: Uint8Array): void;
  dispose(): void;
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function terminalInput(
  send: (block: Uint8Array) => Promise<unknown>,
  report: (text: string) => void,
): TerminalInput {
  const pieces: Uint8Array[] = [];
  // Bytes of pieces[0] already sent.
  let offset = 0;
  let pending = 0;
  let running = false;
  let disposed = false;

  const drop = () => {
    pieces.length = 0;
    offset = 0;
    pending = 0;
  };

  // The next block: up to INPUT_SEND_BYTES from the front of the pending pieces.
  const take = (): Uint8Array => {
    const size = Math.min(pending, INPUT_SEND_BYTES);
    const block = new Uint8Array(size);
    let filled = 0;
    while (filled < size) {
      const piece = pieces[0];
      const n = Math.min(piece.length - offset, size - filled);
      block.set(piece.subarray(offset, offset + n), filled);
      filled += n;
      offset += n;
      if (offset === piece.length) {
        pieces.shift();
        offset = 0;
      }
    }
    pending -= size;
    return block;
  };

  const flush = async () => {
    try {
      while (!disposed && pending > 0) {
        const block = take();
        try {
          await send(block);
        } catch (err) {
          drop();
          if (!disposed) report(errorText(err));
        }
      }
    } finally {
      running = false;
    }
  };

  return {
    write(bytes) {
      if (disposed || bytes.length === 0) return;
      if (pending + bytes.length > INPUT_MAX_BYTES || pieces.length >= INPUT_MAX_PIECES) {
        report(INPUT_FULL_TEXT);
        return;
      }
      // A copy: the caller may reuse its buffer.
      pieces.push(bytes.slice());
      pending += bytes.length;
      if (!running) {
        running = true;
        queueMicrotask(() => void flush());
      }
    },
    dispose() {
      disposed = true;
      drop();
    },
  };
}

// Standard base64 of bytes, as the program's WriteTerminal takes them.
export function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export function base64ToBytes(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Raw binary input of the widget: one byte per character code.
export function binaryStringToBytes(text: string): Uint8Array {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}
