// The administration panel in a real browser against a real server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Computer, PASSWORD, adminPage, launchBrowser, login, screenshot, startServer, startTLSProxy, watchedContext } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>"\'&';

describe('administration panel', () => {
  let server, browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // A logged-in page in its own context; done() checks it saw no problem.
  async function admin(options) {
    const a = await adminPage(browser, server, options);
    assert.equal(new URL(a.page.url()).pathname, '/admin');
    return a;
  }

  // The block of one computer on the computer view.
  function block(page, computer) {
    return page.locator('li.machine', { hasText: `${computer.person} - ${computer.name}` });
  }

  test('a wrong password, then the right one', async () => {
    const w = await watchedContext(browser);
    w.expectStatus(401);
    const page = await w.newPage();
    await login(page, server, 'forkert');
    await assert.doesNotReject(page.getByText('Adgangskoden passer ikke.').waitFor());
    assert.equal(new URL(page.url()).pathname, '/admin/login');
    await screenshot(page, 'panel-login-error');
    await login(page, server, PASSWORD);
    assert.equal(new URL(page.url()).pathname, '/admin');
    await assert.doesNotReject(page.getByRole('heading', { name: 'Overblik' }).waitFor());
    await screenshot(page, 'panel-overview');
    w.check();
    await w.context.close();
  });

  test('approving, keeping, refusing and stopping computers', async () => {
    const { page, done } = await admin();
    const anna = new Computer(server, 'Anna', 'Laptop-A');
    const bo = new Computer(server, 'Bo', 'Laptop-B');
    await anna.join();
    await bo.join();
    await page.goto(server.url + '/admin/computers');
    await screenshot(page, 'panel-computers-waiting');
    const a = block(page, anna);
    await a.getByLabel('Rettighed').selectOption('admin');
    await a.getByLabel('Administratoradgang udløber').selectOption('90');
    await a.getByRole('button', { name: 'Godkend computer' }).click();
    await page.waitForURL(server.url + '/admin');
    let s = await anna.state();
    assert.equal(s.status, 'active');
    assert.equal(s.role, 'admin');
    const until = Date.parse(s.admin_until);
    assert.ok(Math.abs(until - (Date.now() + 90 * 86400e3)) < 120e3, s.admin_until);

    // "keep" is preselected for an administrator and keeps the end.
    await page.goto(server.url + '/admin/computers');
    const kept = block(page, anna);
    assert.equal(await kept.getByLabel('Administratoradgang udløber').inputValue(), 'keep');
    await kept.getByRole('button', { name: 'Gem rettighed' }).click();
    await page.waitForURL(server.url + '/admin');
    s = await anna.state();
    assert.equal(s.role, 'admin');
    assert.equal(Date.parse(s.admin_until), until);

    await page.goto(server.url + '/admin/computers');
    await block(page, bo).getByRole('button', { name: 'Afvis' }).click();
    await page.waitForURL(server.url + '/admin');
    assert.equal((await bo.state()).status, 'refused');

    await page.goto(server.url + '/admin/computers');
    await block(page, anna).getByRole('button', { name: 'Stop adgang' }).click();
    await page.waitForURL(server.url + '/admin');
    s = await anna.state();
    assert.equal(s.status, 'revoked');
    assert.equal(s.role, 'sync');
    await done();
  });

  test('an invitation code from the page enrols a computer', async () => {
    const { page, done } = await admin();
    await page.getByRole('button', { name: 'Opret invitation' }).click();
    await page.getByRole('heading', { name: 'Invitation' }).waitFor();
    const code = (await page.locator('#invite-code').textContent()).trim();
    assert.match(code, /^[0-9a-f]{32}$/);
    await screenshot(page, 'panel-invite');
    const cleo = new Computer(server, 'Cleo', 'Desktop');
    await cleo.join(code);
    const s = await cleo.state();
    assert.equal(s.status, 'active');
    assert.equal(s.role, 'sync');
    await done();
  });

  test('sharing a folder: review, a link with PIN, the mail text', async () => {
    const { page, done } = await admin();
    await page.getByRole('button', { name: 'Opret invitation' }).click();
    const code = (await page.locator('#invite-code').textContent()).trim();
    const eva = new Computer(server, 'Eva', 'Deler');
    await eva.join(code);
    await eva.upload('Katalog/forside.txt', 'Velkommen');
    await eva.upload('Katalog/Billeder/a.txt', 'billede');
    await eva.upload('Katalog/.skjult', 'nej');

    await page.goto(server.url + '/admin/shares');
    await page.getByLabel('Mappe').selectOption('Katalog');
    await page.getByRole('button', { name: 'Se indhold' }).click();
    await page.getByRole('heading', { name: 'Gennemgå deling' }).waitFor();
    assert.ok(await page.getByText('2 filer i 1 undermappe').isVisible());
    assert.equal(await page.getByText('.skjult').count(), 0);
    await page.getByLabel('Titel').fill(HOSTILE);
    await page.getByLabel('PIN-kode, valgfri').fill('2468');
    await screenshot(page, 'panel-share-preview');
    await page.getByRole('button', { name: 'Opret deling' }).click();
    await page.getByRole('heading', { name: HOSTILE }).waitFor();
    assert.ok(await page.getByText('PIN-kode: 2468', { exact: true }).isVisible());
    const mail = await page.getByLabel('Kopiér teksten og tilpas din underskrift').inputValue();
    assert.match(mail, /^Hej\n\nDu kan hente .* her:\nhttp:\/\/127\.0\.0\.1:\d+\/share\/[0-9a-f]{32}\n\nPIN-kode: 2468\n\nVenlig hilsen\n$/);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.getByRole('button', { name: 'Kopiér mailtekst' }).click();
    await page.getByText(/Mailteksten er kopieret\.|Kopiering mislykkedes/).waitFor();
    await screenshot(page, 'panel-share-detail');

    await page.reload();
    assert.equal(await page.getByText('2468').count(), 0);
    assert.ok(await page.getByText('PIN-koden blev kun vist ved oprettelsen.', { exact: false }).isVisible());
    await page.getByRole('button', { name: 'Luk deling' }).click();
    await page.getByText('Status: Lukket').waitFor();
    await page.goto(server.url + '/admin/shares');
    assert.ok(await page.getByText('Lukket').first().isVisible());
    await screenshot(page, 'panel-shares');
    await done();
  });

  test('a device ticket opens the panel until the computer is stopped elsewhere', async () => {
    const dora = new Computer(server, 'Dora', 'Ticket-PC');
    await dora.join();
    const { page: adminPage, done: adminDone } = await admin();
    await adminPage.goto(server.url + '/admin/computers');
    const b = block(adminPage, dora);
    await b.getByLabel('Rettighed').selectOption('admin');
    await b.getByLabel('Administratoradgang udløber').selectOption('30');
    await b.getByRole('button', { name: 'Godkend computer' }).click();
    await adminPage.waitForURL(server.url + '/admin');

    const w = await watchedContext(browser);
    const page = await w.newPage();
    await page.goto(`${server.url}/admin/device?ticket=${await dora.ticket()}`);
    assert.equal(new URL(page.url()).pathname, '/admin');
    await page.getByRole('heading', { name: 'Overblik' }).waitFor();

    await adminPage.goto(server.url + '/admin/computers');
    await block(adminPage, dora).getByRole('button', { name: 'Stop adgang' }).click();
    await adminPage.waitForURL(server.url + '/admin');

    await page.goto(server.url + '/admin/computers');
    assert.equal(new URL(page.url()).pathname, '/admin/login');
    w.check();
    await w.context.close();
    await adminDone();
  });

  test('a cleanup order: the name, the order, a failed report and a new order', async () => {
    const eva = new Computer(server, 'Eva', 'Eva-PC');
    await eva.join();
    const { w, page, done } = await admin();
    await page.goto(server.url + '/admin/computers');
    await block(page, eva).getByRole('button', { name: 'Godkend computer' }).click();
    await page.waitForURL(server.url + '/admin');
    await page.goto(server.url + '/admin/computers');
    await block(page, eva).getByRole('link', { name: 'Stop adgang og ryd lokal mappe' }).click();
    await page.getByRole('heading', { name: 'Stop adgang og ryd lokal mappe' }).waitFor();
    await screenshot(page, 'panel-purge');

    w.expectStatus(400);
    await page.getByLabel('Skriv computerens navn').fill('eva-pc');
    await page.getByRole('button', { name: 'Stop adgang og send rydningsordre' }).click();
    await page.getByText('Skriv computerens navn præcis som vist.').waitFor();
    assert.equal((await eva.state()).status, 'active');

    await page.getByLabel('Skriv computerens navn').fill('Eva-PC');
    await page.getByRole('button', { name: 'Stop adgang og send rydningsordre' }).click();
    await page.waitForURL(server.url + '/admin/computers');
    assert.equal((await eva.state()).status, 'revoked');
    let b = block(page, eva);
    await b.getByText('Lokal rydning: Afventer kontakt fra computeren').waitFor();
    assert.equal(await b.getByRole('link', { name: 'Stop adgang og ryd lokal mappe' }).count(), 0);

    await eva.reportPurge('failed', 'folder_removal_failed');
    await page.reload();
    b = block(page, eva);
    await b.getByText('Lokal rydning: Rydning mislykkedes (Computeren kunne ikke slette mappen)').waitFor();
    assert.equal(await b.getByRole('link', { name: 'Stop adgang og ryd lokal mappe' }).count(), 1);
    await done();
  });

  test('hostile paths and reasons are shown as text', async () => {
    const fred = new Computer(server, 'Fred', 'Fred-PC');
    await fred.join();
    const { page, done } = await admin();
    await page.goto(server.url + '/admin/computers');
    await block(page, fred).getByRole('button', { name: 'Godkend computer' }).click();
    await page.waitForURL(server.url + '/admin');
    await fred.upload(`Mappe/${HOSTILE}.txt`, 'hej');
    await page.goto(server.url + '/admin/computers');
    await block(page, fred).getByRole('link', { name: 'Stop adgang og ryd lokal mappe' }).click();
    await page.getByLabel('Skriv computerens navn').fill('Fred-PC');
    await page.getByRole('button', { name: 'Stop adgang og send rydningsordre' }).click();
    await page.waitForURL(server.url + '/admin/computers');
    await fred.reportPurge('failed', HOSTILE);

    await page.goto(server.url + '/admin/activity');
    await page.getByText(`Mappe/${HOSTILE}.txt`).first().waitFor();
    await page.goto(server.url + '/admin/computers');
    await block(page, fred).getByText(`(${HOSTILE})`).waitFor();
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await screenshot(page, 'panel-hostile');
    await done();
  });

  test('a form from another session is refused', async () => {
    const gus = new Computer(server, 'Gus', 'Gus-PC');
    await gus.join();
    const one = await admin();
    const two = await admin();
    await one.page.goto(server.url + '/admin/computers');
    const otherToken = await two.page.locator('input[name="csrf"]').first().inputValue();
    await block(one.page, gus).locator('input[name="csrf"]').first().evaluate((e, t) => (e.value = t), otherToken);
    one.w.expectStatus(400);
    await block(one.page, gus).getByRole('button', { name: 'Godkend computer' }).click();
    await one.page.getByText('Formularen er udløbet. Indlæs siden igen.').waitFor();
    assert.equal((await gus.state()).status, 'pending');
    await one.done();
    await two.done();
  });

  test('the three views and /admin/', async () => {
    const { page, done } = await admin();
    const nav = page.locator('nav a[aria-current="page"]');
    await page.goto(server.url + '/admin');
    assert.equal(await nav.textContent(), 'Overblik');
    await page.getByRole('heading', { name: 'Seneste hændelser' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Se alle' }).count(), 1);

    await page.goto(server.url + '/admin/computers');
    assert.equal(await nav.textContent(), 'Computere');
    await page.getByRole('heading', { name: 'Server' }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Seneste hændelser' }).count(), 0);
    await screenshot(page, 'panel-computers');

    await page.goto(server.url + '/admin/activity');
    assert.equal(await nav.textContent(), 'Hændelser');
    assert.equal(await page.getByRole('heading', { name: 'Computere' }).count(), 0);
    assert.equal(await page.getByText('Afventer godkendelse').count(), 0);
    await screenshot(page, 'panel-activity');

    await page.goto(server.url + '/admin/');
    assert.equal(await nav.count(), 0);
    assert.equal(await page.getByRole('link', { name: 'Se alle' }).count(), 0);
    await done();
  });

  test('the menu on a phone', async () => {
    const { page, done } = await admin({ viewport: { width: 390, height: 844 } });
    await page.goto(server.url + '/admin/computers');
    const menu = page.getByRole('button', { name: 'Menu' });
    const nav = page.locator('nav.side-nav');
    assert.equal(await nav.isVisible(), false);
    await menu.click();
    assert.equal(await nav.isVisible(), true);
    assert.equal(await menu.getAttribute('aria-expanded'), 'true');
    await screenshot(page, 'panel-phone-menu');
    await page.keyboard.press('Escape');
    assert.equal(await nav.isVisible(), false);
    assert.equal(await menu.getAttribute('aria-expanded'), 'false');
    await menu.click();
    assert.equal(await nav.isVisible(), true);
    await page.mouse.click(195, 800);
    assert.equal(await nav.isVisible(), false);
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(widths[0] <= widths[1], `page is ${widths[0]} wide in a ${widths[1]} window`);
    await screenshot(page, 'panel-phone');
    await done();
  });

  test('a login through the HTTPS proxy', async () => {
    const proxy = await startTLSProxy(server);
    try {
      const w = await watchedContext(browser, { ignoreHTTPSErrors: true });
      const page = await w.newPage();
      await login(page, proxy);
      assert.equal(page.url(), proxy.url + '/admin');
      const cookies = await w.context.cookies();
      const session = cookies.find((c) => c.name === 'kelbrin_session');
      assert.ok(session?.secure && session.httpOnly, JSON.stringify(cookies));
      await page.goto(proxy.url + '/admin/computers');
      const address = page.locator('dt:text-is("Adresse") + dd a');
      assert.equal(await address.textContent(), proxy.url);
      w.check();
      await w.context.close();
    } finally {
      await proxy.stop();
    }
  });
});
