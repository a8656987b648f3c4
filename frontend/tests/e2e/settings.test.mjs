// The status bar's and the settings panel's views through the bridge in headless Chromium: the
// settings saved to gui-settings.json, the configuration editor refusing a file changed behind
// it, the model picker switching the model with a reasoning level, the location control, the
// usage heat map with a fixture day, and the texts of the updates section.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appBinary, boundCall, bridgeScenario, eventCount, nextEvent, recordEvents } from './harness.mjs';

const year = new Date().getFullYear();
const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
// The service's models: one that reasons (without naming its levels) and one that does not.
const models = [
  { id: 'zeta', pricing: { prompt: '0.000002', completion: '0.000004' }, supported_parameters: ['reasoning'] },
  { id: 'alpha', pricing: { prompt: '0.000001', completion: '0.000001' }, supported_parameters: ['tools'] },
];

// Two stored conversations started on 4 March of this year, with recorded token counts.
function writeUsageFixture(home) {
  const dir = path.join(home.env.XDG_STATE_HOME, 'lumect', 'sessions');
  mkdirSync(dir, { recursive: true });
  const session = (id, input, output) =>
    JSON.stringify({
      id,
      created_at: `${year}-03-04T12:00:00Z`,
      updated_at: `${year}-03-04T12:30:00Z`,
      total_input_tokens: input,
      total_output_tokens: output,
      messages: [],
    });
  writeFileSync(path.join(dir, 'aaaa0001.json'), session('aaaa0001', 1000, 200));
  writeFileSync(path.join(dir, 'aaaa0002.json'), session('aaaa0002', 30, 4));
}

