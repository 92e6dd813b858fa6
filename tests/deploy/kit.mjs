// The deployment kit laid out by scripts/deploy-try, and what the tests need around it: Chromium
// trusting the kit's certificate authority, the logs read back as JSON lines, nginx reloads,
// and small loopback peers (another site, an instance that dies mid-request).
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import http from 'node:http';
import http2 from 'node:http2';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
// The browser tests' playwright-core, which scripts/setup installs.
const { chromium } = createRequire(path.join(repo, 'tests/browser/package.json'))('playwright-core');

export const buildDir = process.env.PLINQO_BUILD_DIR ?? path.join(repo, 'build');
export const artifactsDir = path.join(buildDir, 'deploy-artifacts');

const kStartTimeoutMs = 60_000;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// kit.env: NAME=value or NAME="value" per line.
function parseKitFile(text) {
  const kit = {};
  for (const line of text.split('\n')) {
    const match = /^([A-Z_]+)=(?:"(.*)"|(.*))$/.exec(line);
    if (match) kit[match[1]] = match[2] ?? match[3];
  }
  return kit;
}

// Runs scripts/deploy-try in a fresh directory and resolves once the kit is up.
export async function startKit(seedLabels) {
  const dir = await mkdtemp(path.join(tmpdir(), 'plinqo-deploy-test-'));
  const seedFile = path.join(dir, 'seed.json');
  await writeFile(seedFile, JSON.stringify(seedLabels));
  const child = spawn(
    path.join(repo, 'scripts/deploy-try'),
    ['--dir', path.join(dir, 'kit'), '--seed-file', seedFile],
    { env: { ...process.env, PLINQO_BUILD_DIR: buildDir }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + kStartTimeoutMs;
  while (!/==> open https:/.test(output)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGTERM');
      throw new Error(`scripts/deploy-try did not come up:\n${output}`);
    }
    await sleep(100);
  }
  const kit = parseKitFile(await readFile(path.join(dir, 'kit', 'kit.env'), 'utf8'));
  return {
    ...kit,
    dir,
    instancePorts: kit.INSTANCE_PORTS.split(' ').map(Number),
    instancePids: kit.INSTANCE_PIDS.split(' ').map(Number),
    instanceLogs: kit.INSTANCE_LOGS.split(' '),
    output: () => output,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// A browser profile whose NSS database trusts the kit's CA and nothing else that was added:
// Chromium checks the chain, the names and the dates as it would for a real deployment.
export async function launchTrustingBrowser(caFile) {
  const home = await mkdtemp(path.join(tmpdir(), 'plinqo-deploy-home-'));
  const nssDb = path.join(home, '.pki', 'nssdb');
  await mkdir(nssDb, { recursive: true });
  const certutil = promisify(execFile);
  await certutil('certutil', ['-d', `sql:${nssDb}`, '-N', '--empty-password']);
  const name = 'plinqo-demo deploy-try CA';
  await certutil('certutil', ['-d', `sql:${nssDb}`, '-A', '-t', 'C,,', '-n', name, '-i', caFile]);
  await mkdir(artifactsDir, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.PLINQO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-proxy-server',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      await rm(home, { recursive: true, force: true });
    },
  };
}

// The JSON lines of a log file; other lines (start-up text) are skipped.
export async function jsonLines(file) {
  const lines = [];
  for (const line of (await readFile(file, 'utf8')).split('\n')) {
    if (!line.startsWith('{')) continue;
    lines.push(JSON.parse(line));
  }
  return lines;
}

// Reloads nginx's configuration as `systemctl reload nginx` does: fresh workers, so upstream
// failure counts start again. Resolves once the old worker has stopped taking connections.
export async function reloadNginx(kit) {
  const master = Number(kit.NGINX_PID);
  const children = async () =>
    (await readFile(`/proc/${master}/task/${master}/children`, 'utf8')).trim().split(/\s+/).filter(Boolean);
  const before = await children();
  process.kill(master, 'SIGHUP');
  const deadline = Date.now() + 10_000;
  for (;;) {
    const log = await readFile(kit.NGINX_ERROR_LOG, 'utf8');
    const fresh = (await children()).filter((pid) => !before.includes(pid));
    const oldStopped = before.every((pid) => log.includes(`${pid}#${pid}: gracefully shutting down`));
    if (fresh.length > 0 && oldStopped) return;
    if (Date.now() > deadline) throw new Error('nginx did not reload');
    await sleep(50);
  }
}

// A GET over HTTPS outside the browser, trusting the kit's CA, with the headers given.
export function httpsGet(kit, pathAndQuery, headers = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(pathAndQuery, kit.SITE_URL);
    const request = https.get(url, { ca: kit.ca, headers, agent: false }, (response) => {
      let body = '';
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    request.on('error', reject);
  });
}

// Sends every target at once as streams of one HTTP/2 connection to the kit's front, made from
// the loopback address `from` (127.0.0.0/8 are all this machine, and nginx tells them apart);
// resolves with each answer's status, in the order of the targets.
export async function parallelStreams(kit, from, targets) {
  const port = new URL(kit.SITE_URL).port;
  const session = http2.connect(`https://127.0.0.1:${port}`, {
    ca: kit.ca,
    servername: 'localhost',
    localAddress: from,
  });
  session.on('error', () => {});
  try {
    return await Promise.all(
      targets.map(
        (target) =>
          new Promise((resolve, reject) => {
            const stream = session.request({ ':path': target, ':authority': `localhost:${port}` });
            let status;
            stream.on('response', (headers) => (status = headers[':status']));
            stream.on('end', () => resolve(status));
            stream.on('error', reject);
            stream.resume();
            stream.end();
          }),
      ),
    );
  } finally {
    session.close();
  }
}

// Replaces the emulator's active faults, talking to it directly (it takes them from loopback
// clients only, never through a proxy).
export async function setEmulatorFaults(kit, faults) {
  const response = await fetch(`${kit.EMULATOR_URL}/_emulator/faults`, {
    method: faults.length ? 'PUT' : 'DELETE',
    body: faults.length ? JSON.stringify(faults) : undefined,
  });
  if (!response.ok) throw new Error(`the emulator refused the faults: ${response.status} ${await response.text()}`);
}

export function httpGet(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { agent: false }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers }));
    });
    request.on('error', reject);
  });
}

// A page of another site, on its own loopback origin, serving `html` at "/".
export async function startOtherSite(html) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=UTF-8' });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Stands in for an instance on `port` that dies mid-request: it reads each request's head and
// then drops the connection without answering. Records the request lines it read.
export async function startDyingPeer(port) {
  const requestLines = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      requestLines.push(head.slice(0, head.indexOf('\r\n')));
      socket.destroy();
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    requestLines,
    stop() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Waits until nothing accepts connections on the loopback port any more (a killed process stays
// a zombie until the kit's script reaps it, but its sockets are gone at once).
export async function waitUntilRefused(port) {
  for (let i = 0; i < 200; i++) {
    const refused = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(false);
      });
      socket.once('error', () => resolve(true));
    });
    if (refused) return;
    await sleep(25);
  }
  throw new Error(`port ${port} still accepts connections`);
}
