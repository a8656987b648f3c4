// The usage heat map of the settings panel: one square per day of a year, Sunday first, with an
// intensity that grows with the square root of the day's value.

export interface UsageDay {
  date: string;
  sessions: number;
  tokens: number;
  estimated: boolean;
}

export type UsageMetric = 'sessions' | 'tokens';

export const metricNames: Record<UsageMetric, string> = { sessions: 'Sessions', tokens: 'Tokens' };

// The days of the program's answer; anything that is not a day with a "YYYY-MM-DD" date is left out.
export function readUsage(raw: unknown): UsageDay[] {
  if (!Array.isArray(raw)) return [];
  const out: UsageDay[] = [];
  for (const d of raw) {
    if (!d || typeof d !== 'object') continue;
    const r = d as Record<string, unknown>;
    if (typeof r.date !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(r.date)) continue;
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
    out.push({ date: r.date, sessions: num(r.sessions), tokens: num(r.tokens), estimated: r.estimated === true });
  }
  return out;
}

// The current year and every year in the data, newest first.
export function usageYears(days: UsageDay[], currentYear: number): number[] {
  const years = new Set([currentYear]);
  for (const d of days) years.add(Number(d.date.slice(0, 4)));
  return [...years].sort((a, b) => b - a);
}

// 0.07 for nothing, else 0.25 rising to 1 at the year's largest value (taken as at least 1).
export function intensity(value: number, max: number): number {
  if (value <= 0) return 0.07;
  return 0.25 + 0.75 * Math.sqrt(value / Math.max(1, max));
}

export const legendLevels = [0.07, 0.25, 0.5, 0.75, 1];

export function dayText(day: UsageDay, format: (n: number) => string): string {
  const approx = day.estimated ? '≈' : '';
  const note = day.estimated ? ' (includes estimates)' : '';
  return `${day.date}: ${format(day.sessions)} conversations · ${approx}${format(day.tokens)} tokens${note}`;
}

export interface HeatCell {
  day: UsageDay;
  intensity: number;
  label: string;
}

function isoDate(t: number): string {
  return new Date(t).toISOString().slice(0, 10);
}

// The grid's cells in column order (seven per week, Sunday first): null for the weekdays before
// 1 January, then one cell per day of the year; days without data count 0.
export function heatmapCells(
  days: UsageDay[],
  year: number,
  metric: UsageMetric,
  format: (n: number) => string,
): Array<HeatCell | null> {
  const byDate = new Map(days.map((d) => [d.date, d]));
  const start = Date.UTC(year, 0, 1);
  const end = Date.UTC(year + 1, 0, 1);
  const dayMs = 86_400_000;
  const yearDays: UsageDay[] = [];
  for (let t = start; t < end; t += dayMs) {
    const date = isoDate(t);
    yearDays.push(byDate.get(date) ?? { date, sessions: 0, tokens: 0, estimated: false });
  }
  const max = Math.max(1, ...yearDays.map((d) => d[metric]));
  const cells: Array<HeatCell | null> = Array.from({ length: new Date(start).getUTCDay() }, () => null);
  for (const day of yearDays) cells.push({ day, intensity: intensity(day[metric], max), label: dayText(day, format) });
  return cells;
}

// "≈12,345 tokens in 2026": the year's total of the metric.
export function usageSummary(days: UsageDay[], year: number, metric: UsageMetric, format: (n: number) => string): string {
  const inYear = days.filter((d) => d.date.startsWith(`${year}-`));
  const total = inYear.reduce((sum, d) => sum + d[metric], 0);
  const approx = metric === 'tokens' && inYear.some((d) => d.estimated) ? '≈' : '';
  return `${approx}${format(total)} ${metricNames[metric].toLowerCase()} in ${year}`;
}
