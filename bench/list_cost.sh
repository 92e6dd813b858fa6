#!/usr/bin/env bash
# The list page's CPU cost against the number of labels, beside two anchors: nginx forwarding
# the same list reply (proxying the emulator's get-label-list with upstream keep-alive) and the
# emulator producing it. Then the site's memory after large pages.
#
# Usage: bench/list_cost.sh   (SIZES="100 1000 10000" ROUNDS=3 DURATION=5 CONNECTIONS=16)
# Needs: wrk, nginx, built build/plinqo-demo and build/plinqo-emulator.
#
# For every size a fresh emulator is seeded with that many labels of subclass user1, a fresh
# site runs in public mode against it, and a fresh nginx (1 worker) proxies its /api/. Each
# round runs wrk -t1 against the site's list page, the list call through nginx and the list
# call on the emulator directly, and reads the CPU time of the process that does the work from
# /proc: per request, the site's for a page, nginx's worker's for a proxied reply, the
# emulator's for a reply made. Medians over the rounds. Last, on the largest size: the site's
# RSS before and after 16 concurrent page views, and after they have been idle.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SIZES=${SIZES:-100 1000 10000}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-16}

require_command wrk wrk
require_command nginx nginx
require_binaries "$SITE_BIN" "$EMULATOR_BIN"

tick_us=$((1000000 / $(getconf CLK_TCK)))

# cpu_per_request PID URL: wrk against URL; prints µs of PID's CPU per request answered.
cpu_per_request() {
    local pid=$1 url=$2 out=$RUN_DIR/wrk.txt before requests
    before=$(cpu_ticks "$pid")
    wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" "$url" >"$out" 2>&1
    requests=$(awk '/requests in/ {print $1}' "$out")
    if (($(wrk_errors "$out") > 0)); then
        echo "failed requests against $url:" >&2
        cat "$out" >&2
        exit 1
    fi
    awk -v n="$requests" -v t=$(($(cpu_ticks "$pid") - before)) -v tick="$tick_us" \
        'BEGIN {printf "%.0f\n", t * tick / n}'
}

declare -A site_cpu nginx_cpu emulator_cpu site_rss
for size in $SIZES; do
    write_seed "$RUN_DIR/seed-$size.json" "$size"
    start_emulator "$RUN_DIR/seed-$size.json"
    start_site "$EMULATOR_URL"
    start_nginx nginx-proxy.conf.template @UPSTREAM@="127.0.0.1:$EMULATOR_PORT"
    token=$(access_token "$EMULATOR_URL")
    list_path="/api/get-label-list?token=$token&subclass=user1"
    shown=$(curl -fs "$SITE_URL/" | grep -c '<td>Bench label ' || true)
    if [[ "$shown" != "$size" ]]; then
        echo "the site shows $shown labels, not $size" >&2
        exit 1
    fi
    cmp -s <(curl -fs "$NGINX_URL$list_path") <(curl -fs "$EMULATOR_URL$list_path") ||
        { echo "nginx does not forward the list reply unchanged" >&2; exit 1; }
    wrk -t1 -c"$CONNECTIONS" -d2s "$SITE_URL/" >/dev/null

    site=() proxied=() made=()
    for round in $(seq "$ROUNDS"); do
        site+=("$(cpu_per_request "$SITE_PID" "$SITE_URL/")")
        proxied+=("$(cpu_per_request "$NGINX_WORKER" "$NGINX_URL$list_path")")
        made+=("$(cpu_per_request "$EMULATOR_PID" "$EMULATOR_URL$list_path")")
        log "$size labels, round $round: site ${site[-1]} µs, nginx ${proxied[-1]} µs, emulator ${made[-1]} µs ($(load_average))"
    done
    site_cpu[$size]=$(printf '%s\n' "${site[@]}" | median)
    nginx_cpu[$size]=$(printf '%s\n' "${proxied[@]}" | median)
    emulator_cpu[$size]=$(printf '%s\n' "${made[@]}" | median)
    site_rss[$size]=$(process_rss_kb "$SITE_PID")

    last=$size
    if [[ "$size" != "${SIZES##* }" ]]; then stop_started; fi
done

# 16 concurrent views of the largest page, then idle: what do they leave behind?
sleep 2
rss_before=$(process_rss_kb "$SITE_PID")
views=()
for _ in $(seq 16); do
    curl -fs -o /dev/null "$SITE_URL/" &
    views+=("$!")
done
wait "${views[@]}"
rss_ended=$(process_rss_kb "$SITE_PID")
sleep 3
rss_idle=$(process_rss_kb "$SITE_PID")

echo
echo "| labels | site CPU per page | nginx CPU per proxied list reply | site / nginx | emulator CPU per list reply | site / emulator | site RSS after the rounds |"
echo "|---|---|---|---|---|---|---|"
for size in $SIZES; do
    printf '| %s | %s µs | %s µs | %s× | %s µs | %s× | %s kB |\n' "$size" "${site_cpu[$size]}" \
        "${nginx_cpu[$size]}" "$(ratio "${site_cpu[$size]}" "${nginx_cpu[$size]}")" \
        "${emulator_cpu[$size]}" "$(ratio "${site_cpu[$size]}" "${emulator_cpu[$size]}")" \
        "${site_rss[$size]}"
done
sizes=($SIZES)
if ((${#sizes[@]} >= 2)); then
    previous=${sizes[-2]}
    echo "site at $last labels / at $previous: $(ratio "${site_cpu[$last]}" "${site_cpu[$previous]}")× for $(ratio "$last" "$previous")× the labels"
fi
echo "site RSS around 16 concurrent views of $last labels: before $rss_before kB, just after $rss_ended kB, idle 3 s later $rss_idle kB (idle - before: $(((rss_idle - rss_before) / 1024)) MB)"
echo "run dir $RUN_DIR, load average now $(load_average)"
