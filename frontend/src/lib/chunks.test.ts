import { describe, expect, it } from 'vitest';
import { CHUNK_CHARS, TextChunker } from './chunks';

const sizes = (c: TextChunker, text: string) => {
  const v = c.update(text);
  return { chunks: v.chunks.map((x) => x.text.length), tail: v.tail.text.length };
};

describe('TextChunker', () => {
  it.each([
    ['short text', 'x'.repeat(100), [], 100],
    ['exactly one chunk', 'x'.repeat(4096), [], 4096],
    ['no line break', 'x'.repeat(10000), [4096, 4096], 1808],
    ['a line break far enough ahead', `${'a'.repeat(3000)}\n${'b'.repeat(3000)}`, [3001], 3000],
    ['a line break too close', `${'a'.repeat(1000)}\n${'b'.repeat(5000)}`, [4096], 1905],
    ['the last line break counts', `${'a'.repeat(2100)}\n${'b'.repeat(1000)}\n${'c'.repeat(3000)}`, [3102], 3000],
  ])('%s', (_, text, chunks, tail) => {
    expect(sizes(new TextChunker(), text)).toEqual({ chunks, tail });
  });

  it('a growing text keeps its chunks, cut once, and lays out only the tail', () => {
    const c = new TextChunker();
    const line = 'word '.repeat(20) + '\n';
    let text = '';
    const seen = new Map<number, object>();
    for (let i = 0; i < 300; i++) {
      text += line;
      const v = c.update(text);
      v.chunks.forEach((chunk, k) => {
        if (seen.has(k)) expect(chunk).toBe(seen.get(k));
        else seen.set(k, chunk);
      });
      expect(v.chunks.map((x) => x.text).join('') + v.tail.text).toBe(text);
      expect(v.tail.text.length).toBeLessThanOrEqual(CHUNK_CHARS);
    }
    expect(seen.size).toBeGreaterThan(5);
  });

  it('a text that does not extend the last one is cut anew', () => {
    const c = new TextChunker();
    const first = c.update('a'.repeat(9000)).chunks;
    const next = c.update('b'.repeat(9000)).chunks;
    expect(next[0]).not.toBe(first[0]);
    expect(next.map((x) => x.text[0])).toEqual(['b', 'b']);
    expect(c.update('b'.repeat(100)).chunks).toEqual([]);
  });

  it('chunks and tail carry their links, escaped', () => {
    const v = new TextChunker().update(`see /tmp/a.log <b>\n${'x'.repeat(5000)}`);
    expect(v.chunks[0].html).toBe(`see <a href="#" data-local-path="/tmp/a.log">/tmp/a.log</a> &lt;b&gt;\n${'x'.repeat(4077)}`);
  });
});
