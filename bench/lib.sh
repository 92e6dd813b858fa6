#!/usr/bin/env bash
# Variables set here are read by the scripts that source this file.
# shellcheck disable=SC2034
# Shared helpers for the bench/*.sh scripts: sourced, not run.
# Every server is started on loopback on a free port, its output goes to a
# file in the run directory, and everything started here is stopped on exit.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO_DIR/build}
SITE_BIN=${SITE_BIN:-$BUILD_DIR/plinqo-demo}
EMULATOR_BIN=${EMULATOR_BIN:-$BUILD_DIR/plinqo-emulator}
RUN_DIR=${RUN_DIR:-$(mktemp -d /tmp/plinqo-bench.XXXXXX)}
# nginx workers run as an unprivileged user and must read the document root.
chmod 755 "$RUN_DIR"
BENCH_UID=bench-user
BENCH_PASS=bench-pass

started_pids=()

stop_started() {
    local pid
    for pid in "${started_pids[@]:-}"; do
        if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
    done
    for pid in "${started_pids[@]:-}"; do
        if [[ -n "$pid" ]]; then wait "$pid" 2>/dev/null || true; fi
    done
    started_pids=()
}
trap stop_started EXIT

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# require_command NAME DEBIAN_PACKAGE
require_command() {
    if ! command -v "$1" >/dev/null 2>&1 && [[ ! -x "/usr/sbin/$1" ]]; then
        echo "missing '$1': install it with 'apt-get install $2'" >&2
        exit 1
    fi
}

require_binaries() {
    local bin
    for bin in "$@"; do
        if [[ ! -x "$bin" ]]; then
            echo "missing $bin: build it first (cmake --build $BUILD_DIR)" >&2
            exit 1
        fi
    done
}

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_for_line FILE REGEX: prints the first match, waits up to 10 s.
wait_for_line() {
    local file=$1 regex=$2
    for _ in $(seq 100); do
        if grep -m1 -oE "$regex" "$file" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "timed out waiting for /$regex/ in $file:" >&2
    cat "$file" >&2
    return 1
}

# write_seed FILE COUNT: COUNT labels of subclass user1.
write_seed() {
    python3 - "$1" "$2" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
labels = [{"id": "tp%04d" % i, "name": "Bench label %d" % i, "subclass": "user1",
           "width": 500, "height": 800, "dpi": 203} for i in range(count)]
json.dump(labels, open(path, "w"))
PY
}

# start_emulator SEED_FILE [WRAPPER...]: sets EMULATOR_URL, EMULATOR_PID.
start_emulator() {
    local seed=$1
    shift
    "$@" "$EMULATOR_BIN" --host 127.0.0.1 --port 0 --uid "$BENCH_UID" --pass "$BENCH_PASS" \
        --seed-file "$seed" >"$RUN_DIR/emulator.out" 2>&1 &
    EMULATOR_PID=$!
    EMULATOR_URL=$(wait_for_line "$RUN_DIR/emulator.out" 'http://127\.0\.0\.1:[0-9]+' | head -1)
    if (($# > 0)); then
        # A wrapper such as strace waits for the emulator: stop the emulator itself first.
        local wrapper_pid=$EMULATOR_PID
        EMULATOR_PID=$(pgrep -P "$wrapper_pid" | head -1)
        started_pids+=("$EMULATOR_PID" "$wrapper_pid")
    else
        started_pids+=("$EMULATOR_PID")
    fi
    EMULATOR_PORT=${EMULATOR_URL##*:}
}

# start_site [SERVICE_URL]: sets SITE_URL, SITE_PID, SITE_OUT. Public mode
# against SERVICE_URL when given, else the default (no service needed).
start_site() {
    local service=${1:-http://127.0.0.1:9}
    SITE_OUT=$RUN_DIR/site.out
    PLINQO_PUBLIC_HOST=$service PLINQO_DEMO_UID=$BENCH_UID PLINQO_DEMO_PASS=$BENCH_PASS \
        "$SITE_BIN" -p 0 >"$SITE_OUT" 2>&1 &
    SITE_PID=$!
    started_pids+=("$SITE_PID")
    local line
    line=$(wait_for_line "$SITE_OUT" 'http server started on .*:[0-9]+' | head -1)
    SITE_PORT=${line##*:}
    SITE_URL=http://127.0.0.1:$SITE_PORT
}

# start_nginx TEMPLATE [@NAME@=VALUE...]: a private nginx from bench/TEMPLATE, with @PORT@ and
# @DIR@ filled in and the other names as given; sets NGINX_URL, NGINX_PID and NGINX_WORKER (the
# worker that answered first); logs in $RUN_DIR/nginx.
start_nginx() {
    local template=$1 conf_dir=$RUN_DIR/nginx substitution
    shift
    mkdir -p "$conf_dir"
    NGINX_PORT=$(free_port)
    local edits=(-e "s|@PORT@|$NGINX_PORT|g" -e "s|@DIR@|$conf_dir|g")
    for substitution in "$@"; do
        edits+=(-e "s|${substitution%%=*}|${substitution#*=}|g")
    done
    sed "${edits[@]}" "$BENCH_DIR/$template" >"$conf_dir/nginx.conf"
    /usr/sbin/nginx -p "$conf_dir" -c "$conf_dir/nginx.conf" -e "$conf_dir/error.log" &
    NGINX_PID=$!
    started_pids+=("$NGINX_PID")
    NGINX_URL=http://127.0.0.1:$NGINX_PORT
    for _ in $(seq 100); do
        # Any answer will do: a proxy's "/" may well be a 404.
        if curl -s -o /dev/null "$NGINX_URL/" 2>/dev/null; then
            NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1)
            return 0
        fi
        sleep 0.1
    done
    echo "nginx did not start" >&2
    cat "$conf_dir/error.log" >&2
    return 1
}

# access_token SERVICE_URL
access_token() {
    curl -fs "$1/api/get-access-token?userid=$BENCH_UID&passwd=$BENCH_PASS" |
        python3 -c 'import json,sys; r=json.load(sys.stdin); assert r["rc"]=="OK", r; print(r["token"])'
}

# wrk_run OUTFILE ARGS...: runs wrk, keeps its output, prints requests/s.
wrk_run() {
    local out=$1
    shift
    wrk "$@" >"$out" 2>&1
    awk '/^Requests\/sec:/ {print $2}' "$out"
}

# wrk_errors OUTFILE: socket errors plus non-2xx/3xx answers (0 when none).
wrk_errors() {
    awk '/Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
         /Non-2xx or 3xx responses:/ {n += $5}
         END {print n + 0}' "$1"
}

# wrk_percentile OUTFILE PCT: latency percentile in ms (needs --latency).
wrk_percentile() {
    awk -v pct="$2%" '$1 == pct {
        v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
        if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
        printf "%.3f\n", v }' "$1"
}

median() { sort -g | awk '{a[NR] = $1} END {if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f\n", a / b}'; }

# cpu_ticks PID: user + system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

process_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
process_threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
