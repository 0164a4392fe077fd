// Every panel page in a real browser at a desktop and a phone width: the
// watched-page rules of the harness, no sideways scrolling, labelled form
// controls, the marked navigation entry, the title, forms stacking on a
// phone and the menu there. Full-page screenshots of each are kept for
// people to look at, with a contact sheet of them all. Also the scripts of
// the link pages: copying the mail text and selecting an address.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { Computer, SCREENSHOTS, launchBrowser, login, screenshot, startServer, watchedContext } from './harness.mjs';

const ROOM = 'Kelbrin';
const WIDE = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// A name without a place to break, as paths and titles may be.
const LONG = 'Produktbilleder_til_forhandlerkataloget_foraar_og_sommer_2027_endelig_udgave';

// A share link of folder Katalog made through the review page; the page
// ends on its detail page.
async function createShare(page, server, title, pin = '') {
  await page.goto(server.url + '/admin/shares/preview?source=Katalog');
  await page.getByLabel('Titel').fill(title);
  await page.getByLabel('Kort beskrivelse').fill('Billeder og prisliste til kataloget.');
  await page.getByLabel('PIN-kode, valgfri').fill(pin);
  await page.getByRole('button', { name: 'Opret deling' }).click();
  await page.getByRole('heading', { name: title }).waitFor();
}

async function createReceiving(page, server, title, pin = '') {
  await page.goto(server.url + '/admin/receiving');
  await page.getByLabel('Mappe').selectOption('Katalog');
  await page.getByLabel('Titel').fill(title);
  await page.getByLabel('PIN-kode, valgfri').fill(pin);
  await page.getByRole('button', { name: 'Opret modtagelink' }).click();
  await page.getByRole('heading', { name: title }).waitFor();
}

async function createReview(page, server, title, pin = '') {
  await page.goto(server.url + '/admin/reviews');
  await page.getByLabel('Dokument', { exact: true }).selectOption('Katalog/prisliste.pdf');
  await page.getByLabel('Titel').fill(title);
  await page.getByLabel('PIN-kode, valgfri').fill(pin);
  await page.getByRole('button', { name: 'Opret godkendelseslink' }).click();
  await page.getByRole('heading', { name: title }).waitFor();
}

// What the layout checks find wrong on the page as it is shown now.
function layoutProblems() {
  const problems = [];
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) problems.push(`page is ${root.scrollWidth} wide in ${root.clientWidth}`);
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  };
  for (const c of document.querySelectorAll('input:not([type="hidden"]), select, textarea')) {
    if (!shown(c)) continue;
    const label = c.id && document.querySelector(`label[for="${CSS.escape(c.id)}"]`);
    const named = (label && label.textContent.trim()) || c.getAttribute('aria-label') ||
      (c.getAttribute('aria-labelledby') && document.getElementById(c.getAttribute('aria-labelledby'))?.textContent.trim());
    if (!named) problems.push(`unlabelled ${c.outerHTML}`);
  }
  return problems;
}

// Forms and action rows whose visible parts stand side by side.
function sideBySide() {
  const problems = [];
  for (const box of document.querySelectorAll('form, .actions')) {
    let bottom = -Infinity;
    for (const part of box.children) {
      const r = part.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.top < bottom - 0.5) problems.push(`${part.outerHTML.slice(0, 80)} beside the part before it`);
      bottom = Math.max(bottom, r.bottom);
    }
  }
  return problems;
}

