// The pictures of the README (docs/images/), taken from the real pages: the built site in its
// public-service mode against the emulator with its sample labels, in headless Chromium.
//   node tests/browser/screenshots.mjs     (scripts/screenshots runs it)
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, startEmulator, startSite } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const imagesDir = path.resolve(here, '../../docs/images');

// The emulator's own samples, so that the pictures show what scripts/demo shows.
const sampleLabels = [
  { id: '1', name: '快递面单', subclass: 'user1', width: 1000, height: 1500, dpi: 203 },
  { id: '2', name: '商品价签', subclass: 'user1', width: 600, height: 400, dpi: 203 },
  { id: '3', name: '资产标签', subclass: 'user1', width: 500, height: 250, dpi: 300 },
  { id: '4', name: '仓库货位', subclass: 'user2', width: 800, height: 500, dpi: 203 },
];

const emulator = await startEmulator(sampleLabels);
const site = await startSite(emulator.base);
const browser = await launchBrowser();
try {
  await mkdir(imagesDir, { recursive: true });
  // The pages hide their overflow: each picture is one viewport, sized to what it shows.
  const context = await browser.newContext({ viewport: { width: 960, height: 880 } });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);

  await page.goto(`${site.base}/`);
  await page.waitForFunction(() => [...document.images].every((image) => image.complete && image.naturalWidth > 0));
  await page.screenshot({ path: path.join(imagesDir, 'list-page.png') });

  await page.setViewportSize({ width: 960, height: 380 });
  await page.goto(`${site.base}/edit?subclass=user1&tpid=1`);
  const frame = page.frameLocator('div.iframe > iframe');
  await frame.locator('#label-name').waitFor();
  await frame.locator('#preview').evaluate((image) => image.complete || new Promise((done) => { image.onload = done; }));
  await page.screenshot({ path: path.join(imagesDir, 'framed-editor.png') });
  console.log(`written: ${path.join(imagesDir, 'list-page.png')}, ${path.join(imagesDir, 'framed-editor.png')}`);
} finally {
  await browser.close();
  await site.stop();
  await emulator.stop();
}
