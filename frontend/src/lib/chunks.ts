// Long plain text cut into chunks that, once cut, are never laid out again: a growing text
// touches only its tail.
import { renderTextLinks } from './links';

export const CHUNK_CHARS = 4096;
export const MIN_LINE_CUT = 2048;

export interface TextChunk {
  text: string;
  html: string;
}

export class TextChunker {
  private text = '';
  private chunks: TextChunk[] = [];
  private consumed = 0;

  // The chunks of text and the rest after them, each with its HTML (escaped, with links).
  update(text: string): { chunks: TextChunk[]; tail: TextChunk } {
    if (text.length < this.text.length || !text.startsWith(this.text)) {
      this.chunks = [];
      this.consumed = 0;
    }
    this.text = text;
    let added = false;
    while (text.length - this.consumed > CHUNK_CHARS) {
      const ahead = text.slice(this.consumed, this.consumed + CHUNK_CHARS);
      const lineEnd = ahead.lastIndexOf('\n');
      const size = lineEnd >= MIN_LINE_CUT ? lineEnd + 1 : CHUNK_CHARS;
      const chunk = text.slice(this.consumed, this.consumed + size);
      this.chunks.push({ text: chunk, html: renderTextLinks(chunk) });
      this.consumed += size;
      added = true;
    }
    // A new list only when chunks were cut, so that a view keyed on it keeps its chunks.
    if (added) this.chunks = [...this.chunks];
    const rest = text.slice(this.consumed);
    return { chunks: this.chunks, tail: { text: rest, html: renderTextLinks(rest) } };
  }
}
