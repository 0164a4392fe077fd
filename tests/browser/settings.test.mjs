// The settings page in a real browser: the room's name, the colours and
// their preview, the style sheet, the linked services, and the crop tool
// on both picture forms (the room's logo and a computer's picture), with
// fixture pictures whose colours tell where each pixel came from.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { Computer, adminPage, launchBrowser, screenshot, startServer } from './harness.mjs';

// --- Fixture pictures ---

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, crc]);
}

// A width x height RGB PNG whose pixel (x, y) is colour(x, y) ([r, g, b]).
function png(width, height, colour, level = 6) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0, at = 0; y < height; y++) {
    raw[at++] = 0;
    for (let x = 0; x < width; x++, at += 3) raw.set(colour(x, y), at);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per sample
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(raw, { level })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// The coordinate picture: red is the column and green the row, each in
// 256 steps across the picture, so a pixel's colour tells where in the
// picture it came from.
const W = 4096;
const H = 2048;
const COORDINATES = {
  name: 'coordinates.png',
  mimeType: 'image/png',
  buffer: png(W, H, (x, y) => [(x * 256) / W, (y * 256) / H, 128]),
};

// At zoom 1 the picture is drawn at 1/8: 512 x 256 canvas pixels, centred
// at x = -128. A canvas pixel is half a step of red and one of green.
function expected(x, y, offsetX = -128, offsetY = 0, scale = 1 / 8) {
  return [((x + 0.5 - offsetX) / scale) * (256 / W), ((y + 0.5 - offsetY) / scale) * (256 / H)];
}

function near(got, want, what, slack = 1.5) {
  for (let i = 0; i < want.length; i++) {
    assert.ok(Math.abs(got[i] - want[i]) <= slack, `${what}: got ${got}, want about ${want}`);
  }
}

// --- The page's canvas ---

// [r, g, b, a] at each canvas point, read from a copy of the canvas.
async function canvasAt(page, points) {
  return page.locator('canvas.crop-canvas').evaluate((canvas, pts) => {
    const g = new OffscreenCanvas(256, 256).getContext('2d', { willReadFrequently: true });
    g.drawImage(canvas, 0, 0);
    return pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data));
  }, points);
}

// The red of every pixel of canvas row y.
async function row(page, y = 128) {
  return page.locator('canvas.crop-canvas').evaluate((canvas, at) => {
    const g = new OffscreenCanvas(256, 256).getContext('2d', { willReadFrequently: true });
    g.drawImage(canvas, 0, 0);
    const data = g.getImageData(0, at, 256, 1).data;
    return Array.from({ length: 256 }, (_, i) => data[i * 4]);
  }, y);
}

// How many canvas pixels the picture moved to the right from row before
// to row after: the shift that lines the two rows up best.
function moved(before, after) {
  let best = 0;
  let bestError = Infinity;
  for (let d = -128; d <= 128; d++) {
    let error = 0;
    let n = 0;
    for (let i = 0; i < 256; i++) {
      const j = i - d;
      if (j < 0 || j > 255) continue;
      error += Math.abs(after[i] - before[j]);
      n++;
    }
    if (n >= 64 && error / n < bestError) {
      bestError = error / n;
      best = d;
    }
  }
  return best;
}

// Drags the canvas by (dx, dy) screen pixels from its centre, times times.
async function drag(page, dx, dy, times = 1) {
  for (let i = 0; i < times; i++) await dragOnce(page, dx, dy);
}

async function dragOnce(page, dx, dy) {
  const box = await page.locator('canvas.crop-canvas').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 });
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up();
}

