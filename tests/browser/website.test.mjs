// The website editor in a real browser through the room's gateway: a real
// server with the real editor beside it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Computer, freePort, launchBrowser, login, screenshot, startServer, watchedContext } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const EDITOR = process.env.WEBSITE_EDITOR_EXE ?? resolve(here, '../../build/tools/website-editor/kelbrin-website-editor');
const TOKEN = 'browser-editor-token-0123456789abcdef';
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

describe('website editor', () => {
  let server, browser, editor, dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'kelbrin-editor-'));
    const tokenFile = join(dir, 'editor.token');
    writeFileSync(tokenFile, TOKEN + '\n', { mode: 0o600 });
    const port = await freePort();
    server = await startServer({
      config: [`website_upstream = "http://127.0.0.1:${port}"`, `website_token_file = "${tokenFile}"`],
    });
    editor = spawn(
      EDITOR,
      ['-listen', `127.0.0.1:${port}`, '-server', server.url, '-token-file', tokenFile, '-state', join(dir, 'state')],
      { stdio: ['ignore', 'ignore', 'inherit'] },
    );
    for (let i = 0; ; i++) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/client`)).status === 403) break;
      } catch {}
      if (i > 200) throw new Error('the editor did not start');
      await new Promise((r) => setTimeout(r, 50));
    }
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    editor?.kill('SIGTERM');
    await server?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('an administrator creates, edits, previews and publishes a site', async () => {
    const w = await watchedContext(browser);
    const page = await w.newPage();
    await login(page, server);
    await page.getByRole('link', { name: 'Websites' }).click();
    await page.waitForURL(server.url + '/admin/website/sites');
    await page.getByText(/Rummets generation: \d+/).waitFor();
    await page.getByLabel('Site-id').fill('klub');
    await page.getByLabel('Titel').fill('Klubben <&>');
    await page.getByRole('button', { name: 'Opret website' }).click();
    await page.getByText('Websitet klub er oprettet.').waitFor();
    await screenshot(page, 'website-sites');

    await page.getByRole('link', { name: 'Rediger' }).click();
    await page.waitForURL(server.url + '/editor/sites/klub');
    await page.getByLabel('Indhold').first().fill('# Velkommen\n\nVi spiller hver tirsdag.\n\n[Om os](om.html)');
    await page.locator('input[name="path_new"]').fill('om.html');
    await page.locator('input[name="title_new"]').fill('Om os');
    await page.locator('textarea[name="blocks_new"]').fill('Stiftet 1987.');
    await page.getByRole('button', { name: 'Gem' }).click();
    await page.getByText('Websitet er gemt i rummet.').waitFor();
    await screenshot(page, 'website-editor');

    await page.getByRole('link', { name: 'Forhåndsvis' }).first().click();
    await page.waitForURL(server.url + '/preview/klub/index.html');
    await page.getByText('Vi spiller hver tirsdag.').waitFor();
    await page.getByRole('link', { name: 'Om os' }).first().click();
    await page.getByText('Stiftet 1987.').waitFor();
    await screenshot(page, 'website-preview');

    await page.goto(server.url + '/editor/sites/klub');
    await page.getByRole('button', { name: 'Udgiv offentligt' }).click();
    await page.getByText('2 sider er udgivet.').waitFor();
    w.check();
    const phone = await watchedContext(browser, PHONE);
    await phone.context.addCookies(await w.context.cookies());
    await w.context.close();
    const small = await phone.newPage();
    await small.goto(server.url + '/editor/sites/klub');
    await screenshot(small, 'website-editor-phone');
    await small.goto(server.url + '/admin/website/sites');
    await screenshot(small, 'website-sites-phone');
    await small.goto(server.url + '/preview/klub/om.html');
    await screenshot(small, 'website-preview-phone');
    phone.check();
    await phone.context.close();
  });

  test('a computer with website access edits but cannot publish', async () => {
    const admin = await watchedContext(browser);
    const page = await admin.newPage();
    await login(page, server);
    await page.getByRole('button', { name: 'Opret invitation' }).click();
    const code = (await page.locator('#invite-code').textContent()).trim();
    const web = new Computer(server, 'Ida', 'Webmaskine');
    await web.join(code);
    await page.goto(server.url + '/admin/computers');
    const block = page.locator('li.machine', { hasText: 'Ida - Webmaskine' });
    await block.getByLabel('Rettighed').selectOption('website');
    await block.getByRole('button', { name: 'Gem rettighed' }).click();
    await page.waitForURL(server.url + '/admin');
    admin.check();
    await admin.context.close();

    for (const [name, options] of [['desktop', {}], ['phone', PHONE]]) {
      const w = await watchedContext(browser, options);
      const client = await w.newPage();
      await client.goto(`${server.url}/website/device?ticket=${await web.ticket('website')}`);
      assert.equal(client.url(), server.url + '/client/website/desktop');
      await client.getByRole('heading', { name: 'Websites' }).waitFor();
      await client.getByText('Redaktør').waitFor();
      assert.equal(await client.getByRole('link', { name: 'Administrer' }).count(), 0);
      await screenshot(client, `website-landing-${name}`);
      await client.getByRole('link', { name: 'Rediger' }).first().click();
      await client.waitForURL(server.url + '/editor/sites/klub');
      assert.equal(await client.getByRole('button', { name: 'Udgiv offentligt' }).count(), 0);
      const refused = await client.request.post(server.url + '/editor/publish-public', { form: { site: 'klub' } });
      assert.equal(refused.status(), 403);
      assert.equal(await refused.text(), 'Administratoradgang kræves.\n');
      w.check();
      await w.context.close();
    }
  });
});
