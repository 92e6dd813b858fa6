// The deployment kit end to end: scripts/deploy-try lays out nginx from deploy/nginx/ over two
// site instances and the emulator behind its own HTTPS server block, and headless Chromium
// trusting the kit's certificate authority uses it as a visitor would. The tests run in order
// on one kit: the later ones kill an instance and put a dying peer in its place.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  artifactsDir,
  httpGet,
  httpsGet,
  jsonLines,
  launchTrustingBrowser,
  parallelStreams,
  reloadNginx,
  setEmulatorFaults,
  startDyingPeer,
  startKit,
  startOtherSite,
  waitUntilRefused,
} from './kit.mjs';
import { clickButton, labelNames, labelRow } from '../browser/list_page.mjs';

const seededLabels = [
  { id: '1', name: '快递面单', subclass: 'user1', width: 1000, height: 1500, dpi: 203 },
  { id: '2', name: '商品价签', subclass: 'user1', width: 600, height: 400, dpi: 203 },
  { id: 'x y&z', name: '空格与&的标签', subclass: 'user1', width: 500, height: 800, dpi: 203 },
  { id: '8', name: '待删除', subclass: 'user1', width: 400, height: 300, dpi: 300 },
  { id: '9', name: '仓库货位', subclass: 'user2', width: 800, height: 500, dpi: 203 },
];
const user1Names = seededLabels.filter((l) => l.subclass === 'user1').map((l) => l.name);

// Figures and samples for whoever reads the run: build/deploy-artifacts/run.json.
const findings = {};

let kit;
let trusting;
let context;
let page;
let consoleMessages;
let peer;

async function freshPage() {
  await context?.close();
  context = await trusting.browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.setDefaultTimeout(15_000);
  consoleMessages = [];
  page.on('console', (message) => consoleMessages.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => consoleMessages.push(`page error: ${error.message}`));
}

before(async () => {
  kit = await startKit(seededLabels);
  kit.ca = await readFile(kit.CA_FILE);
  trusting = await launchTrustingBrowser(kit.CA_FILE);
  await freshPage();
});

after(async () => {
  await context?.close();
  await trusting?.close();
  await peer?.stop();
  await kit?.stop();
  await writeFile(path.join(artifactsDir, 'run.json'), JSON.stringify(findings, null, 2));
});

const row = (name) => labelRow(page, name);
const rowNames = () => labelNames(page);

async function openList(query = '') {
  const response = await page.goto(`${kit.SITE_URL}/${query}`);
  assert.equal(response.status(), 200);
  return response;
}

// The log lines whose "uri" is `uri`, waiting a little for the writer.
async function linesFor(files, uri, atLeast = 1) {
  for (let i = 0; ; i++) {
    const lines = [];
    for (const file of files) lines.push(...(await jsonLines(file)).filter((line) => line.uri === uri));
    if (lines.length >= atLeast || i === 40) return lines;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const nginxLines = (uri, atLeast) => linesFor([kit.NGINX_ACCESS_LOG], uri, atLeast);
const siteLines = (uri, atLeast) => linesFor(kit.instanceLogs, uri, atLeast);

async function siteRequestCount(prefix) {
  let count = 0;
  for (const file of kit.instanceLogs) {
    count += (await jsonLines(file)).filter((line) => line.uri?.startsWith(prefix)).length;
  }
  return count;
}

test('the list page over HTTPS shows every label with its thumbnail, over HTTP/2, without complaint', async () => {
  await openList();
  assert.deepEqual(await rowNames(), user1Names);

  await page.waitForFunction(() => [...document.images].every((image) => image.complete));
  const thumbnails = await page.locator('img.thumb').evaluateAll((images) =>
    images.map((image) => ({ src: image.src, width: image.naturalWidth })),
  );
  assert.equal(thumbnails.length, user1Names.length);
  for (const thumbnail of thumbnails) {
    assert.ok(thumbnail.width > 0, `thumbnail ${thumbnail.src} did not load`);
    assert.ok(thumbnail.src.startsWith(`${kit.SERVICE_URL}/utils/thumb?id=`), thumbnail.src);
  }
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.section')).fontWeight), '900');

  // Cross-origin entries hide their protocol; the page and its style sheet are the site's own.
  const protocols = await page.evaluate(() =>
    [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
      .filter((entry) => entry.name.startsWith(location.origin))
      .map((entry) => [new URL(entry.name).pathname, entry.nextHopProtocol]),
  );
  assert.deepEqual(protocols, [
    ['/', 'h2'],
    ['/style.css', 'h2'],
  ]);
  assert.deepEqual(consoleMessages, [], 'no mixed content, no policy violation, no error');

  // The policy is in force, so the empty console above means something.
  const violation = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (event) => resolve(event.effectiveDirective));
        const image = new Image();
        image.src = 'https://elsewhere.invalid/pixel.png';
      }),
  );
  assert.equal(violation, 'img-src');
  await page.screenshot({ path: path.join(artifactsDir, 'list-page.png'), fullPage: true });
});

