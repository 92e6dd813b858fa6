# The site, the emulator and the doctor in one small image:
#   podman build -t plinqo-demo:1.1.0 .      (or docker build; the tag is the release of CMakeLists.txt)
#   podman run --rm -p 8000:8000 -e PLINQO_PUBLIC_HOST=https://labels.example \
#     -e PLINQO_DEMO_UID=… -e PLINQO_DEMO_PASS=… plinqo-demo:1.1.0
# Settings are the site's environment variables (PLINQO_PUBLIC_HOST, PLINQO_DEMO_UID,
# PLINQO_DEMO_PASS, and SSL_CERT_FILE to trust a CA of one's own); the arguments are the site's
# options and replace the default `-p 8000` (`-p PORT`, `-ip ADDRESS` for an on-premises server).
# The emulator and the doctor are run by naming them:
#   podman run --rm --entrypoint plinqo-emulator plinqo-demo:1.1.0 --host 0.0.0.0
# The image runs as user 10001 and writes nothing, so it runs with a read-only root file system.

FROM debian:bookworm AS build
# The same package list as scripts/setup --for demo.
COPY scripts/packages/build.txt /tmp/build-packages.txt
RUN apt-get update \
 && grep -v '^[[:space:]]*\(#\|$\)' /tmp/build-packages.txt \
    | DEBIAN_FRONTEND=noninteractive xargs apt-get install -y -q --no-install-recommends \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY cmake cmake
COPY src src
COPY statics statics
COPY tools tools
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLINQO_WERROR=ON \
      -DPLINQO_BUILD_TESTS=OFF -DPLINQO_BUILD_BENCH=OFF \
 && cmake --build /build --target plinqo-demo plinqo-emulator plinqo-doctor \
 && mkdir /out \
 && strip -o /out/plinqo-demo /build/plinqo-demo \
 && strip -o /out/plinqo-emulator /build/plinqo-emulator \
 && strip -o /out/plinqo-doctor /build/plinqo-doctor
# The Debian packages that hold the libraries the programs load: the runtime stage installs
# those and nothing else.
RUN for program in /out/*; do ldd "$program"; done \
    | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u \
    | while read -r library; do dpkg -S "$library" 2>/dev/null || dpkg -S "$(realpath "$library")"; done \
    | cut -d: -f1 | sort -u >/out/runtime-packages.txt \
 && cat /out/runtime-packages.txt

FROM debian:bookworm-slim
ARG VERSION=1.1.0
LABEL org.opencontainers.image.title="plinqo-demo" \
      org.opencontainers.image.description="A reference web site that works with the Plinqo label-editing service, with its service emulator and its doctor" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.source="https://github.com/plinqo/plinqo-demo" \
      org.opencontainers.image.licenses="MIT"
COPY --from=build /out/runtime-packages.txt /tmp/runtime-packages.txt
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive xargs apt-get install -y -q --no-install-recommends ca-certificates \
    </tmp/runtime-packages.txt \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/* /var/log/apt /var/log/dpkg.log /tmp/runtime-packages.txt
COPY --from=build /out/plinqo-demo /out/plinqo-emulator /out/plinqo-doctor /usr/local/bin/
# Liveness and readiness for orchestrators, with bash instead of curl: plinqo-probe live|ready.
COPY deploy/plinqo-probe /usr/local/bin/
USER 10001:10001
EXPOSE 8000
ENTRYPOINT ["/usr/local/bin/plinqo-demo"]
CMD ["-p", "8000"]
