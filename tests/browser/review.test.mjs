// A review link in a real browser: the administrator makes it in the
// panel; an outsider opens the document, approves it, and a second sending
// of the spent form is refused.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Computer, launchBrowser, login, screenshot, startServer, watchedContext } from './harness.mjs';

// A 2 × 2 PNG: the document under review, shown in place by the browser.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
);
const TITLE = 'Skitse til forsiden <2027>';

describe('review link', () => {
  let server, browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('an outsider opens the document and approves it once', async () => {
    const admin = await watchedContext(browser);
    const panel = await admin.newPage();
    await login(panel, server);
    await panel.getByRole('button', { name: 'Opret invitation' }).click();
    const code = (await panel.locator('#invite-code').textContent()).trim();
    const eva = new Computer(server, 'Eva', 'Tegner');
    await eva.join(code);
    await eva.upload('Tegninger/forside.png', PNG);
    await eva.upload('Tegninger/Noter om forsiden og de næste udkast til kataloget.txt', 'noter');

    await panel.goto(server.url + '/admin/reviews');
    await panel.getByRole('heading', { name: 'Godkendelser', level: 1 }).waitFor();
    assert.ok(await panel.getByText('Ingen godkendelseslinks er oprettet endnu.').isVisible());
    await panel.getByLabel('Dokument', { exact: true }).selectOption('Tegninger/forside.png');
    await panel.getByLabel('Titel').fill(TITLE);
    await panel.getByLabel('Kort besked til modtageren').fill('Se især farverne.');
    await screenshot(panel, 'panel-reviews-form');
    await panel.getByRole('button', { name: 'Opret godkendelseslink' }).click();
    await panel.getByRole('heading', { name: TITLE }).waitFor();
    assert.ok(await panel.getByText('Status: Afventer svar').isVisible());
    const address = panel.getByLabel('Link til modtageren');
    const link = await address.inputValue();
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/review\/[0-9a-f]{32}$/);
    await address.click();
    assert.equal(await address.evaluate((el) => el.value.substring(el.selectionStart, el.selectionEnd)), link);
    await screenshot(panel, 'panel-review-detail');
    await panel.setViewportSize({ width: 390, height: 844 });
    await screenshot(panel, 'panel-review-detail-phone');
    await panel.setViewportSize({ width: 1280, height: 800 });

    const visitor = await watchedContext(browser);
    visitor.expectStatus(400);
    // The browser asks for /favicon.ico when it shows the picture by itself.
    visitor.expectStatus(404);
    const page = await visitor.newPage();
    await page.goto(link);
    await page.getByRole('heading', { name: TITLE }).waitFor();
    assert.ok(await page.getByText('Se især farverne.').isVisible());
    assert.ok(await page.getByText('Et klik på Godkend er en tilbagemelding, ikke en juridisk underskrift.', { exact: false }).isVisible());
    await screenshot(page, 'review-page');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'review-page-phone');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390, 'no sideways scrolling');
    await page.setViewportSize({ width: 1280, height: 800 });

    // The document opens in a tab of its own.
    const [tab] = await Promise.all([
      page.waitForEvent('popup'),
      page.getByRole('link', { name: /forside\.png/ }).click(),
    ]);
    await tab.waitForLoadState();
    assert.equal(await tab.evaluate(() => document.contentType), 'image/png');
    assert.equal(await tab.locator('img').evaluate((img) => img.naturalWidth), 2);
    await tab.close();

    const spent = await page.locator('input[name="form_token"]').inputValue();
    await page.getByLabel('Dit navn').fill('Bo Berg');
    await page.getByRole('button', { name: 'Godkend dokument' }).click();
    await page.getByText('Dit svar er gemt for denne dokumentudgave.').waitFor();
    assert.match(page.url(), /\?submitted=1$/);
    await screenshot(page, 'review-page-answered');

    // The same form once more, as a stale tab would send it.
    await page.locator('input[name="form_token"]').evaluate((el, token) => (el.value = token), spent);
    await page.getByLabel('Dit navn').fill('Bo Berg');
    await page.getByRole('button', { name: 'Godkend dokument' }).click();
    await page.getByText('Formularen er udløbet. Indlæs siden igen.').waitFor();
    visitor.check();
    await visitor.context.close();

    await panel.reload();
    assert.ok(await panel.getByText('Status: Godkendt').isVisible());
    assert.ok(await panel.getByText('Bo Berg - Godkendt').isVisible());
    assert.equal(await panel.getByText('Aktuel udgave', { exact: false }).count(), 1);
    await screenshot(panel, 'panel-review-answered');
    await panel.goto(server.url + '/admin/reviews');
    assert.ok(await panel.getByText('Tegninger/forside.png - Godkendt', { exact: false }).isVisible());
    await screenshot(panel, 'panel-reviews');
    await panel.setViewportSize({ width: 390, height: 844 });
    await screenshot(panel, 'panel-reviews-phone');
    assert.equal(await panel.evaluate(() => document.documentElement.scrollWidth), 390, 'no sideways scrolling');
    admin.check();
    await admin.context.close();
  });
});
