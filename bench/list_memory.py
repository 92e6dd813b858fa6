#!/usr/bin/env python3
"""What one list view, and many stalled ones, make the site hold; and whether a visitor still
gets the list beside stalled readers and beside a client that keeps the service busy.

Usage: bench/list_memory.py [SCENARIO...]   (default: all)
  empty     one view of a 16 MiB reply of empty labels ({"rc":"OK","data":[{},{},...]})
  stalled   100 readers that never read a 5.9 MiB page, then 150 more views of it; then a visitor
  large     60 readers that never read a 19.7 MiB page
  greedy    the service answering in 3 s; one client with GREEDY connections of 8 pipelined
            GET /list each (1,000 by default), then 8 visitors
Environment: SITE_BIN (default build/plinqo-demo), GREEDY.

The label service is a small Python stand-in on loopback; the site runs in its public mode
against it. RSS is the site's VmRSS, sampled every 50 ms; "idle" is before the first view.
"""
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE_BIN = os.environ.get("SITE_BIN", os.path.join(REPO, "build", "plinqo-demo"))
LIST_REQUEST = b"GET /list HTTP/1.1\r\nHost: h\r\n\r\n"


class Service:
    """Token exchange and one list reply, with an optional delay before each list reply."""

    def __init__(self, body, delay=0.0):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/api/get-access-token"):
                    payload = b'{"rc":"OK","token":"t","expirt":7200}'
                else:
                    if service.delay:
                        time.sleep(service.delay)
                    payload = service.body
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        self.body = body
        self.delay = delay
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 1024
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()


class Site:
    def __init__(self, service_url):
        env = dict(os.environ, PLINQO_PUBLIC_HOST=service_url, PLINQO_DEMO_UID="u",
                   PLINQO_DEMO_PASS="p")
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(name, None)
        self.process = subprocess.Popen([SITE_BIN, "-p", "0"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        for line in self.process.stdout:
            found = re.search(rb"started on .*:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                break
        # The access log must be read, or the site stalls on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()
        self.peak = 0
        self._sampling = True
        threading.Thread(target=self._sample, daemon=True).start()

    def rss_kb(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def _sample(self):
        while self._sampling and self.process.poll() is None:
            self.peak = max(self.peak, self.rss_kb())
            time.sleep(0.05)

    def stop(self):
        self._sampling = False
        self.process.kill()
        self.process.wait()


def labels_body(count, name_length=12):
    labels = ",".join('{"name":"%s","subclass":"user1","id":"%d"}' % ("n" * name_length, i)
                      for i in range(count))
    return ('{"rc":"OK","data":[%s]}' % labels).encode()


def fetch(port, limit=120.0):
    """GET /list on a new connection, read to the end; (seconds, page bytes, error text)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as conn:
        conn.sendall(b"GET /list HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        received = []
        while True:
            part = conn.recv(1 << 20)
            if not part:
                break
            received.append(part)
    answer = b"".join(received)
    body = answer.partition(b"\r\n\r\n")[2]
    error = ""
    if b"<tbody>" not in body:
        found = re.search(rb"<body>\n(.*?)\n</body>", body, re.S)
        error = (found.group(1) if found else body[:200]).decode(errors="replace")[:200]
    return time.monotonic() - started, len(body), error


def stalled_readers(port, count, requests=LIST_REQUEST):
    readers = []
    for _ in range(count):
        conn = socket.socket()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn.connect(("127.0.0.1", port))
        conn.sendall(requests)
        readers.append(conn)
    return readers


def page_size(port):
    return fetch(port)[1]


def scenario_empty():
    body = b'{"rc":"OK","data":[{}' + b",{}" * ((16 << 20) // 3 - 12) + b"]}"
    service = Service(body)
    site = Site(service.url)
    time.sleep(0.5)
    idle = site.rss_kb()
    seconds, size, error = fetch(site.port)
    time.sleep(0.3)
    print("empty: %d empty labels (%.1f MiB reply): page %d bytes in %.1f s%s; RSS idle %d kB, "
          "peak %d kB (+%d MB), after %d kB" % (body.count(b"{}"), len(body) / 2**20, size,
                                                seconds, (", error page: " + error) if error else "",
                                                idle, site.peak, (site.peak - idle) // 1024,
                                                site.rss_kb()))
    site.stop()
    service.stop()


def scenario_stalled(labels, readers, waiting, name):
    service = Service(labels_body(labels))
    site = Site(service.url)
    time.sleep(0.5)
    idle = site.rss_kb()
    size = page_size(site.port)
    held = stalled_readers(site.port, readers)
    time.sleep(3)
    more = stalled_readers(site.port, waiting)
    time.sleep(12)
    during = site.rss_kb()
    seconds, got, error = fetch(site.port)
    print("%s: page %.1f MiB; %d readers that never read, then %d more views: RSS idle %d kB, "
          "after 15 s %d kB, peak %d kB (+%d MB); a visitor then: %s in %.1f s" % (
              name, size / 2**20, readers, waiting, idle, during, site.peak,
              (site.peak - idle) // 1024,
              ("error page: " + error) if error else "the list (%d bytes)" % got, seconds))
    for conn in held + more:
        conn.close()
    site.stop()
    service.stop()


def scenario_greedy():
    greedy = int(os.environ.get("GREEDY", "1000"))
    service = Service(labels_body(10), delay=3.0)
    site = Site(service.url)
    time.sleep(0.5)
    conns = stalled_readers(site.port, greedy, LIST_REQUEST * 8)
    time.sleep(10)
    results = [None] * 8

    def visit(i):
        try:
            results[i] = fetch(site.port, 90)
        except OSError as failure:
            results[i] = (0.0, 0, str(failure))

    visitors = [threading.Thread(target=visit, args=(i,)) for i in range(8)]
    for visitor in visitors:
        visitor.start()
    for visitor in visitors:
        visitor.join()
    listed = sum(1 for _, _, error in results if not error)
    print("greedy: %d connections of 8 pipelined GET /list, service answering in 3 s: %d of 8 "
          "visitors got the list; times %s; errors %s" % (
              greedy, listed, ", ".join("%.1f s" % r[0] for r in results),
              sorted({r[2] for r in results if r[2]})))
    for conn in conns:
        conn.close()
    site.stop()
    service.stop()


def main():
    chosen = sys.argv[1:] or ["empty", "stalled", "large", "greedy"]
    print("site: %s" % SITE_BIN)
    for name in chosen:
        if name == "empty":
            scenario_empty()
        elif name == "stalled":
            scenario_stalled(12500, 100, 150, "stalled")
        elif name == "large":
            scenario_stalled(42000, 60, 0, "large")
        elif name == "greedy":
            scenario_greedy()
        else:
            sys.exit("unknown scenario " + name)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
