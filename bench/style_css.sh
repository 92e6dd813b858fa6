#!/usr/bin/env bash
# GET /style.css: the site against nginx serving the same bytes.
#
# Usage: bench/style_css.sh            (ROUNDS=5 DURATION=10s CONNECTIONS=64 THREADS=2)
# Needs: wrk (apt-get install wrk), nginx (apt-get install nginx), a built
# build/plinqo-demo (BUILD_DIR=... to use another build directory).
#
# A 2 s warm-up of each comes first. Both servers run on loopback on free ports and log every request: the site
# to a file, nginx to its access log. Each round runs site, nginx and nginx
# again (the order of the first two alternates; the nginx pair is an A/A
# run of the anchor that shows the noise), so all three
# see the same machine load. Prints one line per round and the medians.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}

require_command wrk wrk
require_command nginx nginx
require_binaries "$SITE_BIN"

start_site "" # no label service: these routes never reach it
mkdir -p "$RUN_DIR/docroot"
curl -fs "$SITE_URL/style.css" -o "$RUN_DIR/docroot/style.css"
start_nginx nginx.conf.template @ROOT@="$RUN_DIR/docroot"
cmp <(curl -fs "$NGINX_URL/style.css") "$RUN_DIR/docroot/style.css"
log "site $SITE_URL, nginx $NGINX_URL, $(stat -c %s "$RUN_DIR/docroot/style.css") bytes, run dir $RUN_DIR"

wrk_args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION")
site_rates=() nginx_rates=() nginx_again_rates=() errors=0
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$SITE_URL/style.css" >/dev/null
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$NGINX_URL/style.css" >/dev/null
echo "round site_rps nginx_rps nginx_again_rps site/nginx load_average"
for round in $(seq "$ROUNDS"); do
    # Alternate which side goes first so neither always follows the other.
    if ((round % 2)); then
        site=$(wrk_run "$RUN_DIR/wrk-site-$round.txt" "${wrk_args[@]}" "$SITE_URL/style.css")
        nginx=$(wrk_run "$RUN_DIR/wrk-nginx-$round.txt" "${wrk_args[@]}" "$NGINX_URL/style.css")
    else
        nginx=$(wrk_run "$RUN_DIR/wrk-nginx-$round.txt" "${wrk_args[@]}" "$NGINX_URL/style.css")
        site=$(wrk_run "$RUN_DIR/wrk-site-$round.txt" "${wrk_args[@]}" "$SITE_URL/style.css")
    fi
    again=$(wrk_run "$RUN_DIR/wrk-nginx-again-$round.txt" "${wrk_args[@]}" "$NGINX_URL/style.css")
    for f in site nginx nginx-again; do
        errors=$((errors + $(wrk_errors "$RUN_DIR/wrk-$f-$round.txt")))
    done
    site_rates+=("$site") nginx_rates+=("$nginx") nginx_again_rates+=("$again")
    echo "$round $site $nginx $again $(ratio "$site" "$nginx") $(load_average)"
done

site_median=$(printf '%s\n' "${site_rates[@]}" | median)
nginx_median=$(printf '%s\n' "${nginx_rates[@]}" | median)
again_median=$(printf '%s\n' "${nginx_again_rates[@]}" | median)
echo "median site ${site_median} req/s, nginx ${nginx_median} req/s, nginx again ${again_median} req/s"
echo "site/nginx $(ratio "$site_median" "$nginx_median")x (target >= 1.0x); nginx A/A $(ratio "$again_median" "$nginx_median")x"
echo "failed requests (socket errors + non-2xx): $errors"
echo "site log lines: $(wc -l <"$SITE_OUT"), nginx log lines: $(wc -l <"$RUN_DIR/nginx/access.log"), load average now $(load_average)"
