#!/usr/bin/env bash
# Connections to the label service: 10,000 views of / at 16 concurrent
# keep-alive connections to the site; the emulator must accept no more TCP
# connections than the site has concurrent requests (16).
#
# Usage: bench/service_connections.sh (VIEWS=10000 CONNECTIONS=16)
# Needs: strace (apt-get install strace), python3, iproute2's ss, built
# build/plinqo-demo and build/plinqo-emulator (BUILD_DIR=... for another).
#
# The emulator runs under strace, which records every accept/accept4 it
# makes: an exact count, unlike sampling. ss samples taken during the run
# give a second view (peak established connections towards the emulator and
# the distinct client ports seen).
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

VIEWS=${VIEWS:-10000}
CONNECTIONS=${CONNECTIONS:-16}
LABELS=${LABELS:-100}

require_command strace strace
require_command ss iproute2
require_binaries "$SITE_BIN" "$EMULATOR_BIN"

write_seed "$RUN_DIR/seed.json" "$LABELS"
start_emulator "$RUN_DIR/seed.json" strace -f --seccomp-bpf -qq -e trace=accept,accept4 -o "$RUN_DIR/accepts.strace"
start_site "$EMULATOR_URL"
log "site $SITE_URL, emulator $EMULATOR_URL (under strace), run dir $RUN_DIR"

accepted_so_far() {
    # A blocking accept shows as "<unfinished ...>" then "<... resumed> = fd".
    grep -E 'accept4?\(|accept4? resumed' "$RUN_DIR/accepts.strace" | grep -cE '= [0-9]+$' || true
}

before=$(accepted_so_far)

sample_connections() {
    while :; do
        ss -Htn state established "( dport = :$EMULATOR_PORT )" | awk '{print $3}' >>"$RUN_DIR/ss-samples.txt"
        echo "--" >>"$RUN_DIR/ss-samples.txt"
        sleep 0.1
    done
}
sample_connections &
started_pids+=($!)
sampler_pid=$!

python3 - "$SITE_PORT" "$VIEWS" "$CONNECTIONS" <<'PY'
import http.client, sys, threading, time

port, views, connections = (int(a) for a in sys.argv[1:4])
lock = threading.Lock()
counts = {"ok": 0, "failed": 0}


def viewer(share):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(share):
        try:
            conn.request("GET", "/")
            reply = conn.getresponse()
            body = reply.read()
            good = reply.status == 200 and b"<td>Bench label " in body
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            good = False
        with lock:
            counts["ok" if good else "failed"] += 1
    conn.close()


shares = [views // connections + (i < views % connections) for i in range(connections)]
started = time.monotonic()
threads = [threading.Thread(target=viewer, args=(s,)) for s in shares]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("page views: %d list pages, %d failed, %.1f s, %d client connections"
      % (counts["ok"], counts["failed"], time.monotonic() - started, connections))
sys.exit(1 if counts["failed"] else 0)
PY

kill "$sampler_pid" 2>/dev/null || true
after=$(accepted_so_far)
peak=$(awk '/^--$/ {if (n > peak) peak = n; n = 0; next} {n++} END {print peak + 0}' "$RUN_DIR/ss-samples.txt")
distinct=$(grep -v '^--$' "$RUN_DIR/ss-samples.txt" | sort -u | wc -l)
echo "connections the emulator accepted during the page views: $((after - before)) (target <= $CONNECTIONS); $after since it started"
echo "ss samples: peak $peak established towards the emulator, $distinct distinct client ports seen"
echo "emulator log lines: $(wc -l <"$RUN_DIR/emulator.out"), load average $(load_average)"
