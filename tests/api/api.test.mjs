// The API descriptions in docs/ against the emulator: each document is a valid OpenAPI 3.1
// document, its reply examples fit its schemas, and every example request it documents,
// sent to a running emulator, gets a reply that the document allows.
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';
import YAML from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
const docsDir = path.resolve(here, '../../docs');
const buildDir = process.env.PLINQO_BUILD_DIR ?? path.resolve(here, '../../build');

// The account and the stand-in token that the examples use.
const kUid = 'demo';
const kPass = 'demo-pass';
const kExampleToken = '3f7c0a9e5b8d41c2a6e9f0b1d2c3e4f5';
const kMethods = ['get', 'put', 'post', 'delete', 'patch'];

function startEmulator() {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(buildDir, 'plinqo-emulator'),
      ['--host', '127.0.0.1', '--port', '0', '--uid', kUid, '--pass', kPass],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`no start-up line:\n${output}`)); }, 20_000);
    const collect = (chunk) => {
      output += chunk.toString();
      const match = /listening on (http:\/\/\S+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ base: match[1], log: () => output, stop: () => child.kill('SIGTERM') });
      }
    };
    child.stdout.on('data', collect);
    child.stderr.on('data', collect);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`exited with ${code}:\n${output}`)); });
  });
}

// The query component encoding the documents prescribe (RFC 3986 unreserved kept).
function encodeComponent(value) {
  return Array.from(new TextEncoder().encode(String(value)), (byte) => {
    const c = String.fromCharCode(byte);
    return /[A-Za-z0-9\-._~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('');
}

async function loadDocument(file) {
  const text = await readFile(path.join(docsDir, file), 'utf8');
  const validator = new Validator();
  const result = await validator.validate(YAML.parse(text));
  return { file, result, resolved: result.valid ? validator.resolveRefs() : null };
}

// Every example request of a document, in document order: operation, example name, target and
// body.
function exampleRequests(doc) {
  const requests = [];
  for (const [route, item] of Object.entries(doc.paths)) {
    for (const method of kMethods) {
      const operation = item[method];
      if (!operation) continue;
      const parameters = [...(item.parameters ?? []), ...(operation.parameters ?? [])];
      const bodyExamples = operation.requestBody?.content?.['application/json']?.examples ?? {};
      // An example request is one whose name every parameter has an example for (shared
      // parameters hold the examples of several operations).
      const names = new Set(Object.keys(bodyExamples));
      if (parameters.length > 0) {
        for (const name of Object.keys(parameters[0].examples ?? {})) {
          if (parameters.every((p) => p.examples?.[name])) names.add(name);
        }
        assert.ok(names.size > 0, `${method} ${route}: no example covers every parameter`);
      }
      if (names.size === 0) names.add('default');
      for (const name of names) {
        const query = parameters.map((p) => {
          assert.ok(p.examples?.[name], `${method} ${route}: parameter ${p.name} has no example "${name}"`);
          return `${p.name}=${encodeComponent(p.examples[name].value)}`;
        });
        requests.push({
          operation, route, method: method.toUpperCase(), name,
          target: route + (query.length ? `?${query.join('&')}` : ''),
          body: bodyExamples[name] ? JSON.stringify(bodyExamples[name].value) : undefined,
        });
      }
    }
  }
  return requests;
}

function mediaMatches(documented, actual) {
  if (documented === actual) return true;
  return documented.endsWith('/*') && actual.startsWith(documented.slice(0, -1));
}

const ajv = new Ajv2020({ strict: false, allErrors: true });
const compiled = new Map();
function validatorFor(schema) {
  if (!compiled.has(schema)) compiled.set(schema, ajv.compile(schema));
  return compiled.get(schema);
}

function checkAgainstSchema(schema, value, what) {
  const validate = validatorFor(schema);
  assert.ok(validate(value), `${what} does not fit the schema: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(value)}`);
}

for (const file of ['service-api.yaml', 'emulator-api.yaml']) {
  describe(file, () => {
    let document;
    let emulator;
    let liveToken;
    before(async () => {
      document = await loadDocument(file);
      emulator = await startEmulator();
      const reply = await fetch(`${emulator.base}/api/get-access-token?userid=${kUid}&passwd=${kPass}`);
      liveToken = (await reply.json()).token;
    });
    after(() => emulator?.stop());

    test('is a valid OpenAPI 3.1 document with unique operation ids', () => {
      assert.equal(document.result.valid, true, JSON.stringify(document.result.errors, null, 2));
      assert.match(document.resolved.openapi, /^3\.1\./);
      const ids = Object.values(document.resolved.paths).flatMap((item) =>
        kMethods.filter((m) => item[m]).map((m) => item[m].operationId));
      assert.ok(ids.every(Boolean), 'every operation has an operationId');
      assert.equal(new Set(ids).size, ids.length, 'operation ids are unique');
    });

    test('its reply examples fit its schemas', () => {
      for (const [route, item] of Object.entries(document.resolved.paths)) {
        for (const method of kMethods.filter((m) => item[m])) {
          for (const [status, response] of Object.entries(item[method].responses)) {
            for (const [media, content] of Object.entries(response.content ?? {})) {
              for (const [name, example] of Object.entries(content.examples ?? {})) {
                checkAgainstSchema(content.schema, example.value, `${method} ${route} ${status} ${media} example "${name}"`);
              }
            }
          }
        }
      }
    });

    test('every example request gets a reply the document allows', async () => {
      const requests = exampleRequests(document.resolved);
      assert.ok(requests.length > 0);
      for (const request of requests) {
        const what = `${request.method} ${request.target.replaceAll(kExampleToken, 'TOKEN')} (example "${request.name}")`;
        const reply = await fetch(emulator.base + request.target.replaceAll(kExampleToken, liveToken), {
          method: request.method,
          body: request.body,
          headers: request.body ? { 'Content-Type': 'application/json' } : {},
          redirect: 'manual',
        });
        const responses = request.operation.responses;
        const documented = responses[String(reply.status)];
        assert.ok(documented, `${what}: status ${reply.status} is not documented`);
        // Where the document shows this example's reply, the reply must have its status and rc.
        const shown = Object.entries(responses).find(([, r]) =>
          Object.values(r.content ?? {}).some((c) => c.examples?.[request.name]));
        if (shown) assert.equal(String(reply.status), shown[0], `${what}: status`);

        const mediaType = (reply.headers.get('content-type') ?? '').split(';')[0].trim();
        const entry = Object.entries(documented.content ?? {}).find(([m]) => mediaMatches(m, mediaType));
        assert.ok(entry, `${what}: content type "${mediaType}" is not documented for ${reply.status}`);
        const [, content] = entry;
        const text = await reply.text();
        if (mediaType === 'application/json') {
          const body = JSON.parse(text);
          checkAgainstSchema(content.schema, body, `${what}: the reply`);
          const example = content.examples?.[request.name]?.value;
          if (example && typeof example === 'object' && 'rc' in example) {
            assert.equal(body.rc, example.rc, `${what}: rc`);
          }
        } else {
          assert.ok(text.length > 0, `${what}: empty body`);
        }
      }
      assert.doesNotMatch(emulator.log(), new RegExp(kPass), 'the password reached the emulator log');
    });
  });
}