test('the framed editor loads over HTTPS, saves, and the list shows the new name', async () => {
  await freshPage();
  await openList();
  await Promise.all([page.waitForURL(/\/edit\?tpid=/), clickButton(page, '先创建后修改(嵌入)')]);
  const frameElement = page.locator('div.iframe > iframe');
  assert.ok((await frameElement.getAttribute('src')).startsWith(`${kit.SERVICE_URL}/third-edit?`));
  const frame = page.frameLocator('div.iframe > iframe');
  assert.equal(await frame.locator('#label-name').textContent(), '测试标签');

  await frame.locator('input[name="name"]').fill('上线后改名');
  await frame.locator('#save').click();
  await frame.locator('#notice').waitFor();
  await page.screenshot({ path: path.join(artifactsDir, 'editor-page.png') });
  assert.deepEqual(consoleMessages, []);

  await openList();
  assert.deepEqual(await rowNames(), [...user1Names, '上线后改名']);
});

test('every answer carries the security headers; token-bearing ones are not stored; plain HTTP redirects', async () => {
  const policy =
    `default-src 'none'; style-src 'self'; img-src ${kit.SERVICE_URL}; frame-src ${kit.SERVICE_URL}; ` +
    `base-uri 'none'; form-action 'none'; frame-ancestors 'none'`;
  const always = {
    'strict-transport-security': 'max-age=63072000',
    'content-security-policy': policy,
    'x-content-type-options': 'nosniff',
    'referrer-policy': 'same-origin',
  };
  const cases = [
    { name: 'list page', target: '/', status: 200, cacheControl: undefined },
    { name: 'style sheet', target: '/style.css', status: 200, cacheControl: undefined },
    { name: 'framed editor page', target: '/edit?tpid=1', status: 200, cacheControl: 'no-store' },
    { name: 'redirect to the editor', target: '/edit?tpid=1&target=new', status: 302, cacheControl: 'no-store' },
    { name: 'unknown path', target: '/nothing', status: 404, cacheControl: undefined },
  ];
  await freshPage();
  findings.headers = {};
  for (const { name, target, status, cacheControl } of cases) {
    let response = await page.goto(`${kit.SITE_URL}${target}`);
    if (status === 302) {
      assert.ok(response.url().startsWith(`${kit.SERVICE_URL}/third-edit?`), response.url());
      response = await response.request().redirectedFrom().response();
    }
    assert.equal(response.status(), status, name);
    const headers = await response.allHeaders();
    findings.headers[name] = { ...headers };
    if (headers.location) findings.headers[name].location = headers.location.replace(/token=[^&]*/, 'token=***');
    for (const [header, value] of Object.entries(always)) assert.equal(headers[header], value, `${name}: ${header}`);
    assert.equal(headers['cache-control'], cacheControl, `${name}: cache-control`);
  }

  const browserLines = (await jsonLines(kit.NGINX_ACCESS_LOG)).filter((line) => line.user_agent.includes('Chrome'));
  assert.ok(browserLines.length > 10);
  assert.deepEqual([...new Set(browserLines.map((line) => line.protocol))], ['HTTP/2.0']);

  const plain = await httpGet(`${kit.HTTP_URL}/list?x=1`);
  assert.equal(plain.status, 301);
  // The trial's HTTPS port, not 443, where nothing of the trial listens.
  assert.equal(plain.headers.location, `${kit.SITE_URL}/list?x=1`);
});

test("a page view's site log line names the browser's address and nginx's request id", async () => {
  await freshPage();
  const uri = `/list?view=${randomUUID()}`;
  await openList(uri.slice(1));
  const [proxyLine] = await nginxLines(uri);
  const [siteLine] = await siteLines(uri);
  assert.ok(proxyLine && siteLine, 'both logs have the page view');
  assert.match(proxyLine.id, /^[0-9a-f]{32}$/);
  assert.equal(siteLine.id, proxyLine.id);
  assert.equal(siteLine.remote_ip, proxyLine.remote_ip);
  findings.logLinePair = { nginx: proxyLine, site: siteLine };

  // What a client claims about itself is replaced, not passed on.
  const forgedUri = `/list?forged=${randomUUID()}`;
  const forged = await httpsGet(kit, forgedUri, {
    'X-Forwarded-For': '203.0.113.9',
    'X-Real-IP': '203.0.113.9',
    'X-Request-Id': 'chosen-by-the-client',
  });
  assert.equal(forged.status, 200);
  const [forgedProxyLine] = await nginxLines(forgedUri);
  const [forgedSiteLine] = await siteLines(forgedUri);
  assert.equal(forgedSiteLine.remote_ip, forgedProxyLine.remote_ip);
  assert.equal(forgedSiteLine.id, forgedProxyLine.id);
});

