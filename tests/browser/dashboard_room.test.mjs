// Dashboards of computers in one room, in a real browser: each computer is
// a real `kelbrin run` with its local dashboard, against a real room
// server whose administrator works in the panel.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Computer, launchBrowser, roomAdmin, screenshot, startDashboard, startServer, watchedContext } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>"\'&';

// Waits until the element with id holds exactly text.
async function until(page, id, text, timeout = 20000) {
  try {
    await page.waitForFunction(([id, text]) => document.getElementById(id)?.textContent === text, [id, text], {
      timeout,
    });
  } catch (e) {
    const shown = await page.locator('#' + id).textContent();
    throw new Error(`#${id} shows "${shown}", not "${text}"`);
  }
}

// A width x height PNG drawn in the page: outside everywhere, and inside on
// the largest centred square.
async function squarePNG(page, width, height, outside, inside) {
  const base64 = await page.evaluate(
    async ([w, h, outside, inside]) => {
      const canvas = new OffscreenCanvas(w, h);
      const g = canvas.getContext('2d');
      g.fillStyle = outside;
      g.fillRect(0, 0, w, h);
      const side = Math.min(w, h);
      g.fillStyle = inside;
      g.fillRect((w - side) / 2, (h - side) / 2, side, side);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
      return btoa(text);
    },
    [width, height, outside, inside],
  );
  return Buffer.from(base64, 'base64');
}

