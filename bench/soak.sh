#!/usr/bin/env bash
# Soak: MINUTES (default 10) at 256 connections over every route of the site
# against the emulator. Not part of CI.
#
# Usage: bench/soak.sh                 (MINUTES=10 CONNECTIONS=256 THREADS=2)
# Needs: wrk (apt-get install wrk), python3, built build/plinqo-demo and
# build/plinqo-emulator (BUILD_DIR=... to use another build directory).
#
# The wrk script cycles through: the list ("/" and "/list"), the embedded and
# the redirecting editor, "/new" (both forms) each followed by "/del" of the
# label it created, "/style.css" and a 404. Each answer is checked by what it
# must look like (list table, editor frame, 302 to the editor, 307 to
# "edit?tpid=" or "list", the style sheet, the 404 JSON); anything else, the
# error page included, is a failed request, as is every socket error.
# Afterwards every line the site wrote after its start-up line must be a
# well-formed JSON access-log line or a label-creation line. The site's RSS
# and threads are sampled every SAMPLE_SECONDS. Exits 1 on any failed request
# or malformed line; whether RSS is flat is read from the printed samples.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

MINUTES=${MINUTES:-10}
CONNECTIONS=${CONNECTIONS:-256}
THREADS=${THREADS:-2}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-10}
LABELS=${LABELS:-100}

require_command wrk wrk
require_binaries "$SITE_BIN" "$EMULATOR_BIN"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

write_seed "$RUN_DIR/seed.json" "$LABELS"
start_emulator "$RUN_DIR/seed.json"
start_site "$EMULATOR_URL"
log "site $SITE_URL pid $SITE_PID, emulator $EMULATOR_URL, $MINUTES min at $CONNECTIONS connections, run dir $RUN_DIR"

cat >"$RUN_DIR/soak.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end

local routes = {
  "/", "/list", "/edit?subclass=user1&tpid=tp0001", "/edit?subclass=user1&tpid=tp0002&target=new",
  "/new?subclass=user1", "/style.css", "/list", "/no-such-page", "/new?subclass=user1&target=new",
}
local next_route = 0
local doomed = {}

function init(args)
  counts = { list = 0, edit = 0, editor_redirect = 0, new = 0, del = 0, style = 0, not_found = 0, failed = 0 }
  failures = ""
end

function request()
  -- Deleting the labels this thread created keeps the list at its seeded size.
  if #doomed > 0 then
    return wrk.format(nil, "/del?tpid=" .. table.remove(doomed))
  end
  next_route = next_route % #routes + 1
  return wrk.format(nil, routes[next_route])
end

local function has(text, part) return text ~= nil and string.find(text, part, 1, true) ~= nil end

function response(status, headers, body)
  local location = headers["Location"]
  if status == 200 and has(body, '<table class="table">') then
    counts.list = counts.list + 1
  elseif status == 200 and has(body, "<iframe src=") then
    counts.edit = counts.edit + 1
  elseif status == 200 and has(headers["Content-Type"], "text/css") then
    counts.style = counts.style + 1
  elseif status == 404 and body == '{"message":"Not Found"}\n' then
    counts.not_found = counts.not_found + 1
  elseif status == 307 and location == "list" then
    counts.del = counts.del + 1
  elseif status == 307 and has(location, "edit?tpid=") then
    counts.new = counts.new + 1
    table.insert(doomed, string.sub(location, 11))
  elseif status == 302 and has(location, "/third-edit?") then
    local id = string.match(location, "[?&]tpid=([^&]*)")
    if has(location, "subclass=user1&tpid=tp000") then
      counts.editor_redirect = counts.editor_redirect + 1
    else
      counts.new = counts.new + 1
      table.insert(doomed, id)
    end
  else
    counts.failed = counts.failed + 1
    if #failures < 2000 then
      failures = failures .. status .. " " .. tostring(location) .. " " .. string.sub(body or "", 1, 200) .. "\n"
    end
  end
end

