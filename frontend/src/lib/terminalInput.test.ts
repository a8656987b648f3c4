import { describe, expect, it } from 'vitest';
import {
  INPUT_FULL_TEXT,
  INPUT_MAX_BYTES,
  INPUT_MAX_PIECES,
  INPUT_SEND_BYTES,
  base64ToBytes,
  binaryStringToBytes,
  bytesToBase64,
  terminalInput,
} from './terminalInput';

// A queue whose sends wait until the test lets them through: sent lists the blocks in order.
function harness({ fail }: { fail?: (n: number) => string | undefined } = {}) {
  const sent: Uint8Array[] = [];
  const errors: string[] = [];
  const held: Array<() => void> = [];
  const input = terminalInput(
    (block) =>
      new Promise<void>((resolve, reject) => {
        sent.push(block);
        const why = fail?.(sent.length);
        held.push(() => (why ? reject(new Error(why)) : resolve()));
      }),
    (text) => errors.push(text),
  );
  const settle = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  // Lets every send through until the queue is empty.
  const drain = async () => {
    await settle();
    while (held.length) {
      held.shift()!();
      await settle();
    }
  };
  const text = () => new TextDecoder().decode(concat(sent));
  return { input, sent, errors, held, settle, drain, text };
}

function concat(blocks: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(blocks.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

const utf8 = (s: string) => new TextEncoder().encode(s);

describe('terminalInput', () => {
  it('sends typed pieces in order, gathering what waits into one block', async () => {
    const q = harness();
    q.input.write(utf8('e'));
    await q.settle();
    // One send in flight; the rest gathers behind it.
    q.input.write(utf8('ch'));
    q.input.write(utf8('o hi\r'));
    await q.drain();
    expect(q.sent.map((b) => new TextDecoder().decode(b))).toEqual(['e', 'cho hi\r']);
    expect(q.errors).toEqual([]);
  });

  it('cuts a large paste into blocks of at most 8192 bytes, one send at a time, typing after it', async () => {
    const q = harness();
    const paste = new Uint8Array(3 * INPUT_SEND_BYTES + 100).fill(0x61);
    q.input.write(paste);
    await q.settle();
    expect(q.sent).toHaveLength(1);
    q.input.write(utf8('Z'));
    await q.drain();
    expect(q.sent.map((b) => b.length)).toEqual([8192, 8192, 8192, 101]);
    expect(q.text()).toBe('a'.repeat(paste.length) + 'Z');
  });

  it.each([
    ['one piece over 4 MiB', () => [new Uint8Array(INPUT_MAX_BYTES + 1)], 0],
    ['a piece that would pass 4 MiB with what waits', () => [new Uint8Array(INPUT_MAX_BYTES - 10), new Uint8Array(11)], 1],
    ['the 8193rd waiting piece', () => Array.from({ length: INPUT_MAX_PIECES + 1 }, () => utf8('x')), INPUT_MAX_PIECES],
  ])('refuses %s as a whole and keeps what waits', async (_what, pieces, accepted) => {
    const q = harness();
    // Hold the first send so everything else waits.
    q.input.write(utf8('>'));
    await q.settle();
    const all = pieces();
    for (const p of all) q.input.write(p);
    expect(q.errors).toEqual([INPUT_FULL_TEXT]);
    await q.drain();
    const kept = all.slice(0, accepted).reduce((n, p) => n + p.length, 0);
    expect(concat(q.sent).length).toBe(1 + kept);
  });

  it('takes exactly 4 MiB waiting, and a 5 MB paste is refused while earlier typing still arrives', async () => {
    const q = harness();
    q.input.write(utf8('ls'));
    q.input.write(new Uint8Array(5_000_000));
    expect(q.errors).toEqual([INPUT_FULL_TEXT]);
    q.input.write(new Uint8Array(INPUT_MAX_BYTES - 2));
    expect(q.errors).toHaveLength(1);
    await q.drain();
    expect(new TextDecoder().decode(q.sent[0].subarray(0, 2))).toBe('ls');
    expect(concat(q.sent).length).toBe(INPUT_MAX_BYTES);
  });

  it('drops everything waiting on a failed send and reports it once, then takes new input', async () => {
    const q = harness({ fail: (n) => (n === 1 ? 'terminal is closed' : undefined) });
    q.input.write(new Uint8Array(INPUT_SEND_BYTES * 2));
    await q.drain();
    expect(q.errors).toEqual(['terminal is closed']);
    expect(q.sent).toHaveLength(1);
    q.input.write(utf8('again'));
    await q.drain();
    expect(new TextDecoder().decode(q.sent[1])).toBe('again');
  });

  it('after dispose sends nothing more and reports nothing', async () => {
    const q = harness({ fail: () => 'late failure' });
    q.input.write(new Uint8Array(INPUT_SEND_BYTES * 2));
    await q.settle();
    q.input.dispose();
    q.input.write(utf8('ignored'));
    await q.drain();
    expect(q.sent).toHaveLength(1);
    expect(q.errors).toEqual([]);
  });

  it('ignores empty input', async () => {
    const q = harness();
    q.input.write(new Uint8Array(0));
    await q.drain();
    expect(q.sent).toEqual([]);
  });
});

describe('byte encodings', () => {
  it('round-trips every byte value through base64, also past the chunk size', () => {
    const bytes = new Uint8Array(70000).map((_, i) => i % 256);
    const text = bytesToBase64(bytes);
    expect(text.slice(0, 8)).toBe('AAECAwQF');
    const back = base64ToBytes(text);
    expect(back.length === bytes.length && back.every((b, i) => b === bytes[i])).toBe(true);
  });

  it('takes raw binary input one byte per character code', () => {
    expect([...binaryStringToBytes('\x1b[M\xff')]).toEqual([0x1b, 0x5b, 0x4d, 0xff]);
  });
});