// The size of the picture at src and its colours at two corners and the
// centre, decoded in the page.
async function picture(page, src) {
  return page.evaluate(async (src) => {
    const bitmap = await createImageBitmap(await (await fetch(src)).blob());
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d', { willReadFrequently: true });
    g.drawImage(bitmap, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    const { width, height } = bitmap;
    return { width, height, colours: [at(4, 4), at(width >> 1, height >> 1), at(width - 5, height - 5)] };
  }, src);
}

function near(colour, want) {
  return colour.every((c, i) => Math.abs(c - want[i]) <= 12);
}

// Chooses a picture on the setup section and saves it.
async function savePicture(page, png) {
  await page.getByLabel('Vælg et billede').setInputFiles({ name: 'billede.png', mimeType: 'image/png', buffer: png });
  await page.getByText('Kontrollér udsnittet, og gem billedet.').waitFor();
  await page.getByRole('button', { name: 'Gem billede' }).click();
  await page.getByText('Billedet er gemt og bliver synkroniseret.').waitFor();
}

const GIF = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');

describe('dashboards in a room', () => {
  let server, browser, admin, ann, bo;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    admin = await roomAdmin(browser, server);
    ann = await startDashboard({ client: { server: server.url, person: 'Ann', computer: 'Ann-PC' } });
    await admin.approve('Ann', 'Ann-PC', 'admin');
    bo = await startDashboard({
      client: { server: server.url, person: 'Bo', computer: 'Bo-PC', invite: await admin.invite() },
      files: {
        'a/b/c.txt': 'hej fra c\n',
        'a/halv.bin': Buffer.alloc(1536),
        'a/stor.txt': Buffer.alloc(1048577, 'x'),
        [`a/b/${HOSTILE}.txt`]: 'x',
        'Ærø æble.txt': 'æbler\n',
        'tom/': '',
        ...Object.fromEntries(Array.from({ length: 150 }, (_, i) => [`mange/fil-${String(i).padStart(3, '0')}.txt`, `${i}`])),
      },
    });
  });
  after(async () => {
    await admin?.close();
    await browser?.close();
    await ann?.stop();
    await bo?.stop();
    await server?.stop();
  });

  // A watched page of dashboard d at path, once the room has approved it.
  async function open(w, d, path = '/') {
    const page = await d.open(await w.newPage(), path);
    await until(page, 'top-state', 'Forbundet');
    return page;
  }

  test('home and applications follow the role', { timeout: 60000 }, async () => {
    const w = await watchedContext(browser);
    const page = await open(w, ann);
    await page.getByText('Denne computer må administrere serveren.').waitFor();
    assert.match(await page.locator('#admin-until').textContent(), /^Administratoradgang (udløber .+|uden udløbsdato)\.$/);
    const panel = page.getByRole('link', { name: 'Åbn serverens admin-side' });
    assert.equal(await panel.getAttribute('href'), '/admin/open');
    assert.equal(await panel.getAttribute('target'), '_blank');
    await page.getByText('Ingen aktive godkendelseslinks.').waitFor();
    assert.equal(await page.locator('#summary-server').textContent(), server.url);
    assert.equal(await page.locator('#summary-computer').textContent(), 'Ann-PC');
    // The last six lines of the log.
    const log = (await (await page.request.get(ann.url + '/api/diagnostics')).text()).trim().split('\n');
    await page.waitForFunction((n) => document.getElementById('recent-log').textContent.split('\n').length === n, Math.min(6, log.length));
    await screenshot(page, 'dashboard-admin-home');
    await page.getByRole('link', { name: 'Applikationer' }).click();
    await page.getByRole('heading', { name: 'Websitebygger' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Åbn websitebyggeren' }).getAttribute('target'), '_blank');
    assert.equal(await page.getByRole('link', { name: 'Åbn Mine filer' }).isVisible(), true);
    assert.equal(await page.getByText('Ingen applikationer er tilgængelige på denne computer.').isVisible(), false);

    const other = await open(w, bo);
    await other.getByRole('heading', { name: 'Computere' }).waitFor();
    assert.equal(await other.getByRole('heading', { name: 'Administratoradgang' }).isVisible(), false);
    await other.getByRole('link', { name: 'Applikationer' }).click();
    await other.getByRole('link', { name: 'Åbn Mine filer' }).waitFor();
    assert.equal(await other.getByRole('heading', { name: 'Websitebygger' }).isVisible(), false);
    w.check();
    await w.context.close();
  });

  test('linked services: https only, at most twelve, names as text', { timeout: 30000 }, async () => {
    const w = await watchedContext(browser);
    const page = await w.newPage();
    const services = [
      { name: 'Gammel', url: 'http://gammel.example/' },
      { name: HOSTILE, url: 'https://fjendtlig.example/' },
      { name: 'Uden adresse' },
      { name: 'Skrevet forkert', url: 'ikke en adresse' },
    ];
    for (let i = 1; i <= 12; i++) services.push({ name: `Tjeneste ${i}`, url: `https://t${i}.example/` });
    await page.route('**/api/status', async (route) => {
      const real = await (await route.fetch()).json();
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...real, services }) });
    });
    await bo.open(page, '/applications');
    await page.getByRole('link', { name: 'Åbn Tjeneste 11' }).waitFor();
    const headings = await page.locator('#services h2').allTextContents();
    assert.deepEqual(headings, [HOSTILE, ...Array.from({ length: 11 }, (_, i) => `Tjeneste ${i + 1}`)]);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    const link = page.getByRole('link', { name: 'Åbn Tjeneste 1', exact: true });
    assert.equal(await link.getAttribute('href'), 'https://t1.example/');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await page.getByText('Ekstern tjeneste').count(), 12);
    await screenshot(page, 'dashboard-applications');
    w.check();
    await w.context.close();
  });

  test('every state, message and time as the page shows them', { timeout: 60000 }, async () => {
    const w = await watchedContext(browser);
    w.expectStatus(404); // the picture, on the setup section
    const page = await w.newPage();
    let change = null;
    await page.route('**/api/status', async (route) => {
      if (!change) return route.continue();
      if (typeof change === 'number') return route.fulfill({ status: change, body: 'nej' });
      const real = await (await route.fetch()).json();
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(change(real)) });
    });
    await bo.open(page);
    await until(page, 'top-state', 'Forbundet');
    const state = (status, more = {}) => (real) => ({ ...real, ...more, status: { updated: real.status.updated, ...status } });
    const MB = 1048576;
    const cases = [
      [state({ state: 'connecting' }), 'Forbinder', 'Kelbrin kontakter serveren.'],
      [state({ state: 'syncing', current_file: `a/${HOSTILE}.txt` }), 'Synkroniserer', `Kelbrin arbejder med a/${HOSTILE}.txt.`],
      [state({ state: 'syncing' }), 'Synkroniserer', 'Kelbrin synkroniserer filer.'],
      [state({ state: 'conflict' }), 'Konflikt', 'Der er en filkonflikt. Åbn Diagnostik for detaljer.'],
      [
        state({ state: 'conflict', conflict_path: 'notat - Dora 2026-12-17 0459.txt' }),
        'Konflikt',
        'Begge versioner er bevaret. Din version ligger i notat - Dora 2026-12-17 0459.txt.',
      ],
      [state({ state: 'purging', message: 'Rydder op.' }), 'Rydder lokal mappe', 'Rydder op.'],
      [state({ state: 'purged' }), 'Lokal mappe ryddet', 'Kelbrin starter.'],
      [state({ state: 'purge_failed', message: 'Mappen var låst.' }), 'Rydning mislykkedes', 'Mappen var låst.'],
      [state({ state: 'nyt-ord', message: 'Noget nyt.' }), 'nyt-ord', 'Noget nyt.'],
      [state({ state: '' }), 'Starter', 'Kelbrin starter.'],
      [state({ state: 'synced' }, { error: 'disken er fuld' }), 'Forbundet', 'Kelbrin kunne ikke starte: disken er fuld. Åbn Diagnostik for detaljer.'],
      [state({ state: 'connecting' }, { configured: false }), 'Forbinder', 'Kelbrin skal sættes op på denne computer.'],
    ];
    for (const [fn, label, message] of cases) {
      change = fn;
      await until(page, 'top-state', label);
      await until(page, 'summary-state', label);
      await until(page, 'message', message);
    }
    // Not set up: the page moved to the form.
    await page.waitForURL(bo.url + '/setup');
    assert.equal(await page.locator('img[src="x"]').count(), 0);

    // Times: the zero time and an unreadable one show "-"; counts and files.
    change = state({
      state: 'synced',
      updated: '0001-01-01T00:00:00Z',
      last_synced: 'i går',
      files_changed: 7,
      current_file: 'a/b/c.txt',
      last_file: 'a/b/d.txt',
    });
    await until(page, 'summary-count', '7 filhandlinger i denne kørsel');
    await page.getByRole('link', { name: 'Overblik' }).click();
    await page.getByRole('heading', { name: 'Version og opdatering' }).waitFor();
    assert.equal(await page.locator('#summary-updated').textContent(), '-');
    assert.equal(await page.locator('#summary-synced').textContent(), '-');
    assert.equal(await page.locator('#files-current').textContent(), 'a/b/c.txt');
    assert.equal(await page.locator('#files-last').textContent(), 'a/b/d.txt');
    change = state({ state: 'synced', updated: '2026-03-04T05:06:07Z' });
    await page.waitForFunction(() => /^4\.3\.2026\D/.test(document.getElementById('summary-updated').textContent));
    assert.equal(await page.locator('#files-current').textContent(), 'Ingen fil lige nu');
    assert.equal(await page.locator('#files-last').textContent(), 'Ingen endnu');
    assert.equal(await page.locator('#summary-count').textContent(), '');

    // The version block.
    const update = (u, f = {}) => (real) => ({ ...real, version: '1.2.0', update: { page: 'https://u.example/updates/', ...u }, update_file: f });
    const updates = [
      [update({}), 'Kontrollerer nyeste version...', '', []],
      [update({ latest: '1.2.0' }), 'Du bruger version 1.2.0. Nyeste version er 1.2.0.', '', []],
      [update({ latest: '1.3.0', available: true }), 'Ny version 1.3.0 er klar. Din version er 1.2.0.', '', ['Hent og kontrollér']],
      [
        update({ latest: '1.3.0', available: true }, { phase: 'downloading', bytes: 3 * MB, total: 10 * MB }),
        'Ny version 1.3.0 er klar. Din version er 1.2.0.',
        'Henter og kontrollerer pakken: 3 af 10 MB.',
        [],
      ],
      [
        update({ latest: '1.3.0', available: true }, { phase: 'ready', ready: true, installable: true }),
        'Ny version 1.3.0 er klar. Din version er 1.2.0.',
        'Pakken er kontrolleret og klar til installation.',
        ['Installér og genstart', 'Hent kontrolleret pakke'],
      ],
      [
        update({ latest: '1.3.0', available: true }, { phase: 'installing', ready: true }),
        'Ny version 1.3.0 er klar. Din version er 1.2.0.',
        'Installationen er startet. Kelbrin genstarter om lidt.',
        ['Hent kontrolleret pakke'],
      ],
      [update({ error: 'Kilden svarede ikke.' }, { error: 'Pakken var forkert.' }), 'Kilden svarede ikke.', 'Pakken var forkert.', []],
    ];
    for (const [fn, text, pkg, shown] of updates) {
      change = fn;
      await until(page, 'update-message', text);
      await until(page, 'package-message', pkg);
      for (const name of ['Hent og kontrollér', 'Installér og genstart', 'Hent kontrolleret pakke']) {
        const control = page.locator('#update-download, #update-install, #update-package').filter({ hasText: name });
        assert.equal(await control.isVisible(), shown.includes(name), `${text} / ${pkg}: ${name}`);
      }
    }
    assert.equal(
      await page.getByRole('link', { name: 'Installationsvejledning' }).getAttribute('href'),
      'https://u.example/updates/download.html',
    );

    // A status that cannot be read.
    w.expectStatus(500);
    change = 500;
    await until(page, 'message', 'Den lokale status kunne ikke læses: HTTP 500');
    w.check();
    await w.context.close();
  });

  test('two computers see each other with pictures and presence', { timeout: 120000 }, async () => {
    const w = await watchedContext(browser);
    w.expectStatus(404); // the pictures before any is saved
    const a = await open(w, ann, '/setup');
    await a.getByText('Intet billede valgt').waitFor();

    // Only JPEG and PNG are taken.
    await a.getByLabel('Vælg et billede').setInputFiles({ name: 'anim.gif', mimeType: 'image/gif', buffer: GIF });
    await a.getByText('Vælg et JPEG- eller PNG-billede.').waitFor();
    assert.equal(await a.getByRole('button', { name: 'Gem billede' }).isDisabled(), true);

    // The largest centred square of a 3000 x 2000 picture, at 512 x 512.
    const uploads = [];
    a.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/avatar')) uploads.push(r.headers()['content-type']);
    });
    await savePicture(a, await squarePNG(a, 3000, 2000, '#0000ff', '#ff0000'));
    assert.deepEqual(uploads, ['image/jpeg']);
    const mine = await picture(a, '/api/avatar');
    assert.equal(mine.width, 512);
    assert.equal(mine.height, 512);
    for (const c of mine.colours) assert.ok(near(c, [255, 0, 0]), `not red: ${c}`);
    assert.equal(await a.locator('#picture').isVisible(), true);
    await screenshot(a, 'dashboard-picture');

    const b = await open(w, bo, '/setup');
    await savePicture(b, await squarePNG(b, 400, 600, '#ffffff', '#00c000'));

    // Each lists both, with pictures, as open.
    for (const [page, d] of [[a, ann], [b, bo]]) {
      await page.getByRole('link', { name: 'Overblik' }).click();
      await until(page, 'computer-count', '2 computere', 60000);
      const rows = page.locator('#computers li');
      for (const name of ['Ann-PC', 'Bo-PC']) {
        const row = rows.filter({ hasText: name });
        await row.getByText('Dashboard åbent').waitFor({ timeout: 20000 });
        await page.waitForFunction(
          (name) =>
            [...document.querySelectorAll('#computers li')].some(
              (li) => li.textContent.includes(name) && li.querySelector('img.avatar')?.naturalWidth === 512,
            ),
          name,
          { timeout: 30000 },
        );
      }
      const src = await rows.filter({ hasText: 'Bo-PC' }).locator('img').getAttribute('src');
      const theirs = await picture(page, src);
      assert.ok(near(theirs.colours[1], [0, 192, 0]), `not green: ${theirs.colours[1]} on ${d.url}`);
    }
    await screenshot(a, 'dashboard-computers');

    // Closing Bo's page reports it shut; Ann's list shows when it was open.
    await b.close({ runBeforeUnload: true });
    await a.locator('#computers li', { hasText: 'Bo-PC' }).getByText(/^Sidst åbent \d/).waitFor({ timeout: 45000 });
    assert.equal(await a.locator('#computers li', { hasText: 'Ann-PC' }).getByText('Dashboard åbent').count(), 1);
    w.check();
    await w.context.close();
  });

  test('the file browser', { timeout: 90000 }, async () => {
    const w = await watchedContext(browser, { acceptDownloads: true });
    const page = await open(w, bo, '/applications/files?path=a/b&file=a/b/c.txt');
    assert.equal(await page.getByRole('link', { name: 'Applikationer' }).first().getAttribute('aria-current'), 'page');
    await page.locator('#file-detail pre').getByText('hej fra c').waitFor();
    assert.deepEqual(await page.locator('#crumbs button').allTextContents(), ['Kelbrin', 'a', 'b']);
    assert.equal(await page.locator('a.entry.current .name').textContent(), 'c.txt');
    assert.equal(await page.locator('#file-detail h2').textContent(), 'c.txt');
    assert.match(await page.locator('#file-detail p').first().textContent(), /^10 B - \d/);
    assert.equal(await page.locator('a.entry', { hasText: HOSTILE }).count(), 1);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await screenshot(page, 'dashboard-files');

    // Up, back and forward.
    await page.getByRole('button', { name: 'Op' }).click();
    await page.waitForURL(bo.url + '/applications/files?path=a');
    await page.locator('a.entry .name', { hasText: /^b$/ }).waitFor();
    await page.goBack();
    await page.locator('#file-detail pre').getByText('hej fra c').waitFor();
    assert.equal(new URL(page.url()).search, '?path=a/b&file=a/b/c.txt');
    await page.goForward();
    await page.waitForURL(bo.url + '/applications/files?path=a');
    await page.getByRole('button', { name: 'Kelbrin', exact: true }).click();
    await page.waitForURL(bo.url + '/applications/files');
    assert.equal(await page.getByRole('button', { name: 'Op' }).isDisabled(), true);

    // The top: reserved names, links and Websites (without the role) left
    // out. (The engine refuses to work beside a link: it goes again.)
    symlinkSync(join(bo.folder, 'a'), join(bo.folder, 'genvej'));
    await page.reload();
    await page.locator('a.entry', { hasText: 'tom' }).waitFor();
    assert.deepEqual(await page.locator('a.entry .name').allTextContents(), ['a', 'mange', 'tom', 'Ærø æble.txt']);
    unlinkSync(join(bo.folder, 'genvej'));

    // Searching replaces the address and redraws; no new history entry.
    const entries = await page.evaluate(() => history.length);
    await page.getByPlaceholder('Søg i mappen').fill('ÆBLE');
    assert.deepEqual(await page.locator('a.entry .name').allTextContents(), ['Ærø æble.txt']);
    await page.getByPlaceholder('Søg i mappen').fill('zzz');
    await page.getByText('Ingen søgeresultater').waitFor();
    assert.equal(await page.evaluate(() => history.length), entries);
    assert.equal(new URL(page.url()).searchParams.get('q'), 'zzz');
    await page.getByPlaceholder('Søg i mappen').fill('');
    await page.locator('a.entry', { hasText: 'tom' }).click();
    await page.getByText('Mappen er tom').waitFor();
    assert.equal(await page.getByPlaceholder('Søg i mappen').inputValue(), '');
    await page.goBack();

    // A download under its own name.
    await page.locator('a.entry', { hasText: 'Ærø æble.txt' }).click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Hent fil' }).click()]);
    assert.equal(download.suggestedFilename(), 'Ærø æble.txt');

    // An image preview.
    mkdirSync(join(bo.folder, 'billeder'));
    writeFileSync(join(bo.folder, 'billeder', 'rød.png'), await squarePNG(page, 60, 40, '#ff0000', '#ff0000'));
    await page.goto(bo.url + '/applications/files?path=billeder');
    await page.locator('a.entry', { hasText: 'rød.png' }).click();
    await page.waitForFunction(() => document.querySelector('#file-detail img.preview')?.naturalWidth === 60);

    // A slow answer for a folder left meanwhile is dropped.
    let slowed = false;
    await page.route('**/api/files?path=a', async (route) => {
      if (!slowed) {
        slowed = true;
        await new Promise((r) => setTimeout(r, 1500));
      }
      await route.continue();
    });
    await page.goto(bo.url + '/applications/files');
    await page.locator('a.entry', { hasText: 'tom' }).waitFor();
    await page.locator('a.entry', { hasText: /^a/ }).first().click();
    await page.goBack();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 2000)));
    assert.ok(slowed);
    assert.deepEqual(await page.locator('#crumbs button').allTextContents(), ['Kelbrin']);
    assert.deepEqual(await page.locator('a.entry .name').allTextContents(), ['a', 'billeder', 'mange', 'tom', 'Ærø æble.txt']);

    // Sizes; a text too large to preview; a folder that is not there.
    w.expectStatus(413);
    w.expectStatus(404);
    await page.goto(bo.url + '/applications/files?path=a');
    assert.equal(await page.locator('a.entry', { hasText: 'halv.bin' }).locator('.size').textContent(), '1.5 KB');
    assert.equal(await page.locator('a.entry', { hasText: 'stor.txt' }).locator('.size').textContent(), '1.0 MB');
    await page.locator('a.entry', { hasText: 'stor.txt' }).click();
    await page.getByText('Forhåndsvisning kunne ikke åbnes').waitFor();
    await page.goto(bo.url + '/applications/files?path=findes-ikke');
    await page.getByText('Mappen kunne ikke åbnes: HTTP 404').waitFor();
    assert.equal(await page.locator('a.entry').count(), 0);

    // A long folder is drawn as it is scrolled; a chosen file far down is
    // drawn at once.
    await page.goto(bo.url + '/applications/files?path=mange&file=mange/fil-120.txt');
    await page.locator('a.entry.current', { hasText: 'fil-120.txt' }).waitFor();
    assert.equal(await page.locator('a.entry', { hasText: 'fil-149.txt' }).count(), 0);
    await page.locator('a.entry.current').scrollIntoViewIfNeeded();
    await page.locator('a.entry', { hasText: 'fil-149.txt' }).waitFor();
    assert.equal(await page.locator('a.entry').count(), 150);

    // With the website role the Websites folder is there. (Without it, the
    // engine removes the folder from this computer at its next turn.)
    await admin.setRole('Bo', 'Bo-PC', 'website');
    await page.goto(bo.url + '/applications/files');
    const end = Date.now() + 30000;
    while ((await page.locator('a.entry', { hasText: 'Websites' }).count()) === 0) {
      assert.ok(Date.now() < end, 'Websites never listed');
      mkdirSync(join(bo.folder, 'Websites'), { recursive: true });
      writeFileSync(join(bo.folder, 'Websites', 'side.txt'), 'side');
      await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)));
      await page.reload();
      await page.locator('a.entry', { hasText: 'tom' }).waitFor();
    }
    w.check();
    await w.context.close();
  });

  test('at 480 pixels the side bar is a row and nothing scrolls sideways', { timeout: 60000 }, async () => {
    const w = await watchedContext(browser, { viewport: { width: 480, height: 900 } });
    w.expectStatus(404); // a picture not made in this room
    const page = await open(w, ann);
    const links = page.locator('.side a');
    const boxes = await Promise.all((await links.all()).map((l) => l.boundingBox()));
    assert.ok(boxes.every((b) => b.y === boxes[0].y), 'links on one row');
    assert.ok(boxes[1].x > boxes[0].x);
    const top = await page.locator('.top').boundingBox();
    assert.ok(boxes[0].y >= top.y + top.height);
    const cells = await Promise.all((await page.locator('.summary .cell').all()).map((c) => c.boundingBox()));
    assert.ok(cells.every((c) => c.x === cells[0].x) && cells[1].y > cells[0].y, 'summary stacked');
    for (const path of ['/', '/applications', '/applications/files?path=a/b&file=a/b/c.txt', '/setup', '/diagnostics']) {
      await page.goto(ann.url + path);
      await until(page, 'top-state', 'Forbundet');
      assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= innerWidth), path);
    }
    await page.goto(ann.url + '/applications/files?path=a/b&file=a/b/c.txt');
    await page.locator('#file-detail pre').getByText('hej fra c').waitFor({ timeout: 30000 });
    const list = await page.locator('.list-panel').boundingBox();
    const detail = await page.locator('#file-detail').boundingBox();
    assert.ok(detail.y >= list.y + list.height && detail.x === list.x, 'list and detail stacked');

    await page.setViewportSize({ width: 390, height: 844 });
    for (const [path, name] of [['/', 'home'], ['/applications/files?path=a/b&file=a/b/c.txt', 'files'], ['/setup', 'setup']]) {
      await page.goto(ann.url + path);
      await until(page, 'top-state', 'Forbundet');
      await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
      assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= innerWidth), path);
      await screenshot(page, `dashboard-390-${name}`);
    }
    w.check();
    await w.context.close();
  });
});

