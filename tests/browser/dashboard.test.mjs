// The local dashboard in a real browser: a real `kelbrin desktop` with its
// own home folder, against a real room server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KELBRIN, launchBrowser, makeTestCA, screenshot, startServer, startStaticSite, watchedContext } from './harness.mjs';

const UPDATE_HOST = process.env.UPDATE_HOST_EXE;
const UPDATE_SIGN = process.env.UPDATE_SIGN_EXE;

// `kelbrin desktop --no-browser` (or the update test host with its
// arguments) with HOME and the XDG folders in a folder of its own; gives
// its address and token.
async function startDashboard(host) {
  const dir = mkdtempSync(join(tmpdir(), 'kelbrin-dashboard-'));
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
  };
  const [program, args] = host
    ? [UPDATE_HOST, ['-config', join(dir, 'client.toml'), ...host]]
    : [KELBRIN, ['desktop', '--no-browser']];
  const proc = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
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
  const tokenFile = host
    ? join(dir, readdirSync(dir).find((f) => f.startsWith('desktop-token-')))
    : join(dir, 'config', 'kelbrin', 'desktop-token');
  const token = readFileSync(tokenFile, 'utf8').trim();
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

// An update source: nginx over TLS serving a manifest of v0.1.41 signed
// with a key made for the run, and this computer's package.
async function startUpdateSource() {
  const dir = mkdtempSync(join(tmpdir(), 'kelbrin-updates-'));
  makeTestCA(join(dir, 'tls'));
  const root = join(dir, 'root');
  const version = 'v0.1.41';
  mkdirSync(join(root, 'downloads', version), { recursive: true });
  mkdirSync(join(root, 'updates'), { recursive: true });
  const pairs = [];
  for (const [system, arch] of [['linux', 'amd64'], ['linux', 'arm64'], ['windows', 'amd64'], ['darwin', 'amd64'], ['darwin', 'arm64']]) {
    const name = `kelbrin-${system}-${arch}.tar.gz`;
    writeFileSync(join(root, 'downloads', version, name), `package for ${system}/${arch}\n`.repeat(1000));
    pairs.push(`${system}/${arch}=${join(root, 'downloads', version, name)}`);
  }
  const sign = (...args) => execFileSync(UPDATE_SIGN, args, { encoding: 'utf8' }).trim();
  const key = sign('keygen', join(dir, 'key.pem'));
  writeFileSync(join(root, 'updates', 'stable.json'), sign('manifest', version, ...pairs) + '\n');
  writeFileSync(join(root, 'updates', 'stable.sig'), sign('sign', join(dir, 'key.pem'), join(root, 'updates', 'stable.json')) + '\n');
  const site = await startStaticSite(join(dir, 'tls'), root);
  const mine = readFileSync(join(root, 'downloads', version, 'kelbrin-linux-amd64.tar.gz'));
  return {
    ...site,
    key,
    mine,
    async stop() {
      await site.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('dashboard updates', () => {
  let source, browser;
  const running = [];
  before(async () => {
    source = await startUpdateSource();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const d of running) await d.stop();
    await source?.stop();
  });

  async function host(sources) {
    const d = await startDashboard([
      '-version', '0.1.40', '-sources', sources.join(';'), '-key', source.key,
      '-page', source.url + '/updates/', '-ca-file', source.ca,
    ]);
    running.push(d);
    return d;
  }

  test('a newer version is fetched, verified and handed over, never installed', async () => {
    const d = await host([source.url]);
    const w = await watchedContext(browser, { acceptDownloads: true });
    const page = await w.newPage();
    await page.goto(`${d.url}/unlock?token=${d.token}`);
    await page.getByText('Ny version v0.1.41 er klar. Din version er 0.1.40.').waitFor();
    const manifest = page.getByRole('link', { name: 'Se version og manifest' });
    assert.equal(await manifest.getAttribute('href'), source.url + '/updates/');
    assert.equal(await manifest.getAttribute('target'), '_blank');
    assert.match(await manifest.getAttribute('rel'), /noreferrer/);
    await page.getByRole('button', { name: 'Hent og kontrollér' }).click();
    await page.getByText('Pakken er kontrolleret. Hent den, og følg installationsvejledningen.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Installér og genstart' }).isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Hent og kontrollér' }).isVisible(), false);
    await screenshot(page, 'dashboard-update-ready');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: 'Hent kontrolleret pakke' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'kelbrin-linux-amd64.tar.gz');
    const got = readFileSync(await download.path());
    assert.equal(createHash('sha256').update(got).digest('hex'), createHash('sha256').update(source.mine).digest('hex'));
    w.check();
    await w.context.close();
  });

  test('sources that fail show why', async () => {
    const d = await host(['https://127.0.0.1:1']);
    const w = await watchedContext(browser);
    const page = await w.newPage();
    await page.goto(`${d.url}/unlock?token=${d.token}`);
    await page.getByText('Opdateringskilderne kunne ikke kontrolleres: https://127.0.0.1:1:', { exact: false }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Hent og kontrollér' }).isVisible(), false);
    await screenshot(page, 'dashboard-update-failed');
    w.check();
    await w.context.close();
  });
});
