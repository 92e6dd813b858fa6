#!/usr/bin/env bash
# GET / with 100 labels: the site (through the emulator) against the
# emulator's own /api/get-label-list called directly with a valid token.
#
# Usage: bench/list_page.sh            (ROUNDS=5 DURATION=10s CONNECTIONS=16 THREADS=2)
# Needs: wrk (apt-get install wrk), built build/plinqo-demo and
# build/plinqo-emulator (BUILD_DIR=... to use another build directory).
#
# Each round runs the site and the direct call (the order alternates) and a
# second direct run as the A/A pair that shows the noise, all with
# wrk --latency. Reports the median rates, their ratio, and the site's added
# p99 latency: median p99 through the site minus median p99 of the direct call.
# A last run of each side measures the CPU that the site, the emulator and wrk
# spend per request, which bounds the ratio when all three share the machine.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
LABELS=${LABELS:-100}

require_command wrk wrk
require_binaries "$SITE_BIN" "$EMULATOR_BIN"

write_seed "$RUN_DIR/seed.json" "$LABELS"
start_emulator "$RUN_DIR/seed.json"
start_site "$EMULATOR_URL"
token=$(access_token "$EMULATOR_URL")
direct_url="$EMULATOR_URL/api/get-label-list?token=$token&subclass=user1"

# Both sides must be answering with the full list, not an error.
shown=$(curl -fs "$SITE_URL/" | grep -c '<td>Bench label ' || true)
listed=$(curl -fs "$direct_url" | python3 -c 'import json,sys; r=json.load(sys.stdin); assert r["rc"]=="OK", r; print(len(r["data"]) if isinstance(r.get("data"), list) else r)' || true)
log "site $SITE_URL shows $shown labels; emulator $EMULATOR_URL lists $listed; run dir $RUN_DIR"
if [[ "$shown" != "$LABELS" ]]; then
    echo "the site does not show $LABELS labels" >&2
    exit 1
fi

wrk_args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency)
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$SITE_URL/" >/dev/null
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$direct_url" >/dev/null

site_rates=() direct_rates=() again_rates=() site_p99=() direct_p99=() again_p99=() errors=0
echo "round site_rps direct_rps direct_again_rps site/direct site_p99_ms direct_p99_ms direct_again_p99_ms load_average"
for round in $(seq "$ROUNDS"); do
    if ((round % 2)); then
        site=$(wrk_run "$RUN_DIR/wrk-site-$round.txt" "${wrk_args[@]}" "$SITE_URL/")
        direct=$(wrk_run "$RUN_DIR/wrk-direct-$round.txt" "${wrk_args[@]}" "$direct_url")
    else
        direct=$(wrk_run "$RUN_DIR/wrk-direct-$round.txt" "${wrk_args[@]}" "$direct_url")
        site=$(wrk_run "$RUN_DIR/wrk-site-$round.txt" "${wrk_args[@]}" "$SITE_URL/")
    fi
    again=$(wrk_run "$RUN_DIR/wrk-direct-again-$round.txt" "${wrk_args[@]}" "$direct_url")
    for f in site direct direct-again; do
        errors=$((errors + $(wrk_errors "$RUN_DIR/wrk-$f-$round.txt")))
    done
    site_rates+=("$site") direct_rates+=("$direct") again_rates+=("$again")
    site_p99+=("$(wrk_percentile "$RUN_DIR/wrk-site-$round.txt" 99)")
    direct_p99+=("$(wrk_percentile "$RUN_DIR/wrk-direct-$round.txt" 99)")
    again_p99+=("$(wrk_percentile "$RUN_DIR/wrk-direct-again-$round.txt" 99)")
    echo "$round $site $direct $again $(ratio "$site" "$direct") ${site_p99[-1]} ${direct_p99[-1]} ${again_p99[-1]} $(load_average)"
done

site_median=$(printf '%s\n' "${site_rates[@]}" | median)
direct_median=$(printf '%s\n' "${direct_rates[@]}" | median)
again_median=$(printf '%s\n' "${again_rates[@]}" | median)
site_p99_median=$(printf '%s\n' "${site_p99[@]}" | median)
direct_p99_median=$(printf '%s\n' "${direct_p99[@]}" | median)
again_p99_median=$(printf '%s\n' "${again_p99[@]}" | median)
echo "median site ${site_median} req/s, direct ${direct_median} req/s, direct again ${again_median} req/s"
echo "site/direct $(ratio "$site_median" "$direct_median")x (target >= 0.8x); direct A/A $(ratio "$again_median" "$direct_median")x"
echo "median p99 site ${site_p99_median} ms, direct ${direct_p99_median} ms, direct again ${again_p99_median} ms"
echo "site's added p99 at $CONNECTIONS connections: $(awk -v a="$site_p99_median" -v b="$direct_p99_median" 'BEGIN {printf "%.3f", a - b}') ms (target <= 1 ms)"
echo "failed requests (socket errors + non-2xx): $errors"
echo "site log lines: $(wc -l <"$SITE_OUT"), load average now $(load_average)"

# cpu_per_request URL NAME: prints the CPU microseconds per request of the site, the
# emulator and wrk over one more run against URL.
cpu_per_request() {
    local url=$1 out=$RUN_DIR/wrk-cpu-$2.txt tick_us site0 emulator0 wrk_cpu requests
    tick_us=$((1000000 / $(getconf CLK_TCK)))
    site0=$(cpu_ticks "$SITE_PID") emulator0=$(cpu_ticks "$EMULATOR_PID")
    wrk_cpu=$({ TIMEFORMAT='%U %S'; time wrk "${wrk_args[@]}" "$url" >"$out"; } 2>&1)
    requests=$(awk '/requests in/ {print $1}' "$out")
    awk -v n="$requests" -v tick="$tick_us" -v site=$(($(cpu_ticks "$SITE_PID") - site0)) \
        -v emulator=$(($(cpu_ticks "$EMULATOR_PID") - emulator0)) -v wrk="$wrk_cpu" \
        'BEGIN {split(wrk, w, " "); printf "%.1f %.1f %.1f\n", site * tick / n, emulator * tick / n, (w[1] + w[2]) * 1e6 / n}'
}

read -r site_cpu site_emulator_cpu site_wrk_cpu < <(cpu_per_request "$SITE_URL/" site)
read -r _ direct_emulator_cpu direct_wrk_cpu < <(cpu_per_request "$direct_url" direct)
echo "CPU per request (µs): through the site: site $site_cpu, emulator $site_emulator_cpu, wrk $site_wrk_cpu; direct: emulator $direct_emulator_cpu, wrk $direct_wrk_cpu"
echo "site/direct if the site cost no CPU at all: $(awk -v e="$site_emulator_cpu" -v w="$site_wrk_cpu" -v de="$direct_emulator_cpu" -v dw="$direct_wrk_cpu" 'BEGIN {printf "%.3f", (de + dw) / (e + w)}')x; at the measured site cost: $(awk -v s="$site_cpu" -v e="$site_emulator_cpu" -v w="$site_wrk_cpu" -v de="$direct_emulator_cpu" -v dw="$direct_wrk_cpu" 'BEGIN {printf "%.3f", (de + dw) / (s + e + w)}')x"
