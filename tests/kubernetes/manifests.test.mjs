// deploy/kubernetes/ checked offline: every object validates against the Kubernetes API
// schemas (kubernetes-models, generated from the API's OpenAPI description), the kustomization
// names files that exist, and the site's Deployment keeps the promises the README makes.
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parseAllDocuments, parse } from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
const manifests = path.resolve(here, '../../deploy/kubernetes');

async function objects() {
  const found = [];
  for (const file of (await readdir(manifests)).filter((name) => name.endsWith('.yaml')).sort()) {
    if (file === 'kustomization.yaml') continue;
    for (const document of parseAllDocuments(await readFile(path.join(manifests, file), 'utf8'))) {
      assert.deepEqual(document.errors, [], file);
      found.push({ file, object: document.toJS() });
    }
  }
  return found;
}

// The model class of an object: kubernetes-models/<group>/<version>, or /v1 for the core group.
async function modelOf({ apiVersion, kind }) {
  const models = await import(`kubernetes-models/${apiVersion}`);
  assert.ok(models[kind], `no schema for ${apiVersion} ${kind}`);
  return models[kind];
}

test('every object validates against its API schema', async () => {
  const kinds = [];
  for (const { file, object } of await objects()) {
    const Model = await modelOf(object);
    assert.doesNotThrow(() => new Model(object).validate(), `${file}: ${object.kind} ${object.metadata?.name}`);
    kinds.push(`${object.apiVersion} ${object.kind}`);
  }
  assert.deepEqual([...new Set(kinds)].sort(), [
    'apps/v1 Deployment',
    'autoscaling/v2 HorizontalPodAutoscaler',
    'networking.k8s.io/v1 NetworkPolicy',
    'policy/v1 PodDisruptionBudget',
    'v1 ConfigMap',
    'v1 Secret',
    'v1 Service',
  ]);
});

test('the schemas refuse what a cluster would refuse', async () => {
  const site = (await objects()).find(({ object }) => object.kind === 'Deployment' && object.metadata.name === 'plinqo-demo').object;
  const Model = await modelOf(site);
  const cases = [
    ['replicas as text', (d) => (d.spec.replicas = 'two')],
    ['a container without a name', (d) => delete d.spec.template.spec.containers[0].name],
    ['a probe period as text', (d) => (d.spec.template.spec.containers[0].livenessProbe.periodSeconds = 'often')],
  ];
  for (const [name, spoil] of cases) {
    const spoiled = structuredClone(site);
    spoil(spoiled);
    assert.throws(() => new Model(spoiled).validate(), name);
  }
});

test('the kustomization names files that exist (secret.yaml from its example)', async () => {
  const { resources } = parse(await readFile(path.join(manifests, 'kustomization.yaml'), 'utf8'));
  const present = await readdir(manifests);
  for (const resource of resources) {
    const file = resource === 'secret.yaml' ? 'secret.example.yaml' : resource;
    assert.ok(present.includes(file), resource);
  }
});

test('the site runs hardened, two at least, never with fewer ready than wanted', async () => {
  const all = (await objects()).map(({ object }) => object);
  const site = all.find((o) => o.kind === 'Deployment' && o.metadata.name === 'plinqo-demo');
  const pod = site.spec.template.spec;
  const [container] = pod.containers;
  assert.equal(site.spec.replicas, 2);
  assert.equal(site.spec.strategy.rollingUpdate.maxUnavailable, 0);
  assert.deepEqual(pod.securityContext.seccompProfile, { type: 'RuntimeDefault' });
  assert.equal(pod.securityContext.runAsNonRoot, true);
  assert.equal(container.securityContext.readOnlyRootFilesystem, true);
  assert.equal(container.securityContext.allowPrivilegeEscalation, false);
  assert.deepEqual(container.securityContext.capabilities.drop, ['ALL']);
  assert.deepEqual(container.livenessProbe.exec.command, ['plinqo-probe', 'live', '9464']);
  assert.deepEqual(container.readinessProbe.exec.command, ['plinqo-probe', 'ready', '9464']);
  assert.ok(container.resources.requests && container.resources.limits);
  assert.equal(pod.topologySpreadConstraints[0].topologyKey, 'kubernetes.io/hostname');

  const policy = all.find((o) => o.kind === 'NetworkPolicy');
  assert.deepEqual(policy.spec.ingress[0].from, [
    { podSelector: { matchLabels: { 'app.kubernetes.io/name': 'plinqo-demo-front' } } },
  ]);
  const autoscaler = all.find((o) => o.kind === 'HorizontalPodAutoscaler');
  assert.equal(autoscaler.spec.minReplicas, 2);
});

test('the front runs unprivileged on high ports, read-only, every capability dropped', async () => {
  const all = (await objects()).map(({ object }) => object);
  const front = all.find((o) => o.kind === 'Deployment' && o.metadata.name === 'plinqo-demo-front');
  const settings = all.find((o) => o.kind === 'ConfigMap' && o.metadata.name === 'plinqo-demo-front');
  const pod = front.spec.template.spec;
  const [container] = pod.containers;
  assert.equal(pod.securityContext.runAsNonRoot, true);
  assert.ok(pod.securityContext.runAsUser > 0 && pod.securityContext.runAsGroup > 0);
  assert.equal(container.securityContext.readOnlyRootFilesystem, true);
  assert.equal(container.securityContext.allowPrivilegeEscalation, false);
  assert.deepEqual(container.securityContext.capabilities, { drop: ['ALL'] });

  // Ports an unprivileged process may bind, the same in the settings and the container; the
  // Service offers the browsers 443 and 80.
  const ports = Object.fromEntries(container.ports.map((p) => [p.name, p.containerPort]));
  assert.deepEqual(ports, {
    https: Number(settings.data.PLINQO_FRONT_HTTPS_PORT),
    http: Number(settings.data.PLINQO_FRONT_HTTP_PORT),
  });
  for (const port of Object.values(ports)) assert.ok(port >= 1024, `port ${port}`);
  const service = all.find((o) => o.kind === 'Service' && o.metadata.name === 'plinqo-demo-front');
  assert.deepEqual(service.spec.ports.map((p) => [p.port, p.targetPort]), [[443, 'https'], [80, 'http']]);

  // What the start and nginx write lands in emptyDirs: the site configurations, the pid file,
  // the temporary bodies.
  const emptyDirs = new Set(pod.volumes.filter((v) => v.emptyDir).map((v) => v.name));
  const written = container.volumeMounts.filter((m) => emptyDirs.has(m.name)).map((m) => m.mountPath);
  assert.deepEqual(written.sort(), ['/etc/nginx/sites-enabled', '/run', '/var/lib/nginx']);
});

test('the site states its descriptor limit, as its systemd unit does', async () => {
  const site = (await objects()).find(({ object }) => object.kind === 'Deployment' && object.metadata.name === 'plinqo-demo').object;
  const [container] = site.spec.template.spec.containers;
  const env = Object.fromEntries(container.env.map((e) => [e.name, e.value]));
  const unit = await readFile(path.resolve(here, '../../deploy/systemd/plinqo-demo@.service'), 'utf8');
  assert.equal(`LimitNOFILE=${env.PLINQO_DESCRIPTOR_LIMIT}`, unit.match(/^LimitNOFILE=.*$/m)[0]);
});
