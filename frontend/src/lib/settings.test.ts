import { describe, expect, it } from 'vitest';
import { locationModeOf, readSettings, settingsToSave, thinkingChoices } from './settings';

describe('the settings record', () => {
  it('reads missing switches as on and keeps what the panel does not show', () => {
    const s = readSettings({ defaultProvider: 'openai', style: 'natural', notifyFinished: false, sidebarListLimit: 'x' });
    expect(s).toMatchObject({ defaultProvider: 'openai', notifyFinished: false, notifyAttention: true, style: 'natural' });
    expect(s.sidebarListLimit).toBe(6);
  });

  it.each([
    ['latest', 'latest'],
    ['sandbox', 'sandbox'],
    ['/srv/w', 'path'],
  ])('a default location of %s is in mode %s', (stored, mode) => {
    expect(locationModeOf(stored)).toBe(mode);
  });

  it('saves the folder only in folder mode', () => {
    const s = readSettings({});
    expect(settingsToSave(s, 'path', '/srv/w').defaultLocation).toBe('/srv/w');
    expect(settingsToSave(s, 'sandbox', '/srv/w').defaultLocation).toBe('sandbox');
  });

  it('offers thinking retention up to 100 turns, or up to a larger stored value', () => {
    expect(thinkingChoices(0)).toHaveLength(101);
    expect(thinkingChoices(0)[1].label).toBe('Older than 1 turn');
    expect(thinkingChoices(150).at(-1)).toEqual({ value: 150, label: 'Older than 150 turns' });
  });
});
