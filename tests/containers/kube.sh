#!/usr/bin/env bash
# The site's Deployment of deploy/kubernetes/ run for real with `podman kube play`: its Secret
# (the example with this run's values), two replicas from the image of this run, each in a
# network namespace of its own (slirp4netns) reaching the emulator on the host's loopback.
# Both replicas answer the liveness probe (podman's health check made from it) and the
# readiness probe, serve the list, and run as the image's user with nothing writable and the
# descriptor limit the manifest states.
#   kube.sh STATE_DIR NODE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
node=$2
# shellcheck source=tests/containers/podman.sh
. "$here/podman.sh" "$1"
require_image

dir=$(mktemp -d /tmp/plinqo-container-kube.XXXXXX)
emulator=plinqo-kube-emulator-$(basename "$dir" | tr -cd 'a-zA-Z0-9')
secret=plinqo-demo-settings
cleanup() {
  podman kube down "$dir/deployment.yaml" >/dev/null 2>&1 || true
  podman secret rm "$secret" >/dev/null 2>&1 || true
  podman rm --force --time 0 "$emulator" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
# Pods of another run would hold the same names.
podman pod exists plinqo-demo-pod-0 && { echo "a pod plinqo-demo-pod-0 exists already" >&2; exit 1; }

read -r emulator_port < <(free_ports 1)
password=$(openssl rand -hex 12)
podman run --detach --name "$emulator" --network host --read-only --entrypoint plinqo-emulator "$image" \
  --host 127.0.0.1 --port "$emulator_port" --uid kube-user --pass "$password" >/dev/null
wait_for_http "http://127.0.0.1:$emulator_port/healthz"

# slirp4netns shows the host's loopback to the pods as 10.0.2.2.
service=http://10.0.2.2:$emulator_port
# The manifests as shipped, with this run's image, service address and account. podman 4.3
# reads a Secret for envFrom from its own secret store, as a JSON map of base64 values.
PLINQO_MANIFESTS=$repo/deploy/kubernetes PLINQO_DIR=$dir PLINQO_IMAGE=$image PLINQO_SERVICE=$service \
  PLINQO_PASSWORD=$password "$node" --input-type=module -e '
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
const require = createRequire(process.env.PLINQO_MANIFESTS + "/../../tests/kubernetes/package.json");
const { parse, parseAllDocuments, stringify } = require("yaml");
const env = process.env;
const secret = parse(readFileSync(`${env.PLINQO_MANIFESTS}/secret.example.yaml`, "utf8"));
const values = { ...secret.stringData, PLINQO_PUBLIC_HOST: env.PLINQO_SERVICE, PLINQO_DEMO_UID: "kube-user", PLINQO_DEMO_PASS: env.PLINQO_PASSWORD };
const data = Object.fromEntries(Object.entries(values).map(([k, v]) => [k, Buffer.from(v).toString("base64")]));
writeFileSync(`${env.PLINQO_DIR}/secret.json`, JSON.stringify(data));
const deployment = parseAllDocuments(readFileSync(`${env.PLINQO_MANIFESTS}/site.yaml`, "utf8"))
  .map((d) => d.toJS()).find((o) => o.kind === "Deployment");
for (const container of deployment.spec.template.spec.containers) container.image = env.PLINQO_IMAGE;
writeFileSync(`${env.PLINQO_DIR}/deployment.yaml`, stringify(deployment));
const [container] = deployment.spec.template.spec.containers;
writeFileSync(`${env.PLINQO_DIR}/readiness`, container.readinessProbe.exec.command.join("\n") + "\n");
'
chmod 600 "$dir/secret.json"
podman secret create "$secret" "$dir/secret.json" >/dev/null
rm -f "$dir/secret.json"
mapfile -t readiness <"$dir/readiness"

started=$SECONDS
podman kube play --network slirp4netns:allow_host_loopback=true "$dir/deployment.yaml" >"$dir/play.log" 2>&1 ||
  { cat "$dir/play.log" >&2; exit 1; }
pods=$(podman pod ps --filter name=plinqo-demo-pod --format '{{.Name}} {{.Status}}' | sort)
echo "$pods"
[[ $(grep -c ' Running$' <<<"$pods") == 2 ]] || { echo "expected two running pods" >&2; exit 1; }

fail() {
  echo "FAILED: $*" >&2
  for pod in 0 1; do podman logs "plinqo-demo-pod-$pod-site" >&2 || true; done
  exit 1
}
for pod in 0 1; do
  site=plinqo-demo-pod-$pod-site
  healthy=""
  for _ in $(seq 50); do
    if podman healthcheck run "$site" >/dev/null 2>&1; then healthy=yes; break; fi
    sleep 0.2
  done
  [[ -n $healthy ]] || fail "$site: the liveness probe fails"
  podman exec "$site" "${readiness[@]}" || fail "$site: the readiness probe fails"
  page=$(podman exec "$site" bash -c 'exec 3<>/dev/tcp/127.0.0.1/8000 &&
    printf "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" >&3 && cat <&3')
  grep -q "$service/utils/thumb?id=" <<<"$page" || fail "$site: no list with thumbnails: $page"
  [[ $(podman exec "$site" id -u) == 10001 ]] || fail "$site: not the image's user"
  [[ $(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$site") == true ]] || fail "$site: writable root"
  grep -qE '^CapEff:\s+0+$' <(podman exec "$site" cat /proc/1/status) || fail "$site: holds capabilities"
  grep -qE '^NoNewPrivs:\s+1$' <(podman exec "$site" cat /proc/1/status) || fail "$site: may gain privileges"
  # The pod has no limit of open files of its own: the site sets the one its manifest states.
  grep -qE '^Max open files +16384 ' <(podman exec "$site" cat /proc/1/limits) ||
    fail "$site: not the stated descriptor limit: $(podman exec "$site" grep 'open files' /proc/1/limits)"
done
echo "two replicas ready and serving $((SECONDS - started)) s after podman kube play"
podman logs plinqo-demo-pod-0-site 2>&1 | grep -m1 '"uri":"/"' || fail "no access-log line"
