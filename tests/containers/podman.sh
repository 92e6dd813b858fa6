# Sourced by the container tests: podman with its storage and configuration under the build
# tree's containers/ directory (never /etc or /var/lib/containers), and how a test gives up
# when this machine cannot run containers at all.
#   . podman.sh STATE_DIR
# shellcheck shell=bash
containers_state=$1
mkdir -p "$containers_state"
containers_state=$(realpath "$containers_state")
# Image names the tests share: the image of the shipped Containerfile, built once per run.
image=localhost/plinqo-demo:test
skip_code=77

# CONTAINERS_CONF: runc (crun refuses some kernels' mixed cgroup layouts), no default ulimits
# (raising RLIMIT_NOFILE is not permitted everywhere), and the host's network (bridges need
# netavark and firewall rights that not every machine grants).
# Tests of one run source this at the same time: each file is replaced whole, never rewritten
# in place while another podman reads it.
write_config() {
  local file=$1
  cat >"$file.$$"
  mv -f "$file.$$" "$file"
}
write_config "$containers_state/containers.conf" <<CONF
[containers]
default_ulimits = []
netns = "host"
[engine]
runtime = "runc"
CONF
write_config "$containers_state/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$containers_state/storage"
runroot = "$containers_state/run"
CONF
# No registry: base images are made locally (image.sh), never pulled.
printf 'unqualified-search-registries = []\n' | write_config "$containers_state/registries.conf"
export CONTAINERS_CONF=$containers_state/containers.conf
export CONTAINERS_STORAGE_CONF=$containers_state/storage.conf
export CONTAINERS_REGISTRIES_CONF=$containers_state/registries.conf
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

skip() {
  echo "SKIPPED: $*" >&2
  exit "$skip_code"
}

# The tests that use the image skip exactly when its setup found podman unusable.
require_image() {
  if [[ -f "$containers_state/unusable" ]]; then skip "$(cat "$containers_state/unusable")"; fi
  podman image exists "$image" || { echo "the image $image was not built: see the container_image test" >&2; exit 1; }
}

# free_ports N: N free TCP ports on loopback.
free_ports() {
  python3 -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])' "$1"
}

# wait_for_http URL [SECONDS]: until the URL answers at all.
wait_for_http() {
  local url=$1 seconds=${2:-30}
  for _ in $(seq $((seconds * 10))); do
    curl -ks -o /dev/null --noproxy '*' "$url" && return 0
    sleep 0.1
  done
  echo "no answer from $url after ${seconds}s" >&2
  return 1
}

# make_tls DIR: a throw-away CA (ca.pem) and a certificate for localhost and 127.0.0.1
# (cert.pem, key.pem), readable by the image's user.
make_tls() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=plinqo-demo container test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
    -keyout "$dir/key.pem" -out "$dir/cert.csr" -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$dir/cert.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -days 2 \
    -out "$dir/cert.pem" -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n') 2>/dev/null
  rm -f "$dir/ca.key" "$dir/cert.csr"
  chmod 644 "$dir/key.pem"
}
