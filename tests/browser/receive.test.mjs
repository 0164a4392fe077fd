// A receiving link in a real browser: the administrator makes one in the
// panel; an outsider chooses files on its page and gets the receipt, and a
// file over the limit shows the refusal, not a broken connection.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Computer, launchBrowser, login, screenshot, startServer, watchedContext } from './harness.mjs';

const PHONE = { width: 390, height: 844 };

describe('receiving link', () => {
  let server, browser, work;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    work = mkdtempSync(join(tmpdir(), 'kelbrin-receive-'));
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('an outsider sends files and the administrator sees the receipts', async () => {
    const admin = await watchedContext(browser);
    const panel = await admin.newPage();
    await login(panel, server);
    await panel.getByRole('button', { name: 'Opret invitation' }).click();
    const code = (await panel.locator('#invite-code').textContent()).trim();
    const eva = new Computer(server, 'Eva', 'Kontor');
    await eva.join(code);
    await eva.upload('Kunder/Acme/brief.txt', 'brief');

    await panel.goto(server.url + '/admin/receiving');
    assert.ok(await panel.getByText('Ingen modtagelinks endnu.').isVisible());
    await panel.getByLabel('Mappe').selectOption('Kunder/Acme');
    await panel.getByLabel('Titel').fill('Materiale til katalog');
    await panel.getByRole('button', { name: 'Opret modtagelink' }).click();
    await panel.getByRole('heading', { name: 'Materiale til katalog' }).waitFor();
    assert.ok(await panel.getByText('Mappe: Kunder/Acme/Indsendt').isVisible());
    const link = await panel.getByLabel('Link til afsenderen').inputValue();
    assert.match(link, /^http:\/\/[^/]+\/receive\/[0-9a-f]{32}$/);
    await screenshot(panel, 'receiving-detail-new');

    const outsider = await watchedContext(browser);
    outsider.expectStatus(413);
    const page = await outsider.newPage();
    await page.goto(link);
    await page.getByRole('heading', { name: 'Materiale til katalog' }).waitFor();
    await screenshot(page, 'receive');
    await page.getByLabel('Vælg filer').setInputFiles([
      { name: 'tilbud.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 tilbud') },
      { name: 'noter & aftaler.txt', mimeType: 'text/plain', buffer: Buffer.from('noter') },
    ]);
    await page.getByRole('button', { name: 'Send filer' }).click();
    await page.getByText('Filerne er modtaget og synkroniseres:').waitFor();
    const names = await page.locator('.received li').allTextContents();
    assert.deepEqual(names, ['tilbud.pdf', 'noter & aftaler.txt']);
    await screenshot(page, 'receive-receipt');

    // A file one MiB over the limit: the page says why.
    const big = join(work, 'stor.bin');
    writeFileSync(big, Buffer.alloc(65 << 20, 7));
    await page.getByLabel('Vælg filer').setInputFiles(big);
    await page.getByRole('button', { name: 'Send filer' }).click();
    await page.getByText('En fil må højst være 64 MB, og samlet højst 128 MB.').waitFor();
    await screenshot(page, 'receive-too-large');
    outsider.check();

    const phone = await watchedContext(browser, { viewport: PHONE });
    const small = await phone.newPage();
    await small.goto(link);
    await small.getByRole('heading', { name: 'Materiale til katalog' }).waitFor();
    await screenshot(small, 'receive-phone');
    phone.check();

    await panel.reload();
    await panel.getByText('tilbud.pdf - Kunder/Acme/Indsendt/tilbud.pdf', { exact: false }).waitFor();
    assert.ok(await panel.getByText('stor.bin - Ikke gemt - 0 bytes', { exact: false }).isVisible());
    await screenshot(panel, 'receiving-detail');
    await panel.goto(server.url + '/admin/receiving');
    await panel.getByText('modtaget 2 filer', { exact: false }).waitFor();
    await screenshot(panel, 'receiving');
    await panel.setViewportSize(PHONE);
    await screenshot(panel, 'receiving-phone');
    admin.check();
  });
});