describe('settings, model, location, usage and updates in the page', { skip: !appBinary }, () => {
  let scenario;
  let page;
  let home;
  let work;
  const configDir = () => path.join(home.env.XDG_CONFIG_HOME, 'lumect');

  before(async () => {
    scenario = await bridgeScenario(() => ['ok'], { viewport: { width: 1200, height: 800 }, models });
    ({ page, home, work } = scenario);
    writeUsageFixture(home);
    await page.getByText(/^Lumect v-dev ready\./).waitFor();
    await recordEvents(page);
  });

  after(async () => {
    await scenario?.close();
  });

  const settings = () => page.getByRole('dialog', { name: 'Settings' });
  async function openSettings() {
    await page.locator('body').press('Control+,');
    await settings().getByRole('region', { name: 'General settings' }).waitFor();
    // Loaded once the provider list is in.
    await settings().getByRole('combobox', { name: 'Default model provider' }).locator('option[value="openai"]').waitFor({
      state: 'attached',
    });
  }
  async function closeSettings() {
    await settings().getByRole('button', { name: 'Close settings' }).click();
    await settings().waitFor({ state: 'hidden' });
  }

  test('Ctrl+, opens the settings; saving writes gui-settings.json', async () => {
    await openSettings();
    // Never set, the notification switches read as on.
    assert.equal(await settings().getByLabel('Notify when a background conversation finishes').isChecked(), true);
    assert.equal(await settings().getByLabel('Notify when a background conversation needs input').isChecked(), true);
    await settings().getByLabel('Default terminal position').selectOption('right');
    await settings().getByRole('spinbutton', { name: 'Sidebar list row limit' }).fill('9');
    await settings().getByLabel('Notify when a background conversation finishes').uncheck();
    await settings().getByLabel('When to strip thinking').selectOption({ label: 'Older than 3 turns' });
    await settings().getByRole('button', { name: 'Save settings' }).click();
    await settings()
      .getByRole('status')
      .getByText('Saved. Defaults apply to new sessions; thinking retention applies to the next turn.')
      .waitFor();
    const stored = JSON.parse(readFileSync(path.join(configDir(), 'gui-settings.json'), 'utf8'));
    assert.equal(stored.terminalPosition, 'right');
    assert.equal(stored.sidebarListLimit, 9);
    assert.equal(stored.notifyFinished, false);
    assert.equal(stored.thinkingTurns, 3);
    await closeSettings();

    // Opened again, the panel shows what was saved.
    await openSettings();
    assert.equal(await settings().getByLabel('Default terminal position').inputValue(), 'right');
    assert.equal(await settings().getByLabel('Notify when a background conversation finishes').isChecked(), false);
    await closeSettings();
  });

  test('the Advanced editor refuses to save over a config.yaml changed behind it', async () => {
    await openSettings();
    await settings().getByRole('button', { name: 'Advanced configuration' }).click();
    const editor = settings().getByRole('textbox', { name: 'Configuration YAML' });
    await editor.waitFor();
    const file = path.join(configDir(), 'config.yaml');
    const original = readFileSync(file, 'utf8');
    assert.equal(await editor.inputValue(), original);
    assert.equal(await settings().locator('.config-path').textContent(), file);

    writeFileSync(file, `${original}# changed elsewhere\n`);
    await editor.fill(`${original}# my edit\n`);
    await settings().getByRole('button', { name: 'Save settings' }).click();
    await settings().getByRole('alert').getByText('config.yaml changed externally; reload before saving').waitFor();
    assert.equal(await editor.inputValue(), `${original}# my edit\n`);
    assert.equal(readFileSync(file, 'utf8'), `${original}# changed elsewhere\n`);
    await closeSettings();
    writeFileSync(file, original);
  });

  test('the model picker lists the models with their levels and switches the status bar model', async () => {
    const picker = page.getByRole('dialog', { name: /^Select model/ });
    await page.locator('.status-bar .model-button').click();
    await picker.getByRole('button', { name: 'openai' }).click();
    await picker.getByRole('heading', { name: 'Select model · openai' }).waitFor();
    const modelButtons = picker.locator('.picker-list .picker-item');
    await modelButtons.first().waitFor();
    assert.deepEqual(await modelButtons.allTextContents(), ['alpha', 'zeta']);
    await picker.getByRole('textbox', { name: 'Search models' }).fill('ZE');
    assert.deepEqual(await modelButtons.allTextContents(), ['zeta']);

    const mark = await eventCount(page);
    await picker.getByRole('button', { name: 'zeta' }).click();
    await picker.getByText('zeta · Reasoning level').waitFor();
    assert.deepEqual(await modelButtons.allTextContents(), ['Default', 'low', 'medium', 'high']);
    await picker.getByRole('button', { name: 'high' }).click();
    await picker.waitFor({ state: 'hidden' });
    const changed = await nextEvent(page, mark, 'model:changed');
    assert.deepEqual(changed.data, { model: 'zeta', provider: 'openai' });
    await page.waitForFunction(() => document.querySelector('.status-bar .model-button')?.textContent === 'zeta');
    const stored = JSON.parse(readFileSync(path.join(configDir(), 'gui-settings.json'), 'utf8'));
    assert.equal(stored.latestModel, 'zeta');

    // "/model" with a search text opens the picker, and the search holds it once a provider is chosen.
    await page.getByRole('textbox', { name: 'Message' }).fill('/model alp');
    await page.getByRole('textbox', { name: 'Message' }).press('Control+Enter');
    await picker.getByRole('button', { name: 'openai' }).click();
    assert.equal(await picker.getByRole('textbox', { name: 'Search models' }).inputValue(), 'alp');
    await picker.getByRole('button', { name: 'alpha' }).click();
    await page.waitForFunction(() => document.querySelector('.status-bar .model-button')?.textContent === 'alpha');
  });

  test('the location control switches the conversation to a sandbox and back to its folder', async () => {
    const field = page.getByRole('textbox', { name: /^Conversation location: / });
    const panel = page.getByRole('dialog', { name: 'Conversation location' });
    assert.equal(await field.inputValue(), work);
    assert.equal(await field.getAttribute('title'), work);

    await field.click();
    await panel.waitFor();
    const mark = await eventCount(page);
    await panel.getByRole('button', { name: 'Sandbox' }).click();
    await panel.waitFor({ state: 'detached' });
    await nextEvent(page, mark, 'location:changed', { sandbox: true });
    await page.waitForFunction(() => document.querySelector('.session-location')?.title.startsWith('Sandbox · '));
    const loc = await boundCall(page)('GetSessionLocation');
    assert.equal(loc.sandbox, true);
    assert.equal(await field.inputValue(), loc.path === '' ? 'Sandbox' : loc.path.replace(/^\/(home|Users)\/[^/]+/, '~'));

    // A double click does not open the panel.
    await field.dblclick();
    await page.waitForTimeout(400);
    assert.equal(await panel.count(), 0);

    // A draft was never saved in a folder, so there is no last folder: it is typed in, and Enter
    // applies it.
    assert.equal(loc.lastPath, '');
    await field.press('Enter');
    await panel.waitFor();
    const entry = panel.getByRole('button', { name: 'Enter a folder path' });
    assert.equal(await entry.getAttribute('title'), 'Enter a folder path');
    await entry.click();
    const typed = panel.getByRole('textbox', { name: 'Folder path' });
    await typed.fill(work);
    await typed.press('Enter');
    await panel.waitFor({ state: 'detached' });
    await page.waitForFunction((w) => document.querySelector('.session-location')?.value === w, work);
    assert.equal(await field.getAttribute('title'), work);

    // Escape closes the panel and gives the focus back to the control.
    await field.press('Enter');
    await panel.waitFor();
    await panel.getByRole('button', { name: 'Sandbox' }).press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('session-location')), true);
    assert.equal(await field.getAttribute('title'), work);
  });

  test('the usage heat map has a square per day and the fixture day reads its usage', async () => {
    await openSettings();
    await settings().getByRole('button', { name: 'Usage', exact: true }).click();
    const map = settings().getByRole('region', { name: 'Usage heatmap' });
    const grid = map.getByRole('grid', { name: `${year} daily sessions` });
    await grid.waitFor();
    assert.equal(await grid.getByRole('gridcell').count(), leap ? 366 : 365);
    assert.equal(await settings().getByRole('button', { name: 'Save settings' }).count(), 0);

    const day = grid.locator(`[data-date="${year}-03-04"]`);
    const label = `${year}-03-04: 2 conversations · 1,234 tokens`;
    assert.equal(await day.getAttribute('title'), label);
    assert.equal(Number(await day.evaluate((e) => getComputedStyle(e).opacity)), 1);
    const quiet = grid.locator(`[data-date="${year}-03-05"]`);
    assert.ok(Math.abs(Number(await quiet.evaluate((e) => getComputedStyle(e).opacity)) - 0.07) < 0.01);
    assert.equal(await map.locator('.usage-detail').textContent(), 'Hover or focus a square to see its usage.');
    await day.hover();
    assert.equal(await map.locator('.usage-detail').textContent(), label);
    assert.equal(await map.locator('.usage-summary').textContent(), `2 sessions in ${year}`);
    await map.getByRole('button', { name: 'Tokens' }).click();
    await map.getByRole('grid', { name: `${year} daily tokens` }).waitFor();
    assert.equal(await map.locator('.usage-summary').textContent(), `1,234 tokens in ${year}`);
    await closeSettings();
  });

  test('the updates section renders the reported status texts', async () => {
    await page.evaluate(() => window.__lumectRuntime.receive([{ event: 'settings:updates', data: null }]));
    const region = settings().getByRole('region', { name: 'Updates' });
    await region.waitFor();
    assert.equal(await settings().getByRole('button', { name: 'Save settings' }).count(), 0);
    // The page's own first line gives way to the program's status: its start-up check found
    // nothing (the release host is a closed port) and left the phase "idle" without a message.
    await region.locator('.updates-message').waitFor({ state: 'detached' });
    await region.getByLabel('Automatically check for updates when starting').waitFor();
    const status = (data) =>
      page.evaluate((d) => window.__lumectRuntime.receive([{ event: 'update:status', data: d }]), data);

    await status({
      phase: 'downloading',
      current: '1.0.0',
      latest: '1.1.0',
      message: 'Downloading Lumect 1.1.0…',
      received: 26214400,
      total: 52428800,
      bytesPerSecond: 1048576,
      secondsRemaining: 25,
    });
    await region.getByText('Current build: 1.0.0').waitFor();
    await region.getByText('Available: 1.1.0').waitFor();
    await region.getByText('Downloading Lumect 1.1.0…').waitFor();
    await region.getByText('50% · 25.0 MB / 50.0 MB · 1.0 MB/s · about 25s remaining').waitFor();
    assert.equal(await region.getByRole('progressbar', { name: 'Update progress' }).count(), 1);
    assert.equal(await region.getByRole('button', { name: 'Working…' }).isDisabled(), true);

    await status({ phase: 'ready', current: '1.0.0', latest: '1.1.0', message: 'Lumect 1.1.0 is ready to install.' });
    await region.getByText('Lumect 1.1.0 is ready to install.').waitFor();
    assert.equal(await region.getByRole('progressbar').count(), 0);
    await region.getByRole('button', { name: 'Quit and install update' }).waitFor();
    await closeSettings();
    assert.deepEqual(page.errors, []);
  });
});
