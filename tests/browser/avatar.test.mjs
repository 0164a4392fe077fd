// A computer's picture chosen in the administration panel: the crop tool in
// a real browser, the save, and the picture arriving in the computer's
// folder through a real client behind TLS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Computer, KELBRIN, launchBrowser, login, screenshot, startServer, startTLSProxy, watchedContext } from './harness.mjs';

async function waitFor(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check().catch(() => undefined);
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A real client, `kelbrin run -no-browser`, of the room behind proxy.
function startClient(server, proxy, person, computer) {
  const dir = join(server.dir, `client-${computer}`);
  const folder = join(dir, 'folder');
  mkdirSync(folder, { recursive: true });
  const config = join(dir, 'client.toml');
  writeFileSync(
    config,
    [
      `server = "${proxy.url}"`,
      `folder = "${folder}"`,
      `person = "${person}"`,
      `computer = "${computer}"`,
      `state = "${join(dir, 'state')}"`,
      `ca_file = "${proxy.ca}"`,
      '',
    ].join('\n'),
  );
  const proc = spawn(KELBRIN, ['run', '-config', config, '-no-browser'], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: join(dir, 'config') },
  });
  let exited = false;
  proc.on('exit', () => (exited = true));
  return {
    folder,
    async stop() {
      if (exited) return;
      proc.kill('SIGTERM');
      await waitFor(async () => exited, 'the client to stop', 10000);
    },
  };
}

// The pixels the page reads back: [r, g, b] at canvas point (x, y).
async function canvasAt(page, x, y) {
  // Read from a copy, so the page's own canvas is left as the page uses it.
  return page.locator('canvas.crop-canvas').evaluate(
    (canvas, [px, py]) => {
      const g = new OffscreenCanvas(256, 256).getContext('2d', { willReadFrequently: true });
      g.drawImage(canvas, 0, 0);
      return Array.from(g.getImageData(px, py, 1, 1).data.slice(0, 3));
    },
    [x, y],
  );
}

// A PNG made in the page: width x height, red half the column and green
// the row when fill is absent, else of the one colour fill.
async function makePNG(page, width, height, fill = '') {
  const png = await page.evaluate(
    async ([wd, ht, colour]) => {
      const c = new OffscreenCanvas(wd, ht);
      const g = c.getContext('2d');
      if (colour) {
        g.fillStyle = colour;
        g.fillRect(0, 0, wd, ht);
      } else {
        const img = g.createImageData(wd, ht);
        for (let y = 0; y < ht; y++) {
          for (let x = 0; x < wd; x++) img.data.set([x >> 1, y, 128, 255], (y * wd + x) * 4);
        }
        g.putImageData(img, 0, 0);
      }
      const bytes = new Uint8Array(await (await c.convertToBlob({ type: 'image/png' })).arrayBuffer());
      let text = '';
      for (const b of bytes) text += String.fromCharCode(b);
      return btoa(text);
    },
    [width, height, fill],
  );
  return { name: 'picture.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') };
}

function near(got, want, what, slack = 6) {
  for (let i = 0; i < 3; i++) {
    assert.ok(Math.abs(got[i] - want[i]) <= slack, `${what}: got ${got}, want about ${want}`);
  }
}