describe('settings', () => {
  let server, browser, tools;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    tools = await (await browser.newContext()).newPage();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const admin = (options) => adminPage(browser, server, options);


  // The picture at path as the server has it now: its type, size and a
  // reader of its pixels.
  async function served(page, path) {
    const r = await page.request.get(server.url + path);
    assert.equal(r.status(), 200);
    const type = r.headers()['content-type'];
    const body = await r.body();
    if (type === 'image/svg+xml') return { type };
    const pixels = await tools.evaluate(
      async ([base64, mime]) => {
        const blob = new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type: mime });
        const bitmap = await createImageBitmap(blob);
        const g = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d', { willReadFrequently: true });
        g.drawImage(bitmap, 0, 0);
        return { width: bitmap.width, height: bitmap.height, data: Array.from(g.getImageData(0, 0, bitmap.width, bitmap.height).data) };
      },
      [body.toString('base64'), type],
    );
    return {
      type,
      width: pixels.width,
      height: pixels.height,
      at: (x, y) => pixels.data.slice((y * pixels.width + x) * 4, (y * pixels.width + x) * 4 + 4),
    };
  }

  test('a new name shows in the top bar and the title; a hostile one is shown as text', { timeout: 60000 }, async () => {
    const { page, done } = await admin();
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs++;
      d.dismiss();
    });
    for (const name of ['Familien Berg', `<img src=x onerror="alert(1)">"Fest" & 'co'`]) {
      await page.goto(server.url + '/admin/settings');
      await page.locator('#room-name').fill(name);
      await page.getByRole('button', { name: 'Gem identitet' }).click();
      await page.waitForURL(server.url + '/admin/settings?saved=1');
      await assert.doesNotReject(page.getByText('Ændringerne er gemt.').waitFor());
      await page.goto(server.url + '/admin');
      assert.equal(await page.title(), `Administration - ${name}`);
      assert.equal(await page.locator('.topbar .brand strong').textContent(), name);
      assert.ok((await page.locator('footer').textContent()).startsWith(`${name} - Administration`));
    }
    assert.equal(dialogs, 0);
    await page.goto(server.url + '/admin/settings');
    assert.equal(await page.locator('#room-name').inputValue(), `<img src=x onerror="alert(1)">"Fest" & 'co'`);
    await done();
  });

  test('the colour preview follows the fields; a weak grey is refused as typed', { timeout: 60000 }, async () => {
    const { w, page, done } = await admin();
    await page.goto(server.url + '/admin/settings');
    const link = page.locator('.share-preview a');
    const card = page.locator('.preview-card');
    assert.equal(await link.evaluate((e) => getComputedStyle(e).color), 'rgb(0, 0, 48)');
    await page.getByLabel('Link- og handlingsfarve').fill('#8b0000');
    await page.getByLabel('Accent på mappekort').fill('#ffa500');
    assert.equal(await link.evaluate((e) => getComputedStyle(e).color), 'rgb(139, 0, 0)');
    assert.equal(await page.locator('.preview-brand').evaluate((e) => getComputedStyle(e).color), 'rgb(139, 0, 0)');
    assert.equal(await card.evaluate((e) => getComputedStyle(e).borderTopColor), 'rgb(255, 165, 0)');

    // A grey of contrast 4.48 against white.
    w.expectStatus(400);
    await page.getByLabel('Link- og handlingsfarve').fill('#777777');
    await page.getByLabel('Accent på mappekort').fill('#00aa00');
    await page.getByRole('button', { name: 'Gem farver' }).click();
    await assert.doesNotReject(page.getByText('Linkfarven skal kunne læses tydeligt på hvid baggrund.').waitFor());
    assert.equal(await page.getByLabel('Link- og handlingsfarve').inputValue(), '#777777');
    assert.equal(await page.getByLabel('Accent på mappekort').inputValue(), '#00aa00');
    assert.equal(await link.evaluate((e) => getComputedStyle(e).color), 'rgb(119, 119, 119)', 'the preview shows the typed colour');
    await screenshot(page, 'panel-settings-colour-error');

    await page.getByLabel('Link- og handlingsfarve').fill('#1a4d2e');
    await page.getByRole('button', { name: 'Gem farver' }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=theme#sharing-title');
    await assert.doesNotReject(page.getByText('Farverne er gemt. De vises straks på aktive delinger.').waitFor());
    const heading = await page.locator('#sharing-title').boundingBox();
    assert.ok(heading.y > -2 && heading.y < 100, `the colour panel is at the top: ${heading.y}`);
    assert.equal(await link.evaluate((e) => getComputedStyle(e).color), 'rgb(26, 77, 46)');
    await page.getByRole('button', { name: 'Brug standardfarver' }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=theme#sharing-title');
    assert.equal(await page.getByLabel('Link- og handlingsfarve').inputValue(), '#000030');
    await done();
  });

  test('the style sheet comes back normalised; a stray comment is refused as typed', { timeout: 60000 }, async () => {
    const { w, page, done } = await admin();
    await page.goto(server.url + '/admin/settings');
    const css = page.getByLabel('CSS-regler');
    await css.fill(await css.getAttribute('placeholder'));
    await page.getByRole('button', { name: 'Gem CSS' }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=css#sharing-css-title');
    await assert.doesNotReject(page.getByText('CSS er gemt og vises straks på aktive downloadlinks.').waitFor());
    assert.equal(await css.inputValue(), '.card img{height:190px;object-fit:cover;}');

    w.expectStatus(400);
    for (const typed of ['/* note */ main{color:#000000}', '</textarea><script>alert(1)</script>']) {
      await css.fill(typed);
      await page.getByRole('button', { name: 'Gem CSS' }).click();
      await assert.doesNotReject(page.getByText('CSS kan kun bruge de viste selektorer').waitFor());
      assert.equal(await css.inputValue(), typed);
    }
    await screenshot(page, 'panel-settings-css-error');
    await page.getByRole('button', { name: 'Brug standardvisning' }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=css#sharing-css-title');
    assert.equal(await css.inputValue(), '');
    assert.equal(await page.getByRole('button', { name: 'Brug standardvisning' }).count(), 0);
    await done();
  });

  test('services are added, edited and deleted in order; a thirteenth is refused', { timeout: 120000 }, async () => {
    const { w, page, done } = await admin();
    await page.goto(server.url + '/admin/settings');
    const rows = page.locator('li.service');
    async function add(name, url, audience = 'all') {
      const blank = rows.last();
      await blank.getByLabel('Navn').fill(name);
      await blank.getByLabel('Adresse').fill(url);
      await blank.getByLabel('Vis for').selectOption(audience);
      await blank.getByRole('button', { name: 'Tilføj' }).click();
      await page.waitForURL(server.url + '/admin/settings?saved=service#services-title');
    }
    async function names() {
      return page.locator('li.service:has(button:text("Fjern")) input[name="name"]').evaluateAll((l) => l.map((e) => e.value));
    }
    await add('Kalender', 'https://kalender.example.dk');
    await add('Post', 'https://post.example.dk', 'admin');
    await add('Fotos', 'https://fotos.example.dk/album?id=1');
    assert.deepEqual(await names(), ['Kalender', 'Post', 'Fotos']);
    await assert.doesNotReject(page.getByText('Tjenesterne er opdateret.').waitFor());
    assert.equal(await rows.nth(1).getByLabel('Vis for').inputValue(), 'admin');

    await rows.nth(1).getByLabel('Navn').fill('Webpost');
    await rows.nth(1).getByRole('button', { name: 'Gem', exact: true }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=service#services-title');
    assert.deepEqual(await names(), ['Kalender', 'Webpost', 'Fotos']);
    await rows.nth(1).getByRole('button', { name: 'Fjern' }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=service#services-title');
    assert.deepEqual(await names(), ['Kalender', 'Fotos']);

    for (let i = 3; i <= 12; i++) await add(`Tjeneste ${i}`, `https://t${i}.example.dk`);
    assert.equal((await names()).length, 12);
    await screenshot(page, 'panel-settings-services');
    w.expectStatus(400);
    const blank = rows.last();
    await blank.getByLabel('Navn').fill('Nummer 13');
    await blank.getByLabel('Adresse').fill('https://t13.example.dk');
    await blank.getByRole('button', { name: 'Tilføj' }).click();
    await assert.doesNotReject(page.getByText('Tjenesten kunne ikke gemmes. Der kan højst være 12 links.').waitFor());
    assert.equal((await names()).length, 12);
    await done();
  });

  test('without scripts the identity form saves a name and a raw picture', { timeout: 60000 }, async () => {
    const { page, done } = await admin({ javaScriptEnabled: false });
    await page.goto(server.url + '/admin/settings');
    await page.locator('#room-name').fill('Uden scripts');
    // 600 x 300: blue sides around a red middle square.
    const picture = png(600, 300, (x) => (x < 150 || x >= 450 ? [20, 40, 200] : [220, 20, 30]));
    await page.getByLabel('Logo', { exact: true }).setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: picture });
    assert.equal(await page.locator('.crop-tool').isHidden(), true);
    await page.getByRole('button', { name: 'Gem identitet' }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=1');
    assert.equal(await page.locator('.topbar .brand strong').textContent(), 'Uden scripts');
    const logo = await served(page, '/admin/logo.svg');
    assert.equal(logo.type, 'image/png');
    assert.equal(logo.width, 256);
    for (const [x, y] of [[0, 0], [255, 255], [128, 128]]) near(logo.at(x, y).slice(0, 3), [220, 20, 30], `logo at ${x},${y}`, 2);
    await done();
  });

  // The two picture forms the crop tool serves.
  const forms = [
    {
      name: 'the identity form',
      async open(page) {
        await page.goto(server.url + '/admin/settings');
        return {
          file: page.getByLabel('Logo', { exact: true }),
          save: page.getByRole('button', { name: 'Gem identitet' }),
          action: server.url + '/admin/settings',
          saved: server.url + '/admin/settings?saved=1',
          picture: '/admin/logo.svg',
          slack: 1, // a PNG, as drawn
        };
      },
    },
    {
      name: 'the computer picture form',
      async open(page) {
        const pc = new Computer(server, 'Dora', `PC-${Math.random().toString(16).slice(2, 8)}`);
        await pc.join();
        const edit = `${server.url}/admin/computers/${pc.id}/avatar/edit`;
        await page.goto(edit);
        return {
          file: page.getByLabel('Vælg JPEG eller PNG'),
          save: page.getByRole('button', { name: 'Gem billede' }),
          action: edit,
          saved: edit + '?saved=1',
          picture: `/admin/machines/${pc.id}/avatar`,
          slack: 8, // a JPEG
        };
      },
    },
  ];

  // Submits the form; gives the answer's status, and the size and text of
  // the body the browser sent (no text when it held a file).
  async function submit(page, form) {
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url() === form.action);
    await form.save.click();
    const request = await sent;
    const status = (await request.response()).status();
    const size = (await request.sizes()).requestBodySize;
    return { status, size, body: request.postDataBuffer()?.toString('latin1') ?? '' };
  }

  // The square the canvas shows against the saved picture (its size only
  // when pixels is false).
  async function sameSquare(page, form, what, pixels = true) {
    const points = [[0, 0], [255, 0], [0, 255], [255, 255], [128, 128], [40, 200]];
    const shown = await canvasAt(page, points);
    return async () => {
      const saved = await served(page, form.picture);
      assert.equal(saved.width, 256);
      assert.equal(saved.height, 256);
      if (!pixels) return;
      points.forEach(([x, y], i) => near(saved.at(x, y).slice(0, 3), shown[i].slice(0, 3), `${what} at ${x},${y}`, form.slack));
    };
  }

  for (const kind of forms) {
    test(`crop tool on ${kind.name}: drag, arrows, zoom, edges and a second file`, { timeout: 120000 }, async () => {
      const { page, done } = await admin();
      const form = await kind.open(page);
      const canvas = page.locator('canvas.crop-canvas');
      const zoom = page.getByLabel('Zoom');
      const cropped = page.locator('input[name="cropped"]');
      assert.equal(await page.locator('.crop-tool').isHidden(), true);
      await form.file.setInputFiles(COORDINATES);
      await canvas.waitFor();
      await canvas.scrollIntoViewIfNeeded();
      assert.equal(await canvas.evaluate((c) => getComputedStyle(c).touchAction), 'none');
      // Fitted by its height and centred.
      let [left, middle] = await canvasAt(page, [[0, 128], [128, 128]]);
      near(left.slice(0, 2), expected(0, 128), 'centred, left edge');
      near(middle.slice(0, 2), expected(128, 128), 'centred, middle');

      // Arrows: 5, and 20 with Shift; the page does not scroll.
      await canvas.focus();
      const scrolled = await page.evaluate(() => window.scrollY);
      let before = await row(page);
      for (const [key, by] of [['ArrowRight', 5], ['Shift+ArrowRight', 20], ['ArrowLeft', -5], ['Shift+ArrowLeft', -20]]) {
        await page.keyboard.press(key);
        const now = await row(page);
        assert.equal(moved(before, now), by, key);
        before = now;
      }
      assert.equal(await page.evaluate(() => window.scrollY), scrolled, 'the arrows did not scroll the page');

      // A drag, in canvas pixels (the canvas is shown 256 pixels wide).
      assert.equal((await canvas.boundingBox()).width, 258);
      await drag(page, -40, 0);
      let now = await row(page);
      assert.equal(moved(before, now), -40, 'dragged');
      before = now;

      // A drag that leaves the canvas goes on outside it and ends there.
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + 30, box.y + 128);
      await page.mouse.down();
      await page.mouse.move(box.x - 20, box.y + 128, { steps: 5 });
      await page.mouse.move(box.x - 30, box.y + 300, { steps: 5 });
      await page.mouse.up();
      now = await row(page);
      assert.equal(moved(before, now), -60, 'dragged out of the canvas');
      await page.mouse.move(box.x + 128, box.y + 128, { steps: 5 });
      assert.equal(moved(now, await row(page)), 0, 'the drag ended outside');

      // The zoom keeps the picture point under the centre in place.
      [middle] = await canvasAt(page, [[128, 128]]);
      await zoom.fill('2');
      const [centre, corner] = await canvasAt(page, [[128, 128], [0, 0]]);
      near(centre.slice(0, 2), middle.slice(0, 2), 'zoom keeps the centre');
      // At 1/4 the corner lies 128 canvas pixels, 512 picture pixels, up
      // and left of the centre: 32 steps of red and 64 of green.
      near(corner.slice(0, 2), [centre[0] - 32, centre[1] - 64], 'zoomed corner', 2);
      await screenshot(page, `panel-crop-${kind.name.split(' ')[1]}`);

      // Dragged as far as it goes each way, the picture still covers the
      // canvas, with its own edge at the canvas edge.
      const corners = [[0, 0], [255, 0], [0, 255], [255, 255]];
      for (const [dx, dy, at, channel, edge] of [
        [200, 0, [0, 128], 0, 0],
        [-200, 0, [255, 128], 0, 255],
        [0, 200, [128, 0], 1, 0],
        [0, -200, [128, 255], 1, 255],
      ]) {
        await drag(page, dx, dy, 5);
        for (const px of await canvasAt(page, corners)) assert.equal(px[3], 255, `no empty edge after ${dx},${dy}`);
        const [[r, g]] = await canvasAt(page, [at]);
        assert.ok(Math.abs([r, g][channel] - edge) <= 2, `edge after ${dx},${dy}: ${[r, g]}`);
      }

      // A second file starts over: zoom 1, centred, and the square a
      // submit left behind is gone.
      await cropped.evaluate((e) => {
        e.value = 'data:image/png;base64,AAAA';
      });
      await form.file.setInputFiles({ ...COORDINATES, name: 'again.png' });
      await page.waitForFunction(() => document.querySelector('.crop-zoom').value === '1');
      await page.locator('.crop-tool').waitFor();
      [left] = await canvasAt(page, [[0, 128]]);
      near(left.slice(0, 2), expected(0, 128), 'centred again');
      assert.equal(await cropped.inputValue(), '');

      // What is saved is the square shown.
      await canvas.focus();
      await page.keyboard.press('Shift+ArrowLeft');
      await zoom.fill('1.5');
      const check = await sameSquare(page, form, 'saved');
      const sent = await submit(page, form);
      assert.equal(sent.status, 303);
      assert.match(sent.body, /name="cropped"\r\n\r\ndata:image\/png;base64,/);
      assert.doesNotMatch(sent.body, /filename=/, 'the file itself stays behind');
      await page.waitForURL(form.saved);
      await check();
      await done();
    });

    test(`crop tool on ${kind.name}: a submit without moving sends the centred square`, { timeout: 60000 }, async () => {
      const { page, done } = await admin();
      const form = await kind.open(page);
      await form.file.setInputFiles(COORDINATES);
      await page.locator('canvas.crop-canvas').waitFor();
      const sent = await submit(page, form);
      assert.equal(sent.status, 303);
      assert.match(sent.body, /name="cropped"\r\n\r\ndata:image\/png;base64,/);
      assert.doesNotMatch(sent.body, /filename=/);
      await page.waitForURL(form.saved);
      const saved = await served(page, form.picture);
      // The middle 2048 x 2048 of the 4096 x 2048 picture.
      near(saved.at(0, 0).slice(0, 2), [64, 0], 'top left', 1.5 + form.slack);
      near(saved.at(255, 255).slice(0, 2), [191.5, 255], 'bottom right', 1.5 + form.slack);
      near(saved.at(128, 128).slice(0, 2), [128, 128], 'middle', 1.5 + form.slack);
      await done();
    });

    test(`crop tool on ${kind.name}: a 10 MB photo is saved`, { timeout: 120000 }, async () => {
      const { page, done } = await admin();
      const form = await kind.open(page);
      // Noise does not compress: 1900 x 1800 pixels make over 10 MB.
      let seed = 7;
      const noise = png(1900, 1800, () => {
        seed ^= seed << 13;
        seed ^= seed >>> 17;
        seed ^= seed << 5;
        seed >>>= 0;
        return [seed >>> 24, (seed >>> 16) & 255, (seed >>> 8) & 255];
      }, 1);
      assert.ok(noise.length > 10e6, `${noise.length} bytes`);
      await form.file.setInputFiles({ name: 'photo.png', mimeType: 'image/png', buffer: noise });
      await page.locator('canvas.crop-canvas').waitFor();
      await page.locator('.crop-tool').waitFor();
      // A JPEG keeps nothing of pixel noise; a PNG keeps every pixel.
      const check = await sameSquare(page, form, 'photo', form.slack <= 1);
      const sent = await submit(page, form);
      assert.ok(sent.size < 2e6, `sent ${sent.size} bytes`);
      assert.equal(sent.status, 303);
      await page.waitForURL(form.saved);
      await check();
      // Back from the saved page, the file field works again.
      await page.goBack();
      assert.equal(await form.file.isEnabled(), true);
      await done();
    });
  }

  test('the logo reset brings back the built-in logo', { timeout: 60000 }, async () => {
    const { page, done } = await admin();
    await page.goto(server.url + '/admin/settings');
    assert.equal((await served(page, '/admin/logo.svg')).type, 'image/png', 'a logo from the tests before');
    await screenshot(page, 'panel-settings');
    await page.getByRole('button', { name: 'Brug Kelbrins standardlogo' }).click();
    await page.waitForURL(server.url + '/admin/settings?saved=1');
    assert.equal((await served(page, '/admin/logo.svg')).type, 'image/svg+xml');
    assert.equal(await page.getByRole('button', { name: 'Brug Kelbrins standardlogo' }).count(), 0);
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'panel-settings-narrow');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0, 'no sideways scrolling at phone width');
    await done();
  });
});