describe('every panel page', () => {
  let server, browser, signedIn, eva, bo;
  const shots = [];

  // The pages under review. title: the page's name before " - " and the
  // room name; nav: the address of the marked navigation entry, "" for a
  // page with navigation and none marked, undefined for a single-box page;
  // open(page) shows it; status: the answer when it is no 200; check(page):
  // what else the page must show.
  const PAGES = [
    { name: 'login', title: 'Log ind', signedOut: true, open: (page) => page.goto(server.url + '/admin/login') },
    {
      name: 'error',
      title: 'Fejl',
      status: 409,
      open: (page) => page.goto(`${server.url}/admin/computers/${bo.id}/purge`),
      check: (page) => page.getByText('Denne computer kan ikke ryddes.').waitFor(),
    },
    {
      name: 'invitation',
      title: 'Invitation',
      async open(page) {
        await page.goto(server.url + '/admin');
        await page.getByRole('button', { name: 'Opret invitation' }).click();
        await page.locator('#invite-code').waitFor();
      },
    },
    {
      name: 'overview',
      title: 'Administration',
      nav: '/admin',
      open: (page) => page.goto(server.url + '/admin'),
      check: async (page) => assert.equal(await page.getByRole('link', { name: 'Se alle' }).count(), 1),
    },
    {
      name: 'overview-slash',
      title: 'Administration',
      nav: '',
      open: (page) => page.goto(server.url + '/admin/'),
      check: async (page) => assert.equal(await page.getByRole('link', { name: 'Se alle' }).count(), 0),
    },
    { name: 'computers', title: 'Administration', nav: '/admin/computers', open: (page) => page.goto(server.url + '/admin/computers') },
    { name: 'activity', title: 'Administration', nav: '/admin/activity', open: (page) => page.goto(server.url + '/admin/activity') },
    {
      name: 'cleanup',
      title: 'Ryd computer',
      nav: '/admin/computers',
      open: (page) => page.goto(`${server.url}/admin/computers/${eva.id}/purge`),
    },
    {
      name: 'picture',
      title: 'Skift billede',
      nav: '/admin/computers',
      open: (page) => page.goto(`${server.url}/admin/computers/${eva.id}/avatar/edit`),
    },
    { name: 'settings', title: 'Indstillinger', nav: '/admin/settings', open: (page) => page.goto(server.url + '/admin/settings') },
    {
      name: 'settings-notice',
      title: 'Indstillinger',
      nav: '/admin/settings',
      open: (page) => page.goto(server.url + '/admin/settings?saved=service#services-title'),
      check: (page) => page.getByText('Tjenesterne er opdateret.').waitFor(),
    },
    {
      name: 'settings-errors',
      title: 'Indstillinger',
      nav: '/admin/settings',
      status: 400,
      async open(page) {
        await page.goto(server.url + '/admin/settings');
        await page.getByLabel('CSS-regler').fill('/* note */ main{color:#000000}');
        await page.getByRole('button', { name: 'Gem CSS' }).click();
      },
      check: (page) => page.getByText('CSS kan kun bruge de viste selektorer').waitFor(),
    },
    { name: 'shares', title: 'Delinger', nav: '/admin/shares', open: (page) => page.goto(server.url + '/admin/shares') },
    {
      name: 'share-review',
      title: 'Gennemgå deling',
      nav: '/admin/shares',
      open: (page) => page.goto(server.url + '/admin/shares/preview?source=Katalog'),
    },
    {
      name: 'share-detail-pin',
      title: 'Katalog med PIN',
      nav: '/admin/shares',
      open: (page) => createShare(page, server, 'Katalog med PIN', '2468'),
      check: (page) => page.getByText('PIN-kode: 2468', { exact: true }).waitFor(),
    },
    {
      name: 'share-detail',
      title: LONG,
      nav: '/admin/shares',
      open: (page) => createShare(page, server, LONG),
    },
    { name: 'receiving', title: 'Modtag filer', nav: '/admin/receiving', open: (page) => page.goto(server.url + '/admin/receiving') },
    {
      name: 'receiving-detail',
      title: 'Materiale til katalog',
      nav: '/admin/receiving',
      open: (page) => createReceiving(page, server, 'Materiale til katalog', '1357'),
    },
    { name: 'reviews', title: 'Godkendelser', nav: '/admin/reviews', open: (page) => page.goto(server.url + '/admin/reviews') },
    {
      name: 'review-detail',
      title: 'Prisliste til godkendelse - Godkendelser',
      nav: '/admin/reviews',
      open: (page) => createReview(page, server, 'Prisliste til godkendelse'),
    },
  ];

  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    const context = await browser.newContext();
    const page = await context.newPage();
    await login(page, server);
    await page.getByRole('button', { name: 'Opret invitation' }).click();
    const code = (await page.locator('#invite-code').textContent()).trim();
    eva = new Computer(server, 'Eva', 'Kontor-PC');
    await eva.join(code);
    await eva.upload('Katalog/forside.txt', 'Velkommen');
    await eva.upload('Katalog/prisliste.pdf', '%PDF-1.4 priser');
    await eva.upload(`Katalog/Billeder/${LONG}.txt`, 'billede');
    bo = new Computer(server, 'Bo', 'Bærbar');
    await bo.join();
    signedIn = await context.storageState();
    await context.close();
  });

  after(async () => {
    await contactSheet(browser, shots);
    await browser?.close();
    await server?.stop();
  });

  for (const p of PAGES) {
    test(`${p.name} at both widths`, { timeout: 60000 }, async () => {
      const w = await watchedContext(browser, { viewport: WIDE, ...(p.signedOut ? {} : { storageState: signedIn }) });
      if (p.status) w.expectStatus(p.status);
      const page = await w.newPage();
      await p.open(page);
      await page.waitForLoadState();
      assert.equal(await page.title(), `${p.title} - ${ROOM}`);
      await p.check?.(page);
      const marked = page.locator('nav.side-nav a[aria-current="page"]');
      if (p.nav === undefined) {
        assert.equal(await page.locator('nav').count(), 0);
      } else if (p.nav === '') {
        assert.equal(await marked.count(), 0);
      } else {
        assert.equal(await marked.count(), 1);
        assert.equal(await marked.getAttribute('href'), p.nav);
      }
      assert.deepEqual(await page.evaluate(layoutProblems), [], 'at 1280 pixels');
      await screenshot(page, `pages-${p.name}-wide`);

      await page.setViewportSize(PHONE);
      assert.deepEqual(await page.evaluate(layoutProblems), [], 'at 390 pixels');
      assert.deepEqual(await page.evaluate(sideBySide), [], 'forms at 390 pixels');
      if (p.nav !== undefined) {
        const menu = page.getByRole('button', { name: 'Menu' });
        const nav = page.locator('nav.side-nav');
        assert.equal(await nav.isVisible(), false);
        await menu.click();
        assert.equal(await menu.getAttribute('aria-expanded'), 'true');
        assert.equal(await nav.isVisible(), true);
        await page.keyboard.press('Escape');
        assert.equal(await menu.getAttribute('aria-expanded'), 'false');
        assert.equal(await nav.isVisible(), false);
        await menu.click();
        assert.equal(await nav.isVisible(), true);
        // The empty middle of the top bar is outside both.
        const top = await page.evaluate(() => document.elementFromPoint(250, 26)?.className);
        assert.equal(top, 'topbar');
        await page.mouse.click(250, 26);
        assert.equal(await menu.getAttribute('aria-expanded'), 'false');
        assert.equal(await nav.isVisible(), false);
      }
      await screenshot(page, `pages-${p.name}-phone`);
      shots.push(p.name);
      w.check();
      await w.context.close();
    });
  }

  // With the Clipboard API, with the copy command after it refuses, and by
  // hand after both refuse.
  const COPIES = [
    { name: 'the clipboard', message: 'Mailteksten er kopieret.', copied: true },
    {
      name: 'the copy command',
      message: 'Mailteksten er kopieret.',
      copied: true,
      init: () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
      },
    },
    {
      name: 'nothing',
      message: 'Kopiering mislykkedes. Markér teksten og kopiér den manuelt.',
      copied: false,
      init: () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
        document.execCommand = () => false;
      },
    },
  ];
  for (const c of COPIES) {
    test(`the mail text is copied by ${c.name}`, { timeout: 60000 }, async () => {
      const w = await watchedContext(browser, { viewport: WIDE, storageState: signedIn });
      await w.context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = await w.newPage();
      await page.goto(server.url + '/admin');
      await page.evaluate(() => navigator.clipboard.writeText('tidligere indhold'));
      if (c.init) await w.context.addInitScript(c.init);
      await createShare(page, server, `Kopi ${c.name}`, '1234');
      const text = page.getByLabel('Kopiér teksten og tilpas din underskrift');
      const mail = await text.inputValue();
      assert.match(mail, /^Hej\n[^]*PIN-kode: 1234\n\nVenlig hilsen\n$/);
      await page.getByRole('button', { name: 'Kopiér mailtekst' }).click();
      await page.getByRole('status').getByText(c.message, { exact: true }).waitFor();
      const clipboard = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(clipboard, c.copied ? mail : 'tidligere indhold');
      if (!c.copied) {
        const selected = await text.evaluate((e) => e.value.substring(e.selectionStart, e.selectionEnd));
        assert.equal(selected, mail);
      }
      w.check();
      await w.context.close();
    });
  }

  test('the address fields of the three link pages select their text on click', { timeout: 60000 }, async () => {
    const w = await watchedContext(browser, { viewport: WIDE, storageState: signedIn });
    const page = await w.newPage();
    for (const [create, label] of [
      [createShare, 'Link til modtageren'],
      [createReceiving, 'Link til afsenderen'],
      [createReview, 'Link til modtageren'],
    ]) {
      await create(page, server, `Markering ${label}`);
      const field = page.getByLabel(label);
      const address = await field.inputValue();
      assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/(share|receive|review)\/[0-9a-f]{32}$/);
      await field.click();
      assert.equal(await field.evaluate((e) => e.value.substring(e.selectionStart, e.selectionEnd)), address);
    }
    w.check();
    await w.context.close();
  });
});

// One picture of every page's two screenshots, small, in SCREENSHOTS.
async function contactSheet(browser, names) {
  if (!browser || names.length === 0) return;
  const cells = names
    .map(
      (n) => `<figure><figcaption>${n}</figcaption><div><img src="pages-${n}-wide.png" width="320"><img src="pages-${n}-phone.png" width="98"></div></figure>`,
    )
    .join('\n');
  const html = join(SCREENSHOTS, 'pages-contact-sheet.html');
  writeFileSync(
    html,
    `<!doctype html><meta charset="utf-8"><style>
body { margin: 12px; font: 13px sans-serif; background: #ddd; display: grid; grid-template-columns: repeat(4, 440px); gap: 12px; align-items: start; }
figure { margin: 0; padding: 8px; background: #fff; }
figure div { display: flex; gap: 8px; align-items: flex-start; }
img { border: 1px solid #999; }
</style>${cells}`,
  );
  const page = await browser.newPage({ viewport: { width: 1820, height: 800 } });
  await page.goto(pathToFileURL(html).href);
  await page.evaluate(() => Promise.all([...document.images].map((i) => i.decode())));
  await screenshot(page, 'pages-contact-sheet');
  await page.close();
}
