// The site in headless Chromium against the label-service emulator: each test gets a fresh
// emulator and site on free ports.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { artifactsDir, launchBrowser, startEmulator, startSite } from './harness.mjs';
import { clickButton, labelNames, labelRow } from './list_page.mjs';

const markupName = `<img src=x onerror="window.__injected=1"> 'single' "double" & &amp;`;

const seededLabels = [
  { id: '1', name: '快递面单', subclass: 'user1', width: 1000, height: 1500, dpi: 203 },
  { id: '2', name: '商品价签', subclass: 'user1', width: 600, height: 400, dpi: 203 },
  // Ids that a cut at the blank or at the ampersand would turn into one of these.
  { id: 'x', name: '标签x', subclass: 'user1', width: 500, height: 300, dpi: 300 },
  { id: 'x y', name: '标签x y', subclass: 'user1', width: 500, height: 300, dpi: 300 },
  { id: 'x y&z', name: '空格与&的标签', subclass: 'user1', width: 500, height: 800, dpi: 203 },
  { id: '7', name: markupName, subclass: 'user1', width: 800, height: 500, dpi: 203 },
  { id: '9', name: '仓库货位', subclass: 'user2', width: 800, height: 500, dpi: 203 },
];
const user1Names = seededLabels.filter((l) => l.subclass === 'user1').map((l) => l.name);

let browser;
let emulator;
let site;
let context;
let page;
let dialogs;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  emulator = await startEmulator(seededLabels);
  site = await startSite(emulator.base);
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.setDefaultTimeout(15_000);
  dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
});

afterEach(async () => {
  await context?.close();
  await site?.stop();
  await emulator?.stop();
});

async function openList() {
  const response = await page.goto(`${site.base}/`);
  assert.equal(response.status(), 200);
}

const row = (name) => labelRow(page, name);
const rowNames = () => labelNames(page);

function editorFrame() {
  return page.frameLocator('div.iframe > iframe');
}

async function frameUrl() {
  const handle = await page.locator('div.iframe > iframe').elementHandle();
  const frame = await handle.contentFrame();
  return frame.url();
}

async function saveInFrame(fields) {
  const frame = editorFrame();
  for (const [name, value] of Object.entries(fields)) {
    await frame.locator(`input[name="${name}"]`).fill(value);
  }
  await frame.locator('#save').click();
  await frame.locator('#notice').waitFor();
}

test('the list page shows the seeded labels with thumbnails and the style sheet', async () => {
  await openList();
  assert.deepEqual(await rowNames(), user1Names);
  assert.equal(await page.locator('text=仓库货位').count(), 0, 'only subclass user1 is listed');

  await page.waitForFunction(() => [...document.images].every((image) => image.complete));
  const thumbnails = await page.locator('img.thumb').evaluateAll((images) =>
    images.map((image) => ({ src: image.getAttribute('src'), width: image.naturalWidth })),
  );
  assert.equal(thumbnails.length, user1Names.length);
  for (const thumbnail of thumbnails) {
    assert.ok(thumbnail.width > 0, `thumbnail ${thumbnail.src} did not load`);
    assert.ok(thumbnail.src.startsWith(`${emulator.base}/utils/thumb?id=`), thumbnail.src);
  }

  const styles = await page.evaluate(() => ({
    section: getComputedStyle(document.querySelector('.section')).fontWeight,
    tableBorder: getComputedStyle(document.querySelector('table.table')).borderTopColor,
    bodyOverflow: getComputedStyle(document.body).overflow,
  }));
  assert.deepEqual(styles, { section: '900', tableBorder: 'rgb(136, 136, 136)', bodyOverflow: 'hidden' });

  await page.screenshot({ path: path.join(artifactsDir, 'list-page.png'), fullPage: true });
});

test('"先创建后修改(嵌入)" frames the editor of the new label; a rename there shows in the list', async () => {
  await openList();
  await Promise.all([page.waitForURL(/\/edit\?tpid=/), clickButton(page, '先创建后修改(嵌入)')]);
  assert.ok((await frameUrl()).startsWith(`${emulator.base}/third-edit?`));
  assert.equal(await editorFrame().locator('#label-name').textContent(), '测试标签');
  assert.equal(await editorFrame().locator('#label-subclass').textContent(), 'user1');

  await saveInFrame({ name: '改名后的标签', width: '400', height: '300' });
  assert.equal(await editorFrame().locator('#label-size').textContent(), '400 × 300');
  await page.screenshot({ path: path.join(artifactsDir, 'editor-page.png') });

  await openList();
  assert.deepEqual(await rowNames(), [...user1Names, '改名后的标签']);
});

