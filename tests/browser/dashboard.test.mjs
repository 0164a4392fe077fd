// The local dashboard in a real browser: a real `kelbrin desktop` with its
// own home folder, against a real room server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KELBRIN, launchBrowser, screenshot, startServer, watchedContext } from './harness.mjs';

// `kelbrin desktop --no-browser` with HOME and the XDG folders in a folder
// of its own; gives its address and token.
async function startDashboard() {
  const dir = mkdtempSync(join(tmpdir(), 'kelbrin-dashboard-'));
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
  };
  const proc = spawn(KELBRIN, ['desktop', '--no-browser'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  let exited = false;
  proc.on('exit', () => (exited = true));
  const url = await new Promise((ok, fail) => {
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Kelbrin: (http:\/\/[^\s]+)\//);
      if (m) ok(m[1]);
    });
    proc.on('exit', (code) => fail(new Error(`kelbrin desktop ended with ${code}: ${out}`)));
  });
  const token = readFileSync(join(dir, 'config', 'kelbrin', 'desktop-token'), 'utf8').trim();
  return {
    url,
    token,
    dir,
    async stop() {
      if (!exited) {
        const done = new Promise((ok) => proc.on('exit', ok));
        proc.kill('SIGINT');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('dashboard', () => {
  let server, dashboard, browser;
  before(async () => {
    server = await startServer();
    dashboard = await startDashboard();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await dashboard?.stop();
    await server?.stop();
  });

  test('without the token the page says how to get in', async () => {
    const w = await watchedContext(browser);
    w.expectStatus(401);
    const page = await w.newPage();
    await page.goto(dashboard.url + '/');
    await page.getByText('Start Kelbrin igen').waitFor();
    assert.equal(await page.locator('#setup').isHidden(), true);
    await screenshot(page, 'dashboard-locked');
    w.check();
    await w.context.close();
  });

  test('setting up connects to the room and waits for approval', async () => {
    const w = await watchedContext(browser);
    const page = await w.newPage();
    await page.goto(`${dashboard.url}/unlock?token=${dashboard.token}`);
    assert.equal(new URL(page.url()).pathname, '/');
    await page.getByLabel('Server').waitFor();
    assert.equal(await page.getByLabel('Mappe').inputValue(), join(dashboard.dir, 'Kelbrin'));
    await screenshot(page, 'dashboard-setup');
    await page.getByLabel('Server').fill(server.url);
    await page.getByLabel('Person').fill('Ann');
    await page.getByLabel('Computer').fill('bærbar');
    await page.getByRole('button', { name: 'Gem' }).click();
    await page.getByText('Opsætningen er gemt.').waitFor();
    await page.locator('#overview').waitFor();
    assert.equal(await page.locator('#server').textContent(), server.url);
    assert.equal(await page.locator('#computer').textContent(), 'bærbar');
    // The room has not approved the computer: a code can be given.
    await page.getByRole('heading', { name: 'Afventer godkendelse' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#invite-form').isVisible(), true);
    await screenshot(page, 'dashboard-pending');
    w.check();
    await w.context.close();
  });
});
