import { describe, expect, it } from 'vitest';
import { type UsageDay, dayText, heatmapCells, intensity, readUsage, usageSummary, usageYears } from './usage';

const plain = (n: number) => String(n);

describe('the usage heat map', () => {
  it.each([
    [0, 10, 0.07],
    [10, 10, 1],
    [1, 4, 0.25 + 0.75 * 0.5],
    // The largest value counts as at least 1.
    [0.25, 0.25, 0.25 + 0.75 * 0.5],
  ])('value %d of largest %d has intensity %d', (v, max, want) => {
    expect(intensity(v, max)).toBeCloseTo(want);
  });

  it.each([
    // 2023 starts on a Sunday: no empty cells; 2024 is a leap year starting on a Monday.
    [2023, 0, 365],
    [2024, 1, 366],
    [2026, 4, 365],
  ])('%d has %d empty cells and %d squares', (year, empty, squares) => {
    const cells = heatmapCells([], year, 'sessions', plain);
    expect(cells.slice(0, empty).every((c) => c === null)).toBe(true);
    expect(cells.filter((c) => c !== null)).toHaveLength(squares);
    expect(cells[empty]?.day.date).toBe(`${year}-01-01`);
  });

  it('scales each day by the year and labels it', () => {
    const days: UsageDay[] = readUsage([
      { date: '2026-03-04', sessions: 4, tokens: 1200, estimated: true },
      { date: '2026-03-05', sessions: 1, tokens: 30, estimated: false },
      { date: '2025-12-31', sessions: 100, tokens: 9, estimated: false },
      { date: 'nonsense', sessions: 1 },
    ]);
    expect(days).toHaveLength(3);
    const cells = heatmapCells(days, 2026, 'sessions', plain).filter((c) => c !== null);
    const march4 = cells.find((c) => c!.day.date === '2026-03-04')!;
    const march5 = cells.find((c) => c!.day.date === '2026-03-05')!;
    expect(march4.intensity).toBe(1);
    expect(march5.intensity).toBeCloseTo(0.25 + 0.75 * 0.5);
    expect(march4.label).toBe('2026-03-04: 4 conversations · ≈1200 tokens (includes estimates)');
    expect(dayText(march5.day, plain)).toBe('2026-03-05: 1 conversations · 30 tokens');
    expect(usageSummary(days, 2026, 'tokens', plain)).toBe('≈1230 tokens in 2026');
    expect(usageSummary(days, 2026, 'sessions', plain)).toBe('5 sessions in 2026');
    expect(usageYears(days, 2026)).toEqual([2026, 2025]);
  });
});
