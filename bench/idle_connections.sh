#!/usr/bin/env bash
# 10,000 idle keep-alive connections to the site, then a request on a fresh
# connection and on a sample of the idle ones: all must be answered.
# Reports the site's RSS (VmRSS) and thread count before and with them open.
#
# Usage: bench/idle_connections.sh     (CONNECTIONS=10000 IDLE_SECONDS=10 SAMPLE=200)
# Needs: python3 and a built build/plinqo-demo (BUILD_DIR=... for another).
# Raises the open-file limit of itself, the site and the client.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-10000}
IDLE_SECONDS=${IDLE_SECONDS:-10}
SAMPLE=${SAMPLE:-200}

require_binaries "$SITE_BIN"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < CONNECTIONS + 100)); then
    echo "open-file limit $(ulimit -n) is too low for $CONNECTIONS connections" >&2
    exit 1
fi

start_site "" # no label service: these routes never reach it
log "site $SITE_URL pid $SITE_PID, open-file limit $(ulimit -n), run dir $RUN_DIR"

python3 - "$SITE_PORT" "$SITE_PID" "$CONNECTIONS" "$IDLE_SECONDS" "$SAMPLE" <<'PY'
import socket, sys, time

port, pid, count, idle_seconds, sample = (int(a) for a in sys.argv[1:6])
request = b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def status_fields():
    fields = {}
    for line in open("/proc/%d/status" % pid):
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return "VmRSS %s, Threads %s" % (fields["VmRSS"], fields["Threads"])


def exchange(sock):
    """Sends one request and reads its whole answer; returns the status."""
    sock.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return int(lines[0].split()[1])


def connect():
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    return sock


print("before: " + status_fields(), flush=True)
started = time.monotonic()
idle = []
for i in range(count):
    sock = connect()
    status = exchange(sock)
    if status != 200:
        sys.exit("connection %d: status %d" % (i, status))
    idle.append(sock)
print("opened %d keep-alive connections (one request each) in %.1f s" % (len(idle), time.monotonic() - started), flush=True)
time.sleep(idle_seconds)
print("with %d idle connections after %d s: %s" % (len(idle), idle_seconds, status_fields()), flush=True)

failures = 0
fresh = connect()
try:
    t0 = time.monotonic()
    status = exchange(fresh)
    print("fresh connection: status %d in %.1f ms" % (status, (time.monotonic() - t0) * 1000), flush=True)
    failures += status != 200
except OSError as error:
    print("fresh connection failed: %s" % error, flush=True)
    failures += 1

step = max(1, len(idle) // sample)
answered = 0
worst = 0.0
for sock in idle[::step][:sample]:
    try:
        t0 = time.monotonic()
        if exchange(sock) == 200:
            answered += 1
        worst = max(worst, time.monotonic() - t0)
    except OSError as error:
        print("idle connection failed: %s" % error, flush=True)
failures += min(sample, len(idle[::step])) - answered
print("idle connections sampled: %d answered of %d (slowest %.1f ms)" % (answered, min(sample, len(idle[::step])), worst * 1000), flush=True)
print("after the sample: " + status_fields(), flush=True)
print("failures: %d" % failures, flush=True)
sys.exit(1 if failures else 0)
PY
echo "site log lines: $(wc -l <"$SITE_OUT"), load average $(load_average)"
