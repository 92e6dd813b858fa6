// Starts the emulator and the site as real processes on free loopback ports, and Debian's
// Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const buildDir = process.env.PLINQO_BUILD_DIR ?? path.resolve(here, '../../build');
export const artifactsDir = path.join(buildDir, 'browser-artifacts');

const kStartTimeoutMs = 20_000;

// Loopback must never go through a proxy of the environment.
function childEnvironment(extra) {
  const env = { ...process.env, ...extra, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  for (const name of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) {
    delete env[name];
  }
  return env;
}

// Runs a program and resolves once its standard output matches `ready`.
function startProgram(program, args, env, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env: childEnvironment(env), stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    let settled = false;
    const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
    const fail = (why) => {
      if (settled) return;
      settled = true;
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(program)} ${why}\n--- its output ---\n${output}`));
    };
    const timer = setTimeout(() => fail('did not start in time'), kStartTimeoutMs);
    const collect = (chunk) => {
      output += chunk.toString();
      const match = ready.exec(output);
      if (match && !settled) {
        settled = true;
        clearTimeout(timer);
        resolve({
          match,
          output: () => output,
          async stop() {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            return exited;
          },
        });
      }
    };
    child.stdout.on('data', collect);
    child.stderr.on('data', collect);
    child.once('error', (error) => fail(`could not be run: ${error.message}`));
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      fail(`exited before it was ready (code ${code}, signal ${signal})`);
    });
  });
}

export const account = { uid: 'demo-user', pass: 'p&ss word' };

// The emulator on a free port, with the given labels.
export async function startEmulator(labels) {
  const dir = await mkdtemp(path.join(tmpdir(), 'plinqo-browser-'));
  const seedFile = path.join(dir, 'labels.json');
  await writeFile(seedFile, JSON.stringify(labels));
  const program = await startProgram(
    path.join(buildDir, 'plinqo-emulator'),
    ['--host', '127.0.0.1', '--port', '0', '--uid', account.uid, '--pass', account.pass, '--seed-file', seedFile],
    {},
    /listening on (http:\/\/\S+)/,
  );
  return { base: program.match[1], stop: program.stop, output: program.output };
}

// The site on a free port in the public deployment, pointed at the emulator.
export async function startSite(serviceBase) {
  const program = await startProgram(
    path.join(buildDir, 'plinqo-demo'),
    ['-p', '0'],
    { PLINQO_PUBLIC_HOST: serviceBase, PLINQO_DEMO_UID: account.uid, PLINQO_DEMO_PASS: account.pass },
    /http server started on \S*:(\d+)/,
  );
  return { base: `http://127.0.0.1:${program.match[1]}`, stop: program.stop, output: program.output };
}

export async function launchBrowser() {
  await mkdir(artifactsDir, { recursive: true });
  return chromium.launch({
    executablePath: process.env.PLINQO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--no-proxy-server',
    ],
  });
}
