// The compose topology of deploy/compose/ through its HTTPS front, seen by headless Chromium
// whose fresh profile trusts only the CA that the topology's one-shot service made: the list
// with its thumbnails from the emulator behind the same front, and the framed editor.
// compose.sh brings the topology up and passes its addresses in the environment.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { artifactsDir, launchTrustingBrowser } from '../deploy/kit.mjs';
import { clickButton, labelNames } from '../browser/list_page.mjs';

const siteUrl = process.env.PLINQO_COMPOSE_SITE_URL;
const serviceUrl = process.env.PLINQO_COMPOSE_SERVICE_URL;

let trusting;
let page;
const complaints = [];

before(async () => {
  trusting = await launchTrustingBrowser(process.env.PLINQO_COMPOSE_CA_FILE);
  const context = await trusting.browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.setDefaultTimeout(15_000);
  page.on('console', (message) => complaints.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => complaints.push(`page error: ${error.message}`));
});

after(async () => {
  await trusting?.close();
});

test('the list through the front over HTTPS and HTTP/2, with thumbnails and the headers', async () => {
  const response = await page.goto(`${siteUrl}/`);
  assert.equal(response.status(), 200);
  const headers = await response.allHeaders();
  assert.equal(headers['strict-transport-security'], 'max-age=63072000');
  assert.match(headers['content-security-policy'], new RegExp(`img-src ${serviceUrl};`));
  const names = await labelNames(page);
  assert.ok(names.length > 0, 'the emulator\'s sample labels are listed');

  await page.waitForFunction(() => [...document.images].every((image) => image.complete));
  const thumbnails = await page.locator('img.thumb').evaluateAll((images) =>
    images.map((image) => ({ src: image.src, width: image.naturalWidth })),
  );
  assert.equal(thumbnails.length, names.length);
  for (const thumbnail of thumbnails) {
    assert.ok(thumbnail.width > 0, `thumbnail ${thumbnail.src} did not load`);
    assert.ok(thumbnail.src.startsWith(`${serviceUrl}/utils/thumb?id=`), thumbnail.src);
  }
  const protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
  assert.equal(protocol, 'h2');
  assert.deepEqual(complaints, []);
  await page.screenshot({ path: path.join(artifactsDir, 'compose-list-page.png'), fullPage: true });
});

test('the framed editor loads from the emulator behind the front, and saves', async () => {
  await page.goto(`${siteUrl}/`);
  await Promise.all([page.waitForURL(/\/edit\?tpid=/), clickButton(page, '先创建后修改(嵌入)')]);
  const frame = page.frameLocator('div.iframe > iframe');
  assert.ok((await page.locator('div.iframe > iframe').getAttribute('src')).startsWith(`${serviceUrl}/third-edit?`));
  await frame.locator('input[name="name"]').fill('容器里改名');
  await frame.locator('#save').click();
  await frame.locator('#notice').waitFor();
  await page.screenshot({ path: path.join(artifactsDir, 'compose-editor-page.png') });
  await page.goto(`${siteUrl}/`);
  assert.ok((await labelNames(page)).includes('容器里改名'));
  assert.deepEqual(complaints, []);
});