describe('computer pictures in the panel', () => {
  let server, proxy, client, browser;
  before(async () => {
    server = await startServer();
    proxy = await startTLSProxy(server);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await client?.stop();
    await proxy?.stop();
    await server?.stop();
  });

  test('crop, save, and the picture reaches the computer', async () => {
    client = startClient(server, proxy, 'Anna', 'Laptop-A');
    const w = await watchedContext(browser);
    const page = await w.newPage();
    await login(page, server);

    // Approve the computer once it has asked to join.
    const block = page.locator('li.machine', { hasText: 'Anna - Laptop-A' });
    await waitFor(async () => {
      await page.goto(server.url + '/admin/computers');
      return (await block.count()) === 1;
    }, 'the computer to ask to join');
    await block.getByRole('button', { name: 'Godkend computer' }).click();
    await page.waitForURL(server.url + '/admin');
    await page.goto(server.url + '/admin/computers');
    const edit = block.getByRole('link', { name: 'Skift billede' });
    const href = await edit.getAttribute('href');
    const id = href.match(/^\/admin\/computers\/([^/]+)\/avatar\/edit$/)[1];
    await edit.click();
    await page.waitForURL(server.url + href);
    await assert.doesNotReject(page.getByRole('heading', { name: 'Skift billede' }).waitFor());
    assert.equal(await page.title(), 'Skift billede - Kelbrin');
    assert.equal(await page.locator('.crop-tool').isHidden(), true);

    // A 512 x 256 picture whose red is half the column and green the row.
    await page.getByLabel('Vælg JPEG eller PNG').setInputFiles(await makePNG(page, 512, 256));
    const canvas = page.locator('canvas.crop-canvas');
    await canvas.waitFor();
    // Fitted by its height and centred: the canvas shows columns 128 to 383.
    near(await canvasAt(page, 0, 128), [64, 128, 128], 'centred');
    assert.equal(await canvas.getAttribute('aria-label'), 'Udsnit af billedet');

    // Arrows: 5, then 20 with Shift; down cannot leave an empty edge.
    await canvas.focus();
    const scrolled = await page.evaluate(() => window.scrollY);
    await page.keyboard.press('ArrowRight');
    near(await canvasAt(page, 0, 128), [61, 128, 128], 'arrow right');
    await page.keyboard.press('Shift+ArrowRight');
    near(await canvasAt(page, 0, 128), [51, 128, 128], 'shift arrow right');
    await page.keyboard.press('ArrowDown');
    near(await canvasAt(page, 0, 0), [51, 0, 128], 'clamped at the top');
    assert.equal(await page.evaluate(() => window.scrollY), scrolled, 'the page did not scroll');

    // Drag 50 pixels to the left: columns 153 on.
    const box = await canvas.boundingBox();
    await page.mouse.move(box.x + 128, box.y + 128);
    await page.mouse.down();
    await page.mouse.move(box.x + 100, box.y + 128, { steps: 4 });
    await page.mouse.move(box.x + 78, box.y + 128, { steps: 4 });
    await page.mouse.up();
    near(await canvasAt(page, 0, 128), [76, 128, 128], 'dragged');

    // Zoom 2 about the centre: image point (281, 128) stays at (128, 128).
    await page.getByLabel('Zoom').fill('2');
    near(await canvasAt(page, 128, 128), [140, 128, 128], 'zoom keeps the centre');
    near(await canvasAt(page, 0, 0), [108, 64, 128], 'zoomed corner');
    await screenshot(page, 'panel-avatar-crop');

    await page.getByRole('button', { name: 'Gem billede' }).click();
    await page.waitForURL(server.url + href + '?saved=1');
    await assert.doesNotReject(page.getByText('Billedet er gemt.').waitFor());
    await assert.doesNotReject(page.locator('img.picture').waitFor());
    await screenshot(page, 'panel-avatar-saved');

    // The stored picture is the 256 x 256 square the canvas showed, read
    // back from the panel.
    const served = Buffer.from(await (await page.request.get(`${server.url}/admin/machines/${id}/avatar`)).body());
    const picture = await page.evaluate(async (base64) => {
      const blob = new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type: 'image/jpeg' });
      const bitmap = await createImageBitmap(blob);
      const c = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = c.getContext('2d', { willReadFrequently: true });
      g.drawImage(bitmap, 0, 0);
      const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
      return { width: bitmap.width, height: bitmap.height, corner: at(0, 0), far: at(255, 255) };
    }, served.toString('base64'));
    assert.deepEqual([...served.subarray(0, 3)], [0xff, 0xd8, 0xff], 'a JPEG');
    assert.equal(picture.width, 256);
    assert.equal(picture.height, 256);
    near(picture.corner, [108, 64, 128], 'saved corner', 8);
    near(picture.far, [172, 191, 128], 'saved far corner', 8);

    // The room's change is the administrator's, and the computer gets it.
    const reader = new Computer(server, 'Bo', 'Laptop-B');
    await reader.join();
    await page.goto(server.url + '/admin/computers');
    await page
      .locator('li.machine', { hasText: 'Bo - Laptop-B' })
      .getByRole('button', { name: 'Godkend computer' })
      .click();
    await page.waitForURL(server.url + '/admin');
    const changes = await (await fetch(server.url + '/api/v1/changes?since=0', { headers: reader.headers() })).json();
    const saved = changes.files.filter((f) => f.path.startsWith('_kelbrin/avatars/') && f.path.endsWith('.jpg'));
    assert.equal(saved.length, 1, JSON.stringify(changes));
    assert.equal(saved[0].by, 'Administrator');
    const arrived = await waitFor(async () => {
      const dir = join(client.folder, '_kelbrin', 'avatars');
      return readdirSync(dir).find((name) => readFileSync(join(dir, name)).equals(served));
    }, 'the picture in the computer folder');
    assert.equal(`_kelbrin/avatars/${arrived}`, saved[0].path);
    w.check();
    await w.context.close();
  });

  test('a new choice starts over; on a narrow screen a drag counts in canvas pixels', async () => {
    const cai = new Computer(server, 'Cai', 'Laptop-C');
    await cai.join();
    const w = await watchedContext(browser, { viewport: { width: 300, height: 700 } });
    const page = await w.newPage();
    await login(page, server);
    await page.goto(`${server.url}/admin/computers/${cai.id}/avatar/edit`);
    const file = page.getByLabel('Vælg JPEG eller PNG');
    await file.setInputFiles(await makePNG(page, 600, 300, '#ff0000'));
    await page.getByLabel('Zoom').fill('3');
    await file.setInputFiles(await makePNG(page, 512, 256));
    await page.locator('.crop-tool').waitFor();
    assert.equal(await page.getByLabel('Zoom').inputValue(), '1', 'the zoom starts over');
    near(await canvasAt(page, 0, 128), [64, 128, 128], 'centred again');

    const canvas = page.locator('canvas.crop-canvas');
    const shown = await canvas.evaluate((c) => c.clientWidth);
    assert.ok(shown < 256, `drawn ${shown} pixels wide`);
    const box = await canvas.boundingBox();
    await page.mouse.move(box.x + 100, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 100, { steps: 4 });
    await page.mouse.up();
    const moved = (40 * 256) / shown;
    near(await canvasAt(page, 0, 128), [Math.floor((128 + moved) / 2), 128, 128], 'dragged in canvas pixels', 2);
    await screenshot(page, 'panel-avatar-narrow');

    // Not an image the browser reads: the tool stays hidden, the file goes
    // as it is, and the server refuses it.
    await file.setInputFiles({ name: 'x.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
    await page.locator('.crop-tool').waitFor({ state: 'hidden' });
    w.expectStatus(400);
    await page.getByRole('button', { name: 'Gem billede' }).click();
    await assert.doesNotReject(page.getByText('Billedet skal være højst 4096 x 4096 pixels.').waitFor());
    w.check();
    await w.context.close();
  });
});
