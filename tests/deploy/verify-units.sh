#!/usr/bin/env bash
# Checks the systemd units of deploy/systemd/ offline with `systemd-analyze verify`, as
# installed: the template as one instance, each ExecStart pointing at the built binary.
# Any complaint fails, warnings included, since systemd ignores what it does not understand.
#   verify-units.sh PLINQO_DEMO PLINQO_EMULATOR
set -euo pipefail
units=$(cd "$(dirname "$0")/../../deploy/systemd" && pwd)
site=$(realpath "$1")
emulator=$(realpath "$2")

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#exec /usr/local/bin/plinqo-demo #exec $site #" "$units/plinqo-demo@.service" >"$dir/plinqo-demo@.service"
sed "s#/usr/local/bin/plinqo-emulator #$emulator #" "$units/plinqo-emulator.service" >"$dir/plinqo-emulator.service"
grep -q "exec $site " "$dir/plinqo-demo@.service"
grep -q "^ExecStart=$emulator " "$dir/plinqo-emulator.service"
ln -s plinqo-demo@.service "$dir/plinqo-demo@8001.service"

if ! complaints=$(cd "$dir" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  ./plinqo-demo@8001.service ./plinqo-emulator.service 2>&1); then
  printf 'systemd-analyze verify failed:\n%s\n' "$complaints" >&2
  exit 1
fi
if [[ -n "$complaints" ]]; then
  printf 'systemd-analyze verify complained:\n%s\n' "$complaints" >&2
  exit 1
fi
# Two descriptors per open connection: systemd's default soft limit of 1,024 would cap an
# instance at about 500 connections.
open_files=$(sed -n 's/^LimitNOFILE=//p' "$dir/plinqo-demo@.service")
if ! [[ "$open_files" =~ ^[0-9]+$ ]] || ((open_files < 16384)); then
  echo "plinqo-demo@.service: LimitNOFILE must be at least 16384, not '${open_files:-1024 (the default)}'" >&2
  exit 1
fi
# The instance's start command as systemd runs it (continued lines joined, %i and $$ replaced),
# with a stand-in program that prints what it was given: every instance port from 1024 to 55535
# gets its metrics listener at the port plus 10000, anything else stops at once with status 2
# (RestartPreventExitStatus) and a line naming the rule.
script=$(sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' "$units/plinqo-demo@.service" |
  sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'\$/\1/p")
[[ -n "$script" ]] || { echo "plinqo-demo@.service: no ExecStart=/bin/sh -c '...'" >&2; exit 1; }
grep -qx 'RestartPreventExitStatus=2' "$units/plinqo-demo@.service" ||
  { echo "plinqo-demo@.service: a refused instance name would be restarted" >&2; exit 1; }
printf '#!/bin/sh\necho "$PLINQO_METRICS_ADDRESS $*"\n' >"$dir/stand-in"
chmod +x "$dir/stand-in"
start_instance() { # INSTANCE [METRICS_ADDRESS]: what the stand-in printed, or the refusal
  local run=${script//\$\$/\$}
  run=${run//%i/$1}
  run=${run//\/usr\/local\/bin\/plinqo-demo/$dir/stand-in}
  local out status=0
  if [[ -n "$2" ]]; then
    out=$(PLINQO_METRICS_ADDRESS=$2 sh -c "$run" 2>&1) || status=$?
  else
    out=$(env -u PLINQO_METRICS_ADDRESS sh -c "$run" 2>&1) || status=$?
  fi
  echo "$out (status $status)"
}
while IFS='|' read -r instance given expected; do
  found=$(start_instance "$instance" "$given")
  if [[ "$found" != "$expected" ]]; then
    printf 'plinqo-demo@%s: expected "%s", found "%s"\n' "$instance" "$expected" "$found" >&2
    exit 1
  fi
done <<'ROWS'
8001||127.0.0.1:18001 -p 8001 (status 0)
1024||127.0.0.1:11024 -p 1024 (status 0)
10000||127.0.0.1:20000 -p 10000 (status 0)
55535||127.0.0.1:65535 -p 55535 (status 0)
8001|[::1]:9464|[::1]:9464 -p 8001 (status 0)
55536||plinqo-demo@55536: the instance name must be a port from 1024 to 55535 (its metrics listener takes that port plus 10000) (status 2)
1023||plinqo-demo@1023: the instance name must be a port from 1024 to 55535 (its metrics listener takes that port plus 10000) (status 2)
08001||plinqo-demo@08001: the instance name must be a port from 1024 to 55535 (its metrics listener takes that port plus 10000) (status 2)
site||plinqo-demo@site: the instance name must be a port from 1024 to 55535 (its metrics listener takes that port plus 10000) (status 2)
ROWS
# Browsers reach an instance only through nginx: the instance listens on loopback.
if ! grep -qx 'Environment=PLINQO_LISTEN_ADDRESS=127.0.0.1' "$dir/plinqo-demo@.service"; then
  echo "plinqo-demo@.service: the instance must listen on loopback (PLINQO_LISTEN_ADDRESS=127.0.0.1)" >&2
  exit 1
fi
echo "units verified: plinqo-demo@.service (as plinqo-demo@8001), plinqo-emulator.service"
