#!/usr/bin/env bash
# The container tests' shared setup: makes the Debian base images locally when they are missing
# (mmdebstrap, then `podman import` as debian:bookworm and debian:bookworm-slim, since no
# registry is asked), then builds the image of the shipped Containerfile once, and prints its
# size and what takes it.
#   image.sh STATE_DIR
# Skips (status 77) only when this machine cannot run containers at all; the tests that use
# the image then skip too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=tests/containers/podman.sh
. "$here/podman.sh" "$1"

rm -f "$containers_state/unusable"
unusable() {
  echo "$*" >"$containers_state/unusable"
  skip "$*"
}
command -v podman >/dev/null || unusable "podman is not installed (scripts/setup installs it)"
command -v mmdebstrap >/dev/null || unusable "mmdebstrap is not installed (scripts/setup installs it)"
# Containers need namespaces; inside some sandboxes even root may not make them.
unshare --mount --pid --net --fork true 2>/dev/null || unusable "this machine does not let $(id -un) create namespaces"

started=$SECONDS
if ! podman image exists debian:bookworm-slim || ! podman image exists debian:bookworm; then
  # One minimal Debian 12 in the manner of the slim image (no manuals, no documentation, no
  # package lists) stands in for both: the build stage installs what it needs anyway.
  tarball=$containers_state/bookworm.tar
  # merged-usr: /usr merged by a hook, as in Debian's own images, not by the usrmerge package
  # and the perl it would bring.
  mmdebstrap --variant=minbase --format=tar --quiet --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
    bookworm "$tarball" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main"
  podman import --quiet --change 'CMD ["bash"]' \
    --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    "$tarball" debian:bookworm-slim >/dev/null
  podman tag debian:bookworm-slim debian:bookworm
  rm -f "$tarball"
  echo "base images made in $((SECONDS - started)) s"
fi

built=$SECONDS
podman build --quiet --pull=never --network host -t "$image" -f "$repo/Containerfile" "$repo" >/dev/null
podman image prune --force >/dev/null
echo "image built in $((SECONDS - built)) s"
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "image $image: $((size / 1000000)) MB"
echo "largest packages (kB installed):"
podman run --rm --entrypoint dpkg-query "$image" -W -f '${Installed-Size}\t${Package}\n' | sort -rn | head -12
echo "the programs (bytes):"
podman run --rm --entrypoint sh "$image" -c 'wc -c /usr/local/bin/plinqo-*'
