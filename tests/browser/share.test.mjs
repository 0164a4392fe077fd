// A share link end to end in a real browser, over TLS through nginx: the
// administrator creates a link with a PIN; a visitor unlocks it, browses
// and downloads single files and the whole folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { Computer, launchBrowser, login, screenshot, startServer, startTLSProxy, watchedContext } from './harness.mjs';

// A 2 × 2 PNG, the folder card's preview.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
);
const FILES = {
  'Katalog/forside.txt': 'Velkommen til kataloget',
  'Katalog/Priser & vilkår 2027.txt': 'Priser & vilkår',
  'Katalog/Billeder/a.png': PNG,
  'Katalog/Billeder/Skitser/b.txt': 'skitse',
};

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

describe('share link', () => {
  let server, proxy, browser, work;
  before(async () => {
    server = await startServer();
    proxy = await startTLSProxy(server);
    browser = await launchBrowser();
    work = mkdtempSync(join(tmpdir(), 'kelbrin-share-'));
  });
  after(async () => {
    await browser?.close();
    await proxy?.stop();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('a visitor unlocks the link, browses it and downloads its files', async () => {
    const admin = await watchedContext(browser, { ignoreHTTPSErrors: true });
    const panel = await admin.newPage();
    await login(panel, { url: proxy.url });
    await panel.getByRole('button', { name: 'Opret invitation' }).click();
    const code = (await panel.locator('#invite-code').textContent()).trim();
    const eva = new Computer(server, 'Eva', 'Deler');
    await eva.join(code);
    for (const [path, content] of Object.entries(FILES)) await eva.upload(path, content);
    await eva.upload('Katalog/.skjult', 'nej');

    await panel.goto(proxy.url + '/admin/shares');
    await panel.getByLabel('Mappe').selectOption('Katalog');
    await panel.getByRole('button', { name: 'Se indhold' }).click();
    await panel.getByLabel('Titel').fill('Katalog 2027');
    await panel.getByLabel('Beskrivelse').fill('Alt til kataloget.');
    await panel.getByLabel('PIN-kode, valgfri').fill('2468');
    await panel.getByRole('button', { name: 'Opret deling' }).click();
    await panel.getByRole('heading', { name: 'Katalog 2027' }).waitFor();
    const mail = await panel.getByLabel('Kopiér teksten og tilpas din underskrift').inputValue();
    const link = mail.match(/https:\/\/\S+\/share\/[0-9a-f]{32}/)?.[0];
    assert.ok(link, mail);
    admin.check();
    await admin.context.close();

    const visitor = await watchedContext(browser, { ignoreHTTPSErrors: true, acceptDownloads: true });
    visitor.expectStatus(401);
    const page = await visitor.newPage();
    await page.goto(link);
    await page.getByRole('heading', { name: 'Katalog 2027' }).waitFor();
    assert.ok(await page.getByText('Indtast den firecifrede PIN-kode for at åbne linket.').isVisible());
    await screenshot(page, 'share-pin');
    await page.getByLabel('PIN-kode').fill('1357');
    await page.getByRole('button', { name: 'Åbn link' }).click();
    await page.getByText('PIN-koden passer ikke.').waitFor();
    await screenshot(page, 'share-pin-error');
    await page.getByLabel('PIN-kode').fill('2468');
    await page.getByRole('button', { name: 'Åbn link' }).click();
    await page.getByRole('heading', { name: 'Mapper' }).waitFor();
    assert.equal(page.url(), link);
    const cookie = (await visitor.context.cookies()).find((c) => c.name.startsWith('kb_share_'));
    assert.ok(cookie?.secure && cookie.httpOnly && cookie.sameSite === 'Lax', JSON.stringify(cookie));
    assert.ok(await page.getByText('Alt til kataloget.').isVisible());
    assert.equal(await page.getByText('.skjult').count(), 0);
    const card = page.locator('.card', { hasText: 'Billeder' });
    assert.ok(await card.getByText('2 filer').isVisible());
    await card.locator('img').evaluate((img) => img.decode());
    await screenshot(page, 'share-page');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'share-page-phone');
    await page.setViewportSize({ width: 1280, height: 800 });

    await card.getByRole('link').click();
    await page.getByRole('heading', { name: 'Billeder' }).waitFor();
    assert.ok(await page.locator('.card', { hasText: 'Skitser' }).getByText('1 fil').isVisible());
    assert.ok(await page.getByRole('link', { name: 'a.png' }).isVisible());
    await screenshot(page, 'share-folder');
    await page.getByRole('link', { name: 'Tilbage' }).click();
    await page.getByRole('heading', { name: 'Katalog 2027' }).waitFor();

    const fetchDownload = async (name) => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name }).click()]);
      return { name: download.suggestedFilename(), data: readFileSync(await download.path()) };
    };
    const single = await fetchDownload('Priser & vilkår 2027.txt');
    assert.equal(single.name, 'Priser & vilkår 2027.txt');
    assert.equal(sha256(single.data), sha256(FILES['Katalog/Priser & vilkår 2027.txt']));

    const archive = await fetchDownload('Hent hele mappen som ZIP');
    assert.equal(archive.name, 'Katalog.zip');
    const zipFile = join(work, 'Katalog.zip');
    writeFileSync(zipFile, archive.data);
    const unpacked = join(work, 'unpacked');
    execFileSync('unzip', ['-q', zipFile, '-d', unpacked]);
    const found = {};
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else found['Katalog/' + relative(unpacked, path)] = sha256(readFileSync(path));
      }
    };
    walk(unpacked);
    assert.deepEqual(found, Object.fromEntries(Object.entries(FILES).map(([p, c]) => [p, sha256(c)])));
    visitor.check();
  });
});
