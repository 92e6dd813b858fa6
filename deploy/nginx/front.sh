#!/bin/sh
# The front image's start: fills the "Settings" of the shipped site configurations in from the
# environment, as one would edit them on a host, checks them, and runs nginx in the foreground.
#   PLINQO_FRONT_NAME          the site's name (server_name; default localhost)
#   PLINQO_FRONT_HTTPS_PORT    HTTPS port (443); PLINQO_FRONT_HTTP_PORT: the redirecting one (80)
#   PLINQO_FRONT_INSTANCES     the site instances, address:port separated by blanks
#                              (127.0.0.1:8001 127.0.0.1:8002)
#   PLINQO_SERVICE_ORIGIN      the label service's origin (https://labels.example.com)
#   PLINQO_EMULATOR_HTTPS_PORT set for a demo: the emulator over HTTPS on this port, under the
#                              same name, passed to PLINQO_EMULATOR_ADDRESS (127.0.0.1:9011)
# The certificate is /etc/ssl/plinqo-demo/fullchain.pem and privkey.pem; it waits 60 s for them.
set -eu
name=${PLINQO_FRONT_NAME:-localhost}
https_port=${PLINQO_FRONT_HTTPS_PORT:-443}
http_port=${PLINQO_FRONT_HTTP_PORT:-80}
instances=${PLINQO_FRONT_INSTANCES:-127.0.0.1:8001 127.0.0.1:8002}
origin=${PLINQO_SERVICE_ORIGIN:-https://labels.example.com}
emulator_port=${PLINQO_EMULATOR_HTTPS_PORT:-}
emulator=${PLINQO_EMULATOR_ADDRESS:-127.0.0.1:9011}
shipped=/usr/local/share/plinqo-demo/nginx
sites=/etc/nginx/sites-enabled
certificates=/etc/ssl/plinqo-demo

waited=0
while [ ! -s "$certificates/fullchain.pem" ] || [ ! -s "$certificates/privkey.pem" ]; do
  waited=$((waited + 1))
  if [ "$waited" -gt 300 ]; then
    echo "plinqo-front: no certificate in $certificates" >&2
    exit 1
  fi
  sleep 0.2
done

# Without IPv6 on the host, nginx could not listen on [::].
ipv6=yes
[ -s /proc/net/if_inet6 ] || ipv6=no
listen() { # FILE SHIPPED_PORT PORT
  sed -i -e "s/listen $2\([ ;]\)/listen $3\1/" -e "s/listen \[::\]:$2\([ ;]\)/listen [::]:$3\1/" "$1"
  [ "$ipv6" = yes ] || sed -i '/listen \[::\]/d' "$1"
}

site=$sites/plinqo-demo.conf
awk -v instances="$instances" '
  /^    server 127\.0\.0\.1:[0-9]+ / {
    if (!done) {
      count = split(instances, list, " ")
      for (i = 1; i <= count; i++) print "    server " list[i] " max_fails=1 fail_timeout=10s;"
      done = 1
    }
    next
  }
  { print }' "$shipped/plinqo-demo.conf" >"$site"
sed -i -e "s/server_name demo\.example\.com;/server_name $name;/" \
  -e "s#\"https://labels\.example\.com\"#\"$origin\"#" "$site"
listen "$site" 443 "$https_port"
listen "$site" 80 "$http_port"

if [ -n "$emulator_port" ]; then
  sed -e "s/server_name labels\.demo\.example\.com;/server_name $name;/" \
    -e "s#proxy_pass http://127\.0\.0\.1:9011;#proxy_pass http://$emulator;#" \
    "$shipped/plinqo-emulator.conf" >"$sites/plinqo-emulator.conf"
  listen "$sites/plinqo-emulator.conf" 443 "$emulator_port"
fi

nginx -t -q
exec nginx -g 'daemon off;'