function done(summary, latency, requests)
  local total = {}
  local all_failures = ""
  for _, thread in ipairs(threads) do
    for name, n in pairs(thread:get("counts")) do total[name] = (total[name] or 0) + n end
    all_failures = all_failures .. thread:get("failures")
  end
  local e = summary.errors
  io.write(string.format("completed %d requests; socket errors connect %d read %d write %d timeout %d\n",
    summary.requests, e.connect, e.read, e.write, e.timeout))
  io.write(string.format("answers: list %d, edit page %d, editor redirect %d, new %d, del %d, style.css %d, 404 %d, unexpected %d\n",
    total.list, total.edit, total.editor_redirect, total.new, total.del, total.style, total.not_found, total.failed))
  io.write(string.format("failed requests: %d\n", total.failed + e.connect + e.read + e.write + e.timeout))
  io.write(string.format("latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
  if #all_failures > 0 then io.write("first unexpected answers:\n" .. all_failures) end
end
LUA

sample_process() {
    echo "seconds rss_kb threads load_average" >"$RUN_DIR/rss.txt"
    local start=$SECONDS
    while [[ -e /proc/$SITE_PID/status ]]; do
        echo "$((SECONDS - start)) $(process_rss_kb "$SITE_PID") $(process_threads "$SITE_PID") $(load_average)" >>"$RUN_DIR/rss.txt"
        sleep "$SAMPLE_SECONDS"
    done
}
sample_process &
started_pids+=($!)
sampler_pid=$!

wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SOAK_DURATION:-${MINUTES}m}" --timeout 30s -s "$RUN_DIR/soak.lua" "$SITE_URL" >"$RUN_DIR/wrk.txt" 2>&1 || true
echo "end $(process_rss_kb "$SITE_PID") $(process_threads "$SITE_PID") $(load_average)" >>"$RUN_DIR/rss.txt"
kill "$sampler_pid" 2>/dev/null || true
sed -n '/^completed/,$p' "$RUN_DIR/wrk.txt"
awk '/Requests\/sec/' "$RUN_DIR/wrk.txt"

log_ok=0
python3 - "$SITE_OUT" "$EMULATOR_URL" <<'PY' || log_ok=1
import json, sys

site_out, service = sys.argv[1], sys.argv[2]
lines = open(site_out, encoding="utf-8", errors="strict").read().split("\n")
if lines and lines[-1] == "":
    lines.pop()
start = next(i for i, line in enumerate(lines) if "http server started on" in line)
access, creations, bad = 0, 0, []
needed = {"time", "remote_ip", "host", "method", "uri", "user_agent", "status", "error", "latency",
          "latency_human", "bytes_in", "bytes_out"}
for line in lines[start + 1:]:
    if line.startswith(service + "/api/new-label?"):
        creations += 1
        continue
    try:
        record = json.loads(line)
        if not isinstance(record, dict) or not needed <= record.keys():
            raise ValueError("not an access-log record")
        access += 1
    except ValueError:
        bad.append(line)
print("site output: %d access-log lines (all well-formed JSON: %s), %d label-creation lines, %d other lines"
      % (access, "yes" if not bad else "NO", creations, len(bad)))
for line in bad[:5]:
    print("  not JSON: " + line[:200])
sys.exit(1 if bad else 0)
PY

echo "site RSS and threads over time (seconds rss_kb threads load_average):"
cat "$RUN_DIR/rss.txt"
labels=$(curl -fs "$EMULATOR_URL/api/get-label-list?token=$(access_token "$EMULATOR_URL")&subclass=user1" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
echo "labels left in subclass user1: $labels (seeded $LABELS)"
failed=$(awk '/^failed requests:/ {print $3}' "$RUN_DIR/wrk.txt")
if [[ "${failed:-missing}" != 0 || "$log_ok" != 0 ]]; then
    echo "soak FAILED: failed requests ${failed:-unknown}, malformed log lines: $([[ $log_ok == 0 ]] && echo no || echo yes)"
    exit 1
fi
echo "soak passed: no failed requests, every log line well-formed"
