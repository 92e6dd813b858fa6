#!/usr/bin/env bash
# deploy/compose/compose.yaml brought up as shipped by Debian's docker-compose driving podman
# through podman's Docker-compatible API on a socket of the test's own (Debian 12's
# podman-compose 1.0.3 adds a network to host-network containers, which podman refuses), with
# only its ports moved to free ones (its PLINQO_*_PORT variables): the one-shot certificate
# service, the emulator, two site instances and the nginx front image built from
# deploy/nginx/Containerfile. Headless Chromium then uses the site through the front
# (compose.test.mjs), and the instances' and the front's logs show the page views.
#   compose.sh STATE_DIR NODE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
node=$2
# shellcheck source=tests/containers/podman.sh
. "$here/podman.sh" "$1"
require_image
command -v docker-compose >/dev/null || { echo "docker-compose is not installed (scripts/setup installs it)" >&2; exit 1; }

dir=$(mktemp -d /tmp/plinqo-container-compose.XXXXXX)
project=plinqo-compose-$(tr "A-Z" "a-z" <<<"${dir##*.}")
# The shipped file as is; the settings file beside it, as a user makes it.
mkdir -p "$dir/deploy/compose"
cp "$repo/deploy/compose/compose.yaml" "$dir/deploy/compose/"
ln -s "$repo/deploy/nginx" "$dir/deploy/nginx"
cp "$repo/deploy/compose/plinqo-demo.env.example" "$dir/deploy/compose/plinqo-demo.env"
podman system service --time=0 "unix://$dir/podman.sock" >"$dir/service.log" 2>&1 &
service=$!
export DOCKER_HOST=unix://$dir/podman.sock
compose() { (cd "$dir/deploy/compose" && docker-compose --project-name "$project" "$@"); }
cleanup() {
  compose down --volumes >/dev/null 2>&1 || true
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -S "$dir/podman.sock" ]] && break; sleep 0.1; done

# The site's image is the one of this run; the front's is built from its Containerfile.
# The tag is the one compose.yaml names (the release), so that compose builds nothing itself.
tag=$(sed -n 's#^ *image: localhost/plinqo-demo:\(.*\)$#\1#p' "$repo/deploy/compose/compose.yaml" | sort -u)
[[ -n "$tag" && "$tag" != *$'\n'* ]] || { echo "compose.yaml: expected one tag of localhost/plinqo-demo, found '$tag'" >&2; exit 1; }
podman tag "$image" "localhost/plinqo-demo:$tag"
podman build --quiet --pull=never --network host -t "localhost/plinqo-demo-front:$tag" "$repo/deploy/nginx" >/dev/null

read -r PLINQO_HTTPS_PORT PLINQO_HTTP_PORT PLINQO_SERVICE_HTTPS_PORT PLINQO_EMULATOR_PORT \
  PLINQO_SITE_1_PORT PLINQO_SITE_2_PORT < <(free_ports 6)
export PLINQO_HTTPS_PORT PLINQO_HTTP_PORT PLINQO_SERVICE_HTTPS_PORT PLINQO_EMULATOR_PORT \
  PLINQO_SITE_1_PORT PLINQO_SITE_2_PORT
started=$SECONDS
compose up -d >"$dir/up.log" 2>&1 || { cat "$dir/up.log" >&2; exit 1; }
site_url=https://localhost:$PLINQO_HTTPS_PORT
ca=$(podman volume inspect --format '{{.Mountpoint}}' "${project}_ca")/ca.pem
if ! wait_for_http "$site_url/style.css" 60; then
  compose logs >&2 || true
  exit 1
fi
echo "the topology answered through its front $((SECONDS - started)) s after compose up"
compose ps

status=0
PLINQO_COMPOSE_SITE_URL=$site_url PLINQO_COMPOSE_SERVICE_URL=https://localhost:$PLINQO_SERVICE_HTTPS_PORT \
  PLINQO_COMPOSE_CA_FILE=$ca PLINQO_BUILD_DIR=${PLINQO_BUILD_DIR:-$repo/build} \
  "$node" --test "$here/compose.test.mjs" || status=$?

# Each page view is a JSON line in the front's log and in one instance's log.
front_lines=$(podman logs "${project}_front_1" 2>/dev/null | grep -c '^{.*"uri":"/"' || true)
site_lines=$( (podman logs "${project}_site-1_1"; podman logs "${project}_site-2_1") 2>/dev/null | grep -c '^{.*"uri":"/"' || true)
echo "page views of / logged: front $front_lines, instances $site_lines"
if ((status != 0)) || ((front_lines < 2 || site_lines < 2)); then
  compose logs >&2 || true
  exit 1
fi
