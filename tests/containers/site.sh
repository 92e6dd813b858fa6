#!/usr/bin/env bash
# The image of the shipped Containerfile, started as a user would: the emulator from the image
# over HTTPS, and the site from the image in public mode against it, trusting the test's CA
# through SSL_CERT_FILE. Both run with a read-only root file system and no writable tmpfs;
# the site runs as the
# image's non-root user, answers its pages and logs one JSON line per request.
#   site.sh STATE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/containers/podman.sh
. "$here/podman.sh" "$1"
require_image

dir=$(mktemp -d /tmp/plinqo-container-site.XXXXXX)
run=$(basename "$dir" | tr -cd 'a-zA-Z0-9')
emulator=plinqo-emulator-$run
site=plinqo-demo-$run
cleanup() {
  podman rm --force --time 0 "$emulator" "$site" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

make_tls "$dir/tls"
read -r emulator_port site_port < <(free_ports 2)
password=$(openssl rand -hex 12)
cat >"$dir/seed.json" <<'JSON'
[{"id":"1","name":"容器里的标签","subclass":"user1","width":1000,"height":1500,"dpi":203},
 {"id":"2","name":"second label","subclass":"user1","width":600,"height":400,"dpi":203}]
JSON
chmod 644 "$dir/seed.json"
(umask 077 && printf '%s\n' "PLINQO_PUBLIC_HOST=https://127.0.0.1:$emulator_port" \
  "PLINQO_DEMO_UID=container-user" "PLINQO_DEMO_PASS=$password" "SSL_CERT_FILE=/tls/ca.pem" >"$dir/site.env")

podman run --detach --name "$emulator" --read-only --read-only-tmpfs=false --volume "$dir/tls:/tls:ro" \
  --volume "$dir/seed.json:/seed.json:ro" --entrypoint plinqo-emulator "$image" \
  --host 127.0.0.1 --port "$emulator_port" --uid container-user --pass "$password" \
  --seed-file /seed.json --tls-cert /tls/cert.pem --tls-key /tls/key.pem >/dev/null
wait_for_http "https://127.0.0.1:$emulator_port/healthz"

# The settings come from an env file, as the README shows; the arguments replace `-p 8000`.
podman run --detach --name "$site" --read-only --read-only-tmpfs=false --volume "$dir/tls:/tls:ro" \
  --env-file "$dir/site.env" "$image" -p "$site_port" >/dev/null
wait_for_http "http://127.0.0.1:$site_port/style.css"

fail() {
  echo "FAILED: $*" >&2
  echo "--- site log" >&2
  podman logs "$site" >&2 || true
  echo "--- emulator log" >&2
  podman logs "$emulator" >&2 || true
  exit 1
}
get() { curl -sS --noproxy '*' "$@"; }

# The pages, with the labels the emulator holds, and its thumbnails over HTTPS.
list=$(get "http://127.0.0.1:$site_port/")
grep -q '<table class="table">' <<<"$list" || fail "the list page has no table: $list"
grep -q '容器里的标签' <<<"$list" || fail "the list page lacks the seeded label"
grep -q "https://127.0.0.1:$emulator_port/utils/thumb?id=1" <<<"$list" || fail "no thumbnail of the service"
[[ $(get -o /dev/null -w '%{http_code}' "http://127.0.0.1:$site_port/style.css") == 200 ]] || fail "style.css"
edit=$(get "http://127.0.0.1:$site_port/edit?tpid=1")
grep -q "https://127.0.0.1:$emulator_port/third-edit?" <<<"$edit" || fail "the framed editor page: $edit"
created=$(get -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$site_port/new?subclass=user1&target=new")
[[ $created == "302 https://127.0.0.1:$emulator_port/third-edit?"* ]] || fail "a new label: $created"

# As the image's fixed non-root user, with nothing writable.
pid=$(podman inspect --format '{{.State.Pid}}' "$site")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[[ $uid == 10001 ]] || fail "the site runs as uid $uid"
[[ $(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$site") == true ]] || fail "root file system writable"
for place in / /tmp /usr/local/bin; do
  if podman exec "$site" touch "$place/written" 2>/dev/null; then fail "the container could write to $place"; fi
done

# One JSON line per request on standard output, the password nowhere in either log.
log=$(podman logs "$site" 2>&1)
grep -q '^{.*"uri":"/edit?tpid=1"' <<<"$log" || fail "no JSON access-log line for /edit"
if podman logs "$site" 2>&1 | grep -qF "$password" || podman logs "$emulator" 2>&1 | grep -qF "$password"; then
  fail "the password is in a log"
fi

# The image's labels and the other two programs.
labels=$(podman image inspect --format '{{json .Labels}}' "$image")
for label in org.opencontainers.image.source org.opencontainers.image.version org.opencontainers.image.description; do
  grep -q "\"$label\":\"[^\"]" <<<"$labels" || fail "the image has no $label label: $labels"
done
podman run --rm --read-only --read-only-tmpfs=false --entrypoint plinqo-doctor "$image" -h >/dev/null 2>&1 || fail "plinqo-doctor -h"
echo "the site in the image served its pages as uid $uid on a read-only root file system"