describe('dashboards where the room refuses', () => {
  let server, browser, admin, cy, dora, eli;
  before(async () => {
    server = await startServer({ ceiling: 40000 });
    browser = await launchBrowser();
    admin = await roomAdmin(browser, server);
    // Another computer saved the note first.
    cy = new Computer(server, 'Cy', 'Cy-PC');
    await cy.join(await admin.invite());
    await cy.upload('notat.txt', 'fra Cy\n');
    dora = await startDashboard({
      client: { server: server.url, person: 'Dora', computer: 'Dora-PC', invite: await admin.invite() },
      files: { 'notat.txt': 'fra Dora\n' },
    });
    eli = await startDashboard({
      client: { server: server.url, person: 'Eli', computer: 'Eli-PC', invite: await admin.invite() },
      files: { 'stor.bin': Buffer.alloc(60000, 7) },
    });
  });
  after(async () => {
    await admin?.close();
    await browser?.close();
    await dora?.stop();
    await eli?.stop();
    await server?.stop();
  });

  test('a conflict, a full room, a stopped computer, the room gone, and leaving it', { timeout: 120000 }, async () => {
    const w = await watchedContext(browser);
    w.expectStatus(404); // pictures
    w.expectStatus(409); // the log once Eli is no longer set up
    // The engine keeps both versions and moves on within its turn: the
    // page shows the copy beside the note.
    const d = await dora.open(await w.newPage(), '/applications/files');
    await d.locator('a.entry .name', { hasText: /^notat - Dora .*\.txt$/ }).waitFor({ timeout: 30000 });
    assert.equal(await d.locator('a.entry .name', { hasText: /^notat\.txt$/ }).count(), 1);
    await d.getByRole('link', { name: 'Overblik' }).click();
    await until(d, 'top-state', 'Forbundet', 30000);

    const e = await eli.open(await w.newPage());
    await until(e, 'top-state', 'Diskgrænse nået', 30000);
    await until(e, 'message', 'Serverens diskgrænse er nået. Filen bliver på denne computer. Kontakt administratoren.');

    await admin.revoke('Dora', 'Dora-PC');
    await until(d, 'top-state', 'Adgang stoppet', 30000);
    await until(d, 'message', 'Denne computer har ikke adgang. Kontakt administratoren.');

    await admin.close();
    admin = null;
    await server.stop();
    await until(e, 'top-state', 'Offline', 30000);
    await until(e, 'message', 'Serveren kan ikke kontaktes lige nu. Kelbrin prøver igen. Åbn Diagnostik for detaljer.');

    // Leaving while the room is gone: only this computer forgets it.
    await e.getByRole('link', { name: 'Opsætning' }).click();
    e.once('dialog', (dialog) => dialog.accept());
    await e.getByRole('button', { name: 'Afbryd denne computer' }).click();
    await e
      .getByText(
        'Forbindelsen er afbrudt lokalt. Serveren kunne ikke bekræfte tilbagekaldelsen; bed administratoren fjerne computeren der. Vælg en ny server for at tilslutte igen.',
      )
      .waitFor({ timeout: 20000 });
    assert.equal(new URL(e.url()).pathname, '/setup');
    w.check();
    await w.context.close();
  });
});