test('"编辑(跳转)" lands on the emulator\'s editor page itself', async () => {
  await openList();
  await Promise.all([page.waitForURL(`${emulator.base}/third-edit?**`), clickButton(row('商品价签'), '编辑(跳转)')]);
  assert.ok(page.url().startsWith(`${emulator.base}/third-edit?subclass=user1&tpid=2&token=`), page.url());
  assert.equal(await page.locator('#label-name').textContent(), '商品价签');
  assert.equal(await page.locator('#label-size').textContent(), '600 × 400');
  await page.screenshot({ path: path.join(artifactsDir, 'emulator-editor.png') });
});

test('"新增标签(嵌入)" frames an editor for a new label, which saving creates', async () => {
  await openList();
  await Promise.all([page.waitForURL(/\/edit\?subclass=user1$/), clickButton(page, '新增标签(嵌入)')]);
  assert.ok((await frameUrl()).startsWith(`${emulator.base}/third-edit?subclass=user1&tpid=&token=`));
  assert.equal(await editorFrame().locator('#label-id').textContent(), '（保存后分配）');

  await saveInFrame({ name: '嵌入新建' });
  assert.equal(await editorFrame().locator('#label-subclass').textContent(), 'user1');
  await openList();
  assert.deepEqual(await rowNames(), [...user1Names, '嵌入新建']);
});

test('"删除" removes that label from the list', async () => {
  await openList();
  await Promise.all([page.waitForURL(/\/list$/), clickButton(row('商品价签'), '删除')]);
  assert.deepEqual(await rowNames(), user1Names.filter((name) => name !== '商品价签'));
});

test('a label named with markup shows as literal text and runs nothing', async () => {
  await openList();
  const cell = row(markupName).locator('td').first();
  assert.equal(await cell.textContent(), markupName);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await cell.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifactsDir, 'list-page-markup-name.png') });

  await Promise.all([page.waitForURL(/\/edit\?/), clickButton(row(markupName), '编辑(嵌入)')]);
  assert.equal(await editorFrame().locator('#label-name').textContent(), markupName);
  assert.equal(await editorFrame().locator('input[name="name"]').inputValue(), markupName);
  assert.equal(await editorFrame().locator('img[src="x"]').count(), 0);
  const frame = await (await page.locator('div.iframe > iframe').elementHandle()).contentFrame();
  assert.equal(await frame.evaluate(() => window.__injected), undefined);
  assert.deepEqual(dialogs, []);
});

test('an id with a blank and an ampersand edits and deletes the right label', async () => {
  await openList();
  const src = await row('空格与&的标签').locator('img.thumb').getAttribute('src');
  assert.ok(src.endsWith('/utils/thumb?id=x%20y%26z'), src);

  await Promise.all([page.waitForURL(/\/edit\?/), clickButton(row('空格与&的标签'), '编辑(嵌入)')]);
  assert.equal(await editorFrame().locator('#label-id').textContent(), 'x y&z');
  await saveInFrame({ name: '改名 & 空格' });

  await openList();
  const renamed = user1Names.map((name) => (name === '空格与&的标签' ? '改名 & 空格' : name));
  assert.deepEqual(await rowNames(), renamed);

  await Promise.all([page.waitForURL(/\/list$/), clickButton(row('改名 & 空格'), '删除')]);
  assert.deepEqual(await rowNames(), renamed.filter((name) => name !== '改名 & 空格'));
});

test('with the emulator stopped, "/" shows the error page with status 200', async () => {
  await emulator.stop();
  const response = await page.goto(`${site.base}/`);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'A Test Client for Plinqo');
  assert.equal(await page.locator('table').count(), 0);
  const text = (await page.locator('body').textContent()).trim();
  assert.notEqual(text, '');
  await page.screenshot({ path: path.join(artifactsDir, 'error-page.png') });
});
