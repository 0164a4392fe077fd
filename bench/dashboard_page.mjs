// The dashboard page in headless Chromium, timed in the page: drawing a
// folder of 10,000 entries, redrawing it for one search keystroke, and
// showing the crop of a 50-megapixel JPEG. Run by hand after building
// kelbrin:
//   node bench/dashboard_page.mjs [path-to-kelbrin]
// It uses the page tests' harness and modules (tests/browser).
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startDashboard } from '../tests/browser/harness.mjs';

if (process.argv[2]) process.env.KELBRIN_EXE = process.argv[2];

const ENTRIES = 10000;
const ROUNDS = 5;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

function ms(values) {
  return `median ${median(values).toFixed(1)} ms, worst ${Math.max(...values).toFixed(1)} ms`;
}

// Elapsed time in the page from calling start() until the list shows
// its first n rows (at most a page of 100) and two frames have been
// produced after that.
async function timed(page, start, n) {
  return page.evaluate(
    async ([start, n]) => {
      const list = document.getElementById('file-list');
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const t0 = performance.now();
      if (start.kind === 'go') go(start.address);
      else {
        const search = document.getElementById('files-search');
        search.value = start.text;
        search.dispatchEvent(new Event('input'));
      }
      const rows = () => list.querySelectorAll(':scope > li:not(.more)').length;
      while (rows() !== Math.min(n, 100)) await frame();
      await frame();
      await frame();
      return performance.now() - t0;
    },
    [start, n],
  );
}

// The dashboard is set up against a room that is not there: the file
// browser reads only this computer's folder.
const dashboard = await startDashboard({
  client: { server: 'http://127.0.0.1:1', person: 'Bench', computer: 'Bench-PC' },
});
const browser = await launchBrowser();
try {
  const big = join(dashboard.folder, 'stor');
  mkdirSync(big);
  const names = Array.from({ length: ENTRIES }, (_, i) => `fil-${String(i).padStart(5, '0')}.txt`);
  for (const name of names) writeFileSync(join(big, name), 'x');
  const matches = (text) => names.filter((n) => n.includes(text)).length;

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await dashboard.open(await context.newPage(), '/applications/files');
  await page.locator('a.entry', { hasText: 'stor' }).waitFor();

  const draws = [];
  const keys = [];
  const clears = [];
  for (let round = 0; round < ROUNDS; round++) {
    await page.evaluate(() => go('/applications/files'));
    await page.locator('a.entry', { hasText: 'stor' }).waitFor();
    draws.push(await timed(page, { kind: 'go', address: '/applications/files?path=stor' }, ENTRIES));
    keys.push(await timed(page, { kind: 'search', text: '1' }, matches('1')));
    keys.push(await timed(page, { kind: 'search', text: '12' }, matches('12')));
    clears.push(await timed(page, { kind: 'search', text: '' }, ENTRIES));
  }
  console.log(`${ENTRIES} entries listed, first rows drawn (request, answer, rows, paint): ${ms(draws)}`);
  console.log(`one search keystroke redrawn ("1", then "12"): ${ms(keys)}`);
  console.log(`search cleared: ${ms(clears)}`);

  // Every row, drawn page by page while scrolling to the end.
  const scrolls = [];
  for (let round = 0; round < ROUNDS; round++) {
    await page.evaluate(() => go('/applications/files'));
    await page.locator('a.entry', { hasText: 'stor' }).waitFor();
    await page.evaluate(() => go('/applications/files?path=stor'));
    await page.locator('a.entry', { hasText: 'fil-00000.txt' }).waitFor();
    scrolls.push(
      await page.evaluate(async (n) => {
        const list = document.getElementById('file-list');
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        const t0 = performance.now();
        while (list.querySelectorAll(':scope > li:not(.more)').length !== n) {
          document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;
          await frame();
        }
        return performance.now() - t0;
      }, ENTRIES),
    );
  }
  console.log(`scrolled to the last of ${ENTRIES} rows: ${ms(scrolls)}`);

  // A 50-megapixel JPEG of noise (about 20 MB), made by the browser.
  const jpeg = join(dashboard.dir, 'stort.jpg');
  const base64 = await page.evaluate(async () => {
    const w = 8660;
    const h = 5774;
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext('2d');
    const rows = 256;
    const image = new ImageData(w, rows);
    let seed = 1;
    for (let y = 0; y < h; y += rows) {
      for (let i = 0; i < image.data.length; i += 4) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        image.data[i] = seed >>> 24;
        image.data[i + 1] = (seed >>> 16) & 255;
        image.data[i + 2] = (seed >>> 8) & 255;
        image.data[i + 3] = 255;
      }
      g.putImageData(image, 0, y);
    }
    const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.6 })).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
    return btoa(text);
  });
  writeFileSync(jpeg, Buffer.from(base64, 'base64'));
  console.log(`picture: 8660 x 5774, ${(Buffer.byteLength(base64, 'base64') / 1e6).toFixed(1)} MB`);

  const crops = [];
  for (let round = 0; round < 3; round++) {
    await page.goto(dashboard.url + '/setup');
    await page.locator('#picture-block').waitFor();
    await page.evaluate(() => {
      window.cropStart = 0;
      document.addEventListener('change', () => (window.cropStart = performance.now()), true);
    });
    await page.getByLabel('Vælg et billede').setInputFiles(jpeg);
    await page.getByText('Kontrollér udsnittet, og gem billedet.').waitFor({ timeout: 30000 });
    crops.push(
      await page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(r));
        return performance.now() - window.cropStart;
      }),
    );
  }
  console.log(`50-megapixel JPEG chosen until its crop is shown: ${ms(crops)}`);
  rmSync(jpeg);
  await context.close();
} finally {
  await browser.close();
  await dashboard.stop();
}
