// The local dashboard in a real browser: a real `kelbrin desktop` with its
// own home folder, against a real room server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  launchBrowser,
  makeTestCA,
  roomAdmin,
  screenshot,
  startDashboard,
  startServer,
  startStaticSite,
  watchedContext,
} from './harness.mjs';

const UPDATE_SIGN = process.env.UPDATE_SIGN_EXE;

const CHANGE_QUESTION =
  'Ændringen registrerer denne computer på ny. Administratoren skal godkende den igen. Fortsæt?';

describe('dashboard', () => {
  let server, dashboard, browser, admin;
  before(async () => {
    server = await startServer();
    dashboard = await startDashboard({ zenity: 'echo "$HOME/Valgt"' });
    browser = await launchBrowser();
    admin = await roomAdmin(browser, server);
  });
  after(async () => {
    await admin?.close();
    await browser?.close();
    await dashboard?.stop();
    await server?.stop();
  });

  test('without the token the page says how to get in', { timeout: 30000 }, async () => {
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

  test('a computer not set up is led to the form, without a history entry', { timeout: 30000 }, async () => {
    const w = await watchedContext(browser);
    w.expectStatus(409); // the log before any setup
    const page = await dashboard.open(await w.newPage());
    await page.waitForURL(dashboard.url + '/setup');
    const entries = await page.evaluate(() => history.length);
    await page.goto(dashboard.url + '/diagnostics');
    await page.waitForURL(dashboard.url + '/setup');
    assert.equal(await page.evaluate(() => history.length), entries + 1);
    assert.equal(await page.getByRole('link', { name: 'Opsætning' }).getAttribute('aria-current'), 'page');
    assert.equal(await page.locator('#message').textContent(), 'Kelbrin skal sættes op på denne computer.');
    assert.equal(await page.getByLabel('Lokal mappe').inputValue(), join(dashboard.dir, 'Kelbrin'));
    assert.equal(await page.getByLabel('Computerens navn').inputValue(), hostname());
    assert.equal(await page.getByRole('button', { name: 'Gem og tilslut' }).isVisible(), true);
    for (const block of ['Billede for denne computer', 'Afbryd forbindelsen']) {
      assert.equal(await page.getByRole('heading', { name: block }).isVisible(), false, block);
    }
    await screenshot(page, 'dashboard-setup');
    await page.getByRole('button', { name: 'Vælg mappe' }).click();
    await page.getByText('Mappe valgt.').waitFor();
    assert.equal(await page.getByLabel('Lokal mappe').inputValue(), join(dashboard.dir, 'Valgt'));
    await page.goBack();
    assert.equal(new URL(page.url()).pathname, '/setup');
    w.check();
    await w.context.close();
  });

  test('setting up: approval by a code, then a changed name asks first', { timeout: 90000 }, async () => {
    const w = await watchedContext(browser);
    w.expectStatus(409);
    w.expectStatus(404); // no picture yet
    const page = await dashboard.open(await w.newPage(), '/setup');
    const setups = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/setup')) setups.push(r.postDataJSON());
    });
    await page.getByLabel('Serveradresse').fill(server.url);
    await page.getByLabel('Dit navn').fill('Ann');
    await page.getByLabel('Computerens navn').fill('bærbar');
    // A refusal shows the dashboard's answer.
    w.expectStatus(400);
    await page.getByLabel('Lokal mappe').fill('Kelbrin');
    await page.getByRole('button', { name: 'Gem og tilslut' }).click();
    await page.getByText('Vælg en absolut sti til mappen.').waitFor();
    await page.getByLabel('Lokal mappe').fill(join(dashboard.dir, 'Kelbrin'));
    await page.getByRole('button', { name: 'Gem og tilslut' }).click();
    await page.waitForURL(dashboard.url + '/');
    assert.equal(setups.length, 2);
    assert.equal(setups[1].resetState, undefined);

    // Not approved yet: the code field shows, and only now.
    await page.locator('#top-state').getByText('Afventer godkendelse').waitFor({ timeout: 20000 });
    await page.getByText('Computeren afventer godkendelse. Kontakt ejeren af serveren').waitFor();
    const code = page.getByLabel('Engangskode fra administratoren');
    assert.equal(await code.getAttribute('type'), 'password');
    await page.getByRole('button', { name: 'Send kode' }).click();
    await page.getByText('Indsæt koden først.').waitFor();
    await screenshot(page, 'dashboard-pending');
    await code.fill(await admin.invite());
    await page.getByRole('button', { name: 'Send kode' }).click();
    await page.getByText('Koden kontrolleres på serveren.').waitFor();
    await page.locator('#top-state').getByText('Forbundet').waitFor({ timeout: 20000 });
    await page.getByText('Alle kendte ændringer er synkroniseret.').waitFor();
    await code.waitFor({ state: 'hidden' });

    // The form holds the settings; a changed name needs a confirmation.
    await page.getByRole('link', { name: 'Opsætning' }).click();
    assert.equal(await page.getByLabel('Serveradresse').inputValue(), server.url);
    assert.equal(await page.getByLabel('Dit navn').inputValue(), 'Ann');
    await page.getByLabel('Computerens navn').fill('stationær');
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await page.getByRole('button', { name: 'Gem ændringer' }).click();
    assert.equal(asked, CHANGE_QUESTION);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(setups.length, 2);
    assert.equal(new URL(page.url()).pathname, '/setup');

    // Confirmed with a code from the room: approved at once as the new name.
    page.once('dialog', (d) => d.accept());
    await page.getByLabel('Engangskode, hvis du har fået en').fill(await admin.invite());
    await page.getByRole('button', { name: 'Gem ændringer' }).click();
    await page.waitForURL(dashboard.url + '/');
    assert.equal(setups.length, 3);
    assert.equal(setups[2].resetState, true);
    assert.equal(setups[2].computer, 'stationær');
    await page.locator('#top-state').getByText('Forbundet').waitFor({ timeout: 20000 });
    await page.getByText('Alle kendte ændringer er synkroniseret.').waitFor();
    assert.equal(await page.locator('#summary-computer').textContent(), 'stationær');
    await screenshot(page, 'dashboard-home');
    w.check();
    await w.context.close();
  });

  test('disconnecting: cancel keeps everything, confirm ends access in the room', { timeout: 60000 }, async () => {
    const w = await watchedContext(browser);
    w.expectStatus(409); // the log once the computer is no longer set up
    w.expectStatus(404); // no picture
    const page = await dashboard.open(await w.newPage(), '/setup');
    const button = page.getByRole('button', { name: 'Afbryd denne computer' });
    const calls = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/disconnect')) calls.push(r);
    });
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await button.click();
    assert.equal(
      asked,
      'Afbryd denne computer fra Kelbrin? Synkronisering stopper, og den gemte adgang fjernes. Lokale filer bevares.',
    );
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(calls.length, 0);
    assert.equal(await button.isVisible(), true);
    assert.equal(await page.getByLabel('Serveradresse').inputValue(), server.url);

    page.once('dialog', (d) => d.accept());
    await button.click();
    await page
      .getByText('Forbindelsen er afbrudt. Denne computers adgang er fjernet på serveren. Vælg en ny server for at tilslutte igen.')
      .waitFor();
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.getByLabel('Serveradresse').inputValue(), '');
    assert.equal(await page.getByRole('button', { name: 'Gem og tilslut' }).isVisible(), true);
    await button.waitFor({ state: 'hidden' });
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

  // A set-up computer whose room cannot be reached: the page stays on the
  // overview, where the update block is.
  async function host(sources) {
    const d = await startDashboard({
      client: { server: 'https://127.0.0.1:1', person: 'Anna', computer: 'PC' },
      host: [
        '-version', '0.1.40', '-sources', sources.join(';'), '-key', source.key,
        '-page', source.url + '/updates/', '-ca-file', source.ca,
      ],
    });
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
