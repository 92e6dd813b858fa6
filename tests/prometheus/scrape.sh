#!/usr/bin/env bash
# A real Prometheus scrapes a running site against the emulator: the test drives a known number
# of list, create and delete requests and of service failures (the emulator's faults), then asks
# Prometheus' HTTP API and must find exactly those counts.
#   scrape.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits until FILE holds a line matching PATTERN; prints the first match.
await_line() {
  local file=$1 pattern=$2
  for _ in $(seq 100); do
    if grep -qE "$pattern" "$file"; then
      grep -oE "$pattern" "$file" | head -1
      return 0
    fi
    sleep 0.1
  done
  cat "$file" >&2
  fail "no line matching '$pattern' in $file"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

"$build/plinqo-emulator" --port 0 >"$work/emulator.log" 2>&1 &
pids+=($!)
service=$(await_line "$work/emulator.log" 'http://127\.0\.0\.1:[0-9]+')

PLINQO_PUBLIC_HOST=$service PLINQO_DEMO_UID= PLINQO_DEMO_PASS= \
  PLINQO_METRICS_ADDRESS=127.0.0.1:0 "$build/plinqo-demo" -p 0 >"$work/site.log" 2>&1 &
pids+=($!)
site_port=$(await_line "$work/site.log" 'http server started on \[::\]:[0-9]+' | grep -oE '[0-9]+$')
metrics=$(await_line "$work/site.log" 'operations listener on 127\.0\.0\.1:[0-9]+' |
  grep -oE '127\.0\.0\.1:[0-9]+$')

prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: plinqo-demo
    static_configs:
      - targets: ["$metrics"]
CONFIG
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

page() {
  curl -sS -o /dev/null -w '%{http_code} %{redirect_url}\n' "http://127.0.0.1:$site_port$1"
}
faults() {
  curl -sS -o /dev/null -X "$1" -H 'Content-Type: application/json' --data "${2:-}" \
    "$service/_emulator/faults"
}

# The traffic: 5 lists, 3 creations, 2 deletions of created labels.
for _ in 1 2 3 4 5; do page /list >/dev/null; done
created=()
for _ in 1 2 3; do
  location=$(page "/new?subclass=user1" | cut -d' ' -f2)
  created+=("$(sed -E 's/.*tpid=([^&]*).*/\1/' <<<"$location")")
done
page "/del?tpid=${created[0]}" >/dev/null
page "/del?tpid=${created[1]}" >/dev/null
# The failures: 4 lists answered with an HTML error page, 2 dropped.
faults PUT '[{"name":"html-error","value":"500","path":"/api/get-label-list"}]'
for _ in 1 2 3 4; do page /list >/dev/null; done
faults PUT '[{"name":"drop","path":"/api/get-label-list"}]'
for _ in 1 2; do page /list >/dev/null; done
faults DELETE

query() {
  curl -sS --get "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    jq -r '.data.result[0].value[1] // "none"'
}

expected=(
  'plinqo_service_requests_total{operation="token_exchange",outcome="ok"} 1'
  'plinqo_service_requests_total{operation="list",outcome="ok"} 5'
  'plinqo_service_requests_total{operation="create",outcome="ok"} 3'
  'plinqo_service_requests_total{operation="delete",outcome="ok"} 2'
  'plinqo_service_requests_total{operation="list",outcome="undecodable"} 4'
  'plinqo_service_requests_total{operation="list",outcome="closed"} 2'
  'plinqo_token_exchanges_total{outcome="ok"} 1'
  'plinqo_http_requests_total{route="/list",code="200"} 11'
  'plinqo_http_requests_total{route="/new",code="307"} 3'
  'plinqo_http_requests_total{route="/del",code="307"} 2'
  'sum(plinqo_service_request_duration_seconds_count) 17'
  'up{job="plinqo-demo"} 1'
)

# Prometheus has scraped after the traffic once the last count shows.
for _ in $(seq 150); do
  [[ $(query 'plinqo_service_requests_total{operation="list",outcome="closed"}') == 2 ]] && break
  sleep 0.2
done
failures=0
for line in "${expected[@]}"; do
  series=${line% *}
  want=${line##* }
  got=$(query "$series")
  if [[ $got != "$want" ]]; then
    echo "FAIL: $series is $got, want $want" >&2
    failures=$((failures + 1))
  else
    echo "ok: $series $got"
  fi
done
[[ $failures == 0 ]] || { tail -5 "$work/prometheus.log" >&2; exit 1; }
echo "Prometheus found every count"
