#!/usr/bin/env bash
# The systemd units of deploy/systemd/ booted: systemd runs as PID 1 in a container made from
# the image (the same Debian base, with systemd added), the units are installed exactly as
# shipped with only the emulator's port substituted, and the emulator and two instances are
# started by systemctl. Pages are served through them, `systemctl show` reports the hardening
# in effect, and an instance killed with SIGKILL is restarted.
#   units.sh STATE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=tests/containers/podman.sh
. "$here/podman.sh" "$1"
require_image

dir=$(mktemp -d /tmp/plinqo-container-units.XXXXXX)
booted=plinqo-units-$(basename "$dir" | tr -cd 'a-zA-Z0-9')
cleanup() {
  podman rm --force --time 0 "$booted" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The image with systemd as its init; rebuilt only when the image changes.
cat >"$dir/Containerfile" <<CONTAINERFILE
FROM $image
USER root
RUN apt-get update \\
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends systemd systemd-sysv curl \\
 && rm -rf /var/lib/apt/lists/*
ENTRYPOINT ["/sbin/init"]
CMD []
CONTAINERFILE
podman build --quiet --pull=never --network host -t localhost/plinqo-demo-systemd:test "$dir" >/dev/null

read -r emulator_port < <(free_ports 1)
# The unit puts an instance's operations listener at its port plus 10000 (8001 on 18001): one
# instance takes a four-digit port, as on most hosts, the other a five-digit one.
read -r first second < <(python3 -c '
import random, socket
found, held = [], []
for ports in (range(8100, 9990), range(10000, 55000)):
    for port in random.sample(ports, 500):
        try:
            pair = [socket.socket(), socket.socket()]
            pair[0].bind(("127.0.0.1", port))
            pair[1].bind(("127.0.0.1", 10000 + port))
        except OSError:
            continue
        held += pair
        found.append(port)
        break
print(*found)')
units=$dir/units
mkdir "$units"
cp "$repo/deploy/systemd/plinqo-demo@.service" "$units/"
sed "s/--port 9011\$/--port $emulator_port/" "$repo/deploy/systemd/plinqo-emulator.service" >"$units/plinqo-emulator.service"
grep -q -- "--port $emulator_port\$" "$units/plinqo-emulator.service"
# The emulator serves plain HTTP on loopback; the instances use it directly here, where a
# demo host puts nginx in between for HTTPS.
sed "s#^PLINQO_PUBLIC_HOST=.*#PLINQO_PUBLIC_HOST=http://127.0.0.1:$emulator_port#" \
  "$repo/deploy/systemd/plinqo-demo.env.example" >"$units/plinqo-demo.env"

# systemd sets up each unit's sandbox (mount, user and network namespaces, its own seccomp
# filter), which a container's default capabilities do not allow: this container stands for a
# whole host, so it is privileged.
podman run --detach --name "$booted" --systemd=always --privileged \
  localhost/plinqo-demo-systemd:test >/dev/null
in_box() { podman exec "$booted" "$@"; }
state=""
for _ in $(seq 300); do
  state=$(in_box systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
[[ $state == running || $state == degraded ]] || { echo "systemd did not boot: '$state'" >&2; podman logs "$booted" >&2; exit 1; }

podman cp "$units/plinqo-demo@.service" "$booted:/etc/systemd/system/"
podman cp "$units/plinqo-emulator.service" "$booted:/etc/systemd/system/"
in_box install -d -m 700 /etc/plinqo-demo
podman cp "$units/plinqo-demo.env" "$booted:/etc/plinqo-demo/plinqo-demo.env"
in_box chmod 600 /etc/plinqo-demo/plinqo-demo.env
in_box systemctl daemon-reload
in_box systemctl enable --now plinqo-emulator.service "plinqo-demo@$first.service" "plinqo-demo@$second.service"

fail() {
  echo "FAILED: $*" >&2
  in_box systemctl --no-pager status plinqo-emulator.service "plinqo-demo@$first.service" "plinqo-demo@$second.service" >&2 || true
  in_box journalctl --no-pager -n 60 >&2 || true
  exit 1
}
wait_for_http "http://127.0.0.1:$emulator_port/healthz" || fail "the emulator did not answer"
for port in "$first" "$second"; do
  wait_for_http "http://127.0.0.1:$port/style.css" || fail "instance $port did not answer"
  page=$(curl -sS --noproxy '*' "http://127.0.0.1:$port/")
  grep -q '<table class="table">' <<<"$page" || fail "instance $port: no list: $page"
  edit=$(curl -sS --noproxy '*' "http://127.0.0.1:$port/edit?tpid=1")
  grep -q "http://127.0.0.1:$emulator_port/third-edit?" <<<"$edit" || fail "instance $port: no editor: $edit"
  created=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$port/new?subclass=user1&target=new")
  [[ $created == "302 http://127.0.0.1:$emulator_port/third-edit?"* ]] || fail "instance $port: a new label: $created"
  for probe in healthz:ok readyz:ready; do
    answer=$(curl -sS --noproxy '*' "http://127.0.0.1:$((port + 10000))/${probe%%:*}")
    [[ $answer == "${probe#*:}"* ]] || fail "instance $port: /${probe%%:*} answered: $answer"
  done
done

echo "--- systemctl status"
in_box systemctl --no-pager --lines=2 status plinqo-emulator.service "plinqo-demo@$first.service" "plinqo-demo@$second.service" || true
instance=plinqo-demo@$first.service
properties=(DynamicUser NoNewPrivileges ProtectSystem ProtectHome PrivateTmp PrivateDevices PrivateUsers
  ProtectProc RestrictNamespaces MemoryDenyWriteExecute CapabilityBoundingSet RestrictAddressFamilies
  SystemCallArchitectures LimitNOFILE LimitNOFILESoft TasksMax Restart)
echo "--- systemctl show $instance"
shown=$(in_box systemctl show "$instance" "${properties[@]/#/--property=}")
echo "$shown"
for expected in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  PrivateDevices=yes PrivateUsers=yes ProtectProc=invisible MemoryDenyWriteExecute=yes CapabilityBoundingSet= \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" SystemCallArchitectures=native LimitNOFILE=16384 \
  LimitNOFILESoft=16384 Restart=on-failure; do
  grep -qxF "$expected" <<<"$shown" || fail "$instance: expected $expected"
done
in_box systemctl show "$instance" --property=SystemCallFilter | grep -q 'SystemCallFilter=.*\bopenat\b' ||
  fail "$instance: no system-call filter in effect"

# What the kernel applies to the running instance.
pid=$(in_box systemctl show "$instance" --property=MainPID --value)
echo "--- the running instance (pid $pid in the container)"
status=$(in_box cat "/proc/$pid/status")
grep -E '^(Uid|NoNewPrivs|Seccomp|CapEff):' <<<"$status"
in_box grep 'open files' "/proc/$pid/limits"
grep -qE '^Uid:\s+[1-9]' <<<"$status" || fail "$instance runs as root"
grep -qE '^Seccomp:\s+2' <<<"$status" || fail "$instance runs without a seccomp filter"
grep -qE '^NoNewPrivs:\s+1' <<<"$status" || fail "$instance may gain privileges"
in_box grep -qE 'open files +16384 +16384' "/proc/$pid/limits" || fail "$instance: open files limit"

# Killed with SIGKILL, the instance comes back by itself and serves again.
in_box systemctl kill --signal=KILL "$instance"
restarted=""
for _ in $(seq 100); do
  restarted=$(in_box systemctl show "$instance" --property=MainPID --value)
  [[ $restarted != 0 && $restarted != "$pid" ]] && break
  sleep 0.1
done
[[ $restarted != 0 && $restarted != "$pid" ]] || fail "$instance was not restarted after SIGKILL"
wait_for_http "http://127.0.0.1:$first/style.css" || fail "$instance does not answer after its restart"
grep -q '<table class="table">' <(curl -sS --noproxy '*' "http://127.0.0.1:$first/") || fail "no list after the restart"
echo "--- after SIGKILL: $instance restarted as pid $restarted (NRestarts=$(in_box systemctl show "$instance" --property=NRestarts --value))"

# An instance name that is no port the unit can serve stops at once, saying why, and is not
# restarted.
refused=plinqo-demo@60000.service
in_box systemctl start "$refused" || true  # Type=exec: the shell started, then refused
for _ in $(seq 100); do
  [[ $(in_box systemctl show "$refused" --property=ActiveState --value) == failed ]] && break
  sleep 0.1
done
[[ $(in_box systemctl show "$refused" --property=ActiveState --value) == failed ]] || fail "$refused did not fail"
[[ $(in_box systemctl show "$refused" --property=NRestarts --value) == 0 ]] || fail "$refused was restarted"
in_box journalctl --no-pager -u "$refused" | grep -q 'the instance name must be a port from 1024 to 55535' ||
  fail "$refused: no line saying why"
echo "--- $refused refused: $(in_box journalctl --no-pager -o cat -u "$refused" | grep 'instance name')"