test("another site's links and images to /del and /new change nothing; the site's own buttons work", async () => {
  const del = `${kit.SITE_URL}/del?tpid=8`;
  const create = `${kit.SITE_URL}/new?subclass=user1`;
  const other = await startOtherSite(
    `<!DOCTYPE html><html><body><img src="${del}"><img src="${create}">` +
      `<a id="del" href="${del}">free labels</a> <a id="new" href="${create}">more</a></body></html>`,
  );
  try {
    await freshPage();
    await openList();
    const namesBefore = await rowNames();
    const creationsBefore = await siteRequestCount('/new?');

    await page.goto(other.url);
    await page.waitForFunction(() => [...document.images].every((image) => image.complete));
    for (const id of ['#del', '#new']) {
      const [response] = await Promise.all([page.waitForNavigation(), page.click(id)]);
      assert.equal(response.status(), 403, id);
      await page.goBack();
    }

    const refused = [...(await nginxLines('/del?tpid=8', 2)), ...(await nginxLines('/new?subclass=user1', 1))]
      .filter((line) => line.status === 403);
    assert.ok(refused.length >= 4, JSON.stringify(refused));
    for (const line of refused) {
      assert.equal(line.fetch_site, 'cross-site');
      assert.equal(line.upstream, '', 'nothing forwarded');
    }
    assert.equal(await siteRequestCount('/del?tpid=8'), 0);
    assert.equal(await siteRequestCount('/new?'), creationsBefore);
    await openList();
    assert.deepEqual(await rowNames(), namesBefore);

    await Promise.all([page.waitForURL(/\/list$/), clickButton(row('待删除'), '删除')]);
    assert.deepEqual(await rowNames(), namesBefore.filter((name) => name !== '待删除'));
    await Promise.all([page.waitForURL(/\/edit\?tpid=/), clickButton(page, '先创建后修改(嵌入)')]);
    await openList();
    assert.deepEqual(await rowNames(), [...namesBefore.filter((name) => name !== '待删除'), '测试标签']);
  } finally {
    await other.stop();
  }
});

