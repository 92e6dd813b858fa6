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
sed "s#/usr/local/bin/plinqo-demo #$site #" "$units/plinqo-demo@.service" >"$dir/plinqo-demo@.service"
sed "s#/usr/local/bin/plinqo-emulator #$emulator #" "$units/plinqo-emulator.service" >"$dir/plinqo-emulator.service"
grep -q "^ExecStart=$site " "$dir/plinqo-demo@.service"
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
# Browsers reach an instance only through nginx: the instance listens on loopback.
if ! grep -qx 'Environment=PLINQO_LISTEN_ADDRESS=127.0.0.1' "$dir/plinqo-demo@.service"; then
  echo "plinqo-demo@.service: the instance must listen on loopback (PLINQO_LISTEN_ADDRESS=127.0.0.1)" >&2
  exit 1
fi
echo "units verified: plinqo-demo@.service (as plinqo-demo@8001), plinqo-emulator.service"
