import { describe, expect, it } from 'vitest';
import { exportWidth, formatResponseMetrics, keptImageSource, woff2Source } from './responseExport';

describe('formatResponseMetrics', () => {
  it.each([
    [1234, 75_500, '1,234 tokens in 1m 15s'],
    [5, 3_600_000, '5 tokens in 1h 0s'],
    [0, 999, '0 tokens in 0s'],
    [1_000_000, 3_661_000, '1,000,000 tokens in 1h 1m 1s'],
    [12, 7_200_059_999, '12 tokens in 2000h 59s'],
    [3, -5_000, '3 tokens in 0s'],
    [3, Number.NaN, '3 tokens in 0s'],
  ])('%i tokens over %i ms read %j', (tokens, durationMs, text) => {
    expect(formatResponseMetrics({ tokens, durationMs })).toBe(text);
  });
});

describe('the exported document', () => {
  it.each([
    [100, 320],
    [500, 548],
    [2500, 2000],
    [Number.NaN, 320],
  ])('a response %d px wide exports at %d px', (width, want) => {
    expect(exportWidth(width)).toBe(want);
  });

  it.each([
    ['data:image/png;base64,iVBOR', true],
    [' data:image/svg+xml,%3Csvg%3E', true],
    ['https://example.com/a.png', false],
    ['data:text/html,<script>alert(1)</script>', false],
    ['javascript:alert(1)', false],
    ['/assets/local.png', false],
  ])('an image with source %j keeps it: %s', (src, kept) => {
    expect(keptImageSource(src)).toBe(kept);
  });

  it.each([
    ['url(/assets/KaTeX_Main-Regular.woff2) format("woff2"), url(/a.woff) format("woff")', '/assets/KaTeX_Main-Regular.woff2'],
    ['url("/a.woff") format("woff"), url(\'/b.woff2?v=1\')', '/b.woff2?v=1'],
    ['url(/x.bin) format(woff2)', '/x.bin'],
    ['url(/a.ttf) format("truetype")', null],
    ['local("Arial")', null],
  ])('the woff2 source of %j is %j', (src, want) => {
    expect(woff2Source(src)).toBe(want);
  });
});