test('browsers without Sec-Fetch-Site are judged by Origin and Referer', async () => {
  const self = kit.SITE_URL;
  const evil = 'https://evil.example';
  // [case, request headers, refused]
  const cases = [
    ['says cross-site', { 'Sec-Fetch-Site': 'cross-site' }, true],
    ['says same-origin, whatever the Referer', { 'Sec-Fetch-Site': 'same-origin', Referer: `${evil}/` }, false],
    ['Origin of another site', { Origin: evil }, true],
    ['Origin null', { Origin: 'null' }, true],
    ['Origin of this site', { Origin: self }, false],
    ['Referer of another site', { Referer: `${evil}/page` }, true],
    ['Referer host that begins with this host', { Referer: 'https://localhost.evil.example/' }, true],
    ['this host only in the Referer path', { Referer: `${evil}/https://localhost` }, true],
    ['Referer of this site', { Referer: `${self}/list` }, false],
    ['neither Origin nor Referer', {}, false],
  ];
  for (const [name, headers, refused] of cases) {
    const answer = await httpsGet(kit, '/del?tpid=no-such-label', headers);
    if (refused) assert.equal(answer.status, 403, name);
    else assert.notEqual(answer.status, 403, name);
  }
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const tally = (statuses) => statuses.reduce((counts, status) => ({ ...counts, [status]: (counts[status] ?? 0) + 1 }), {});

test('one client address has 16 requests under way at most; the rest get 429 unforwarded, and another address is served', async () => {
  await setEmulatorFaults(kit, [{ name: 'delay', value: '1500', path: '/api/get-label-list' }]);
  try {
    const run = randomUUID().slice(0, 8);
    const flooding = parallelStreams(
      kit,
      '127.0.0.3',
      Array.from({ length: 40 }, (_, i) => `/list?flood=${run}-${i}`),
    );
    await sleep(300);
    const visitor = await parallelStreams(kit, '127.0.0.4', [`/list?visitor=${run}`]);
    const flood = tally(await flooding);
    assert.deepEqual(visitor, [200], 'the visitor at another address');
    assert.deepEqual(flood, { 200: 16, 429: 24 });

    const lines = (await jsonLines(kit.NGINX_ACCESS_LOG)).filter((line) => line.uri.startsWith(`/list?flood=${run}-`));
    assert.equal(lines.length, 40);
    for (const line of lines.filter((l) => l.status === 429)) assert.equal(line.upstream, '', 'nothing forwarded');
    assert.equal(await siteRequestCount(`/list?flood=${run}-`), 16);
    findings.perClientConcurrency = { flood, visitor: visitor[0], refusedSample: lines.find((l) => l.status === 429) };
  } finally {
    await setEmulatorFaults(kit, []);
  }
});

test('one client address above 50 requests a second is slowed, and refused past 100 waiting', async () => {
  // Sent one after another, the requests are held back to the rate, never refused.
  const sequential = [];
  const started = Date.now();
  for (let i = 0; i < 60; i++) sequential.push(...(await parallelStreams(kit, '127.0.0.5', ['/style.css'])));
  const sequentialMs = Date.now() - started;
  assert.deepEqual(tally(sequential), { 200: 60 });
  // 20 pass above the rate at once; the other 39 wait 20 ms each.
  assert.ok(sequentialMs >= 39 * 20 * 0.9, `60 requests took only ${sequentialMs} ms`);

  // 300 at once from a fresh address: one at the rate, 20 at once, 100 wait, and the rest are
  // refused; of those let through, no more than 16 are under way at once.
  const burst = tally(await parallelStreams(kit, '127.0.0.6', Array(300).fill('/style.css')));
  assert.equal(burst[200] + burst[429], 300, JSON.stringify(burst));
  assert.ok(burst[429] >= 300 - 121, JSON.stringify(burst));
  findings.perClientRate = { sequential: { requests: 60, ms: sequentialMs }, burst };
});

test('both instances serve; with one killed, 200 page views in a row all succeed', async () => {
  for (const file of kit.instanceLogs) {
    assert.ok((await jsonLines(file)).length > 0, `${file} served nothing`);
  }
  await freshPage();
  await openList();
  process.kill(kit.instancePids[0], 'SIGKILL');
  await waitUntilRefused(kit.instancePorts[0]);

  const views = 200;
  const run = randomUUID().slice(0, 8);
  const failures = [];
  const linesBefore = (await jsonLines(kit.NGINX_ACCESS_LOG)).length;
  const started = Date.now();
  for (let i = 0; i < views; i++) {
    const response = await page.goto(`${kit.SITE_URL}/?killed=${run}-${i}`, { waitUntil: 'domcontentloaded' });
    const body = await response.text();
    if (response.status() !== 200 || !body.includes('<table class="table">')) {
      failures.push(`${i}: ${response.status()}`);
    }
  }
  const elapsedMs = Date.now() - started;
  assert.deepEqual(failures, []);

  const during = (await jsonLines(kit.NGINX_ACCESS_LOG)).slice(linesBefore);
  const viewLines = during.filter((line) => line.uri.startsWith(`/?killed=${run}-`));
  assert.equal(viewLines.length, views);
  // Round robin sends one of the first requests to the killed instance, and every 10 s another.
  const retried = during.filter((line) => line.upstream.includes(','));
  const bothInstances = kit.instancePorts.map((port) => `127.0.0.1:${port}`).join(', ');
  for (const line of retried) assert.equal(line.upstream, bothInstances, 'the killed one first, then the other');
  const times = viewLines.map((line) => line.request_time).sort((a, b) => a - b);
  findings.failover = {
    views,
    succeeded: views - failures.length,
    elapsedMs,
    requestsThroughNginx: during.length,
    retriedOnTheOtherInstance: retried.map((line) => line.uri.replace(`${run}-`, '')),
    retriedSample: retried[0],
    viewRequestTimeSeconds: { median: times[Math.floor(times.length / 2)], max: times[times.length - 1] },
  };
  assert.ok(retried.length >= 1, 'the killed instance was tried and skipped');
});

// Sends the targets one at a time, each after an nginx reload (so the peer is in the rotation
// again), until one reaches the dying peer.
async function untilThePeerGetsOne(targets) {
  const answeredElsewhere = [];
  for (const target of targets) {
    await context.close();
    context = undefined;
    await reloadNginx(kit);
    await freshPage();
    const response = await page.goto(`${kit.SITE_URL}${target}`);
    if (peer.requestLines.includes(`GET ${target} HTTP/1.1`)) return { target, response, answeredElsewhere };
    answeredElsewhere.push(target);
  }
  assert.fail(`the peer got none of ${targets}; it got ${peer.requestLines}`);
}

async function emulatorCalls(prefix) {
  return (await jsonLines(kit.EMULATOR_LOG)).filter((line) => line.uri?.startsWith(prefix)).length;
}

async function assertNginxErrorShown(dropped) {
  assert.equal(dropped.response.status(), 502);
  assert.match(await page.locator('h1').textContent(), /502 Bad Gateway/);
  const [line] = (await nginxLines(dropped.target)).filter((l) => l.status === 502);
  assert.equal(line.upstream, `127.0.0.1:${kit.instancePorts[0]}`, 'tried on the dying instance only');
  return line;
}

test('an instance dying mid-request: page views go to the other; /new and /del are never sent twice', async () => {
  peer = await startDyingPeer(kit.instancePorts[0]);

  const view = await untilThePeerGetsOne(['/', '/', '/', '/']);
  assert.equal(view.response.status(), 200);
  assert.ok((await view.response.text()).includes('<table class="table">'));
  const [viewLine] = (await nginxLines('/', 1)).filter((line) => line.upstream.includes(', '));
  assert.deepEqual(viewLine.upstream_status, '502, 200');

  const creationsBefore = await emulatorCalls('/api/new-label?');
  const create = await untilThePeerGetsOne(Array(4).fill('/new?subclass=user1&target=new'));
  const createLine = await assertNginxErrorShown(create);
  await page.screenshot({ path: path.join(artifactsDir, 'dropped-new.png') });
  assert.equal(
    await emulatorCalls('/api/new-label?'),
    creationsBefore + create.answeredElsewhere.length,
    'no label made for the dropped /new',
  );

  const names = { 1: '快递面单', 2: '商品价签', 'x%20y%26z': '空格与&的标签' };
  const deletionsBefore = await emulatorCalls('/api/del-label?');
  const remove = await untilThePeerGetsOne(Object.keys(names).map((id) => `/del?tpid=${id}`));
  const removeLine = await assertNginxErrorShown(remove);
  assert.equal(
    await emulatorCalls('/api/del-label?'),
    deletionsBefore + remove.answeredElsewhere.length,
    'no deletion for the dropped /del',
  );
  await openList();
  assert.equal(await row(names[remove.target.slice('/del?tpid='.length)]).count(), 1, 'the label is still there');

  findings.dyingPeer = {
    peerRequestLines: peer.requestLines,
    pageViewLine: viewLine,
    droppedNewLine: createLine,
    newAnsweredByTheOtherInstanceFirst: create.answeredElsewhere.length,
    droppedDelLine: removeLine,
    delAnsweredByTheOtherInstanceFirst: remove.answeredElsewhere.length,
  };
});

test('no secret reaches any nginx log, even when the emulator behind it is gone', async () => {
  const { PLINQO_DEMO_PASS: password } = Object.fromEntries(
    (await readFile(path.join(path.dirname(kit.NGINX_ERROR_LOG), '..', 'plinqo-demo.env'), 'utf8'))
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split('=', 2)),
  );
  process.kill(Number(kit.EMULATOR_PID), 'SIGKILL');
  await waitUntilRefused(Number(new URL(kit.EMULATOR_URL).port));

  const marker = `Log-Secret-${randomUUID()}`;
  for (const target of [`/api/get-access-token?userid=try-user&passwd=${marker}`, `/api/get-label-list?token=${marker}`]) {
    const answer = await httpsGet(kit, `${kit.SERVICE_URL}${target}`);
    assert.equal(answer.status, 502, target);
  }
  // The site's own calls fail the same way: its token and, on a fresh exchange, its password.
  await freshPage();
  await page.goto(`${kit.SITE_URL}/`);
  await page.goto(`${kit.SITE_URL}/edit?tpid=1&target=new`);

  const logsDir = path.dirname(kit.NGINX_ERROR_LOG);
  const logs = (await readdir(logsDir)).filter((name) => name.endsWith('.log'));
  assert.ok(logs.includes('error.log') && logs.includes('access.log'), logs.join(' '));
  for (const name of logs) {
    const text = await readFile(path.join(logsDir, name), 'utf8');
    for (const secret of [marker, password, 'passwd=', 'token=']) {
      assert.ok(!text.includes(secret), `${name} holds ${secret === password ? 'the password' : secret}`);
    }
  }
});
