#!/usr/bin/env python3
"""The guides hold true when run: every command block of docs/INTEGRATING.md, docs/EMULATOR.md
and the README's "Seeing the error pages" runs and prints what it says; each fault of
docs/EMULATOR.md's table, switched on while the site runs, shows what the table says, against
an emulator in strict mode; and scripts/setup on a machine without apt-get says what to do.

    guide_test.py [Class ...]   (PLINQO_BUILD_DIR: the build with the programs; default build/)
"""
import html
import http.client
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("PLINQO_BUILD_DIR", ROOT / "build")).resolve()
# The programs' behaviour must not depend on the machine running the test.
QUIET = {k: v for k, v in os.environ.items() if not re.fullmatch(
    r"(?i)(https?|all|no)_proxy|SSL_CERT_(FILE|DIR)|PLINQO_.*", k)}
DEADLINE = 90  # seconds for a page to show what it should; generous for a loaded machine


def stop_group(process):
    """Ends a process started in a session of its own, and everything it started."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
            # Children may outlive the leader: a last SIGKILL for the group.
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        except subprocess.TimeoutExpired:
            continue


class Program:
    """A built program, running until stop(), once its output matched `ready`."""

    def __init__(self, args, env, ready):
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen([str(a) for a in args], env=env, stdout=self.output,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 60
        while True:
            self.match = re.search(ready, self.text())
            if self.match:
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError(f"{args[0]} did not start:\n{self.text()}")
            time.sleep(0.05)

    def text(self):
        self.output.seek(0)
        return self.output.read().decode("utf-8", errors="replace")

    def stop(self):
        stop_group(self.process)
        self.output.close()


class Demo:
    """What scripts/demo runs, on free ports: the emulator, and the site against it (in public
    mode with an empty account, which is what -ip 127.0.0.1 amounts to, since -ip fixes the
    emulator's port at 9011)."""

    def __init__(self, token_lifetime=7200, strict=True):
        self.emulator = Program(
            [BUILD / "plinqo-emulator", "--host", "127.0.0.1", "--port", "0",
             "--token-lifetime", str(token_lifetime)] + (["--strict"] if strict else []),
            QUIET, r"listening on http://127\.0\.0\.1:(\d+)")
        self.emulator_port = int(self.emulator.match.group(1))
        try:
            self.site = Program(
                [BUILD / "plinqo-demo", "-p", "0"],
                dict(QUIET, PLINQO_PUBLIC_HOST=f"http://127.0.0.1:{self.emulator_port}",
                     PLINQO_DEMO_UID="", PLINQO_DEMO_PASS=""),
                r"http server started on \S*:(\d+)")
        except BaseException:
            self.emulator.stop()
            raise
        self.site_port = int(self.site.match.group(1))

    def stop(self):
        self.site.stop()
        self.emulator.stop()

    def logs(self):
        return f"--- site:\n{self.site.text()[-3000:]}\n--- emulator:\n{self.emulator.text()[-3000:]}"


def get(port, target, method="GET", body=None, timeout=60):
    """(status, headers, body text) of one request to 127.0.0.1:port, redirects not followed."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, target, body=body)
        reply = connection.getresponse()
        return reply.status, reply.headers, reply.read().decode("utf-8", errors="replace")
    finally:
        connection.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


ERROR_PAGE = (ROOT / "statics" / "err.html").read_text(encoding="utf-8").split("{{.}}")


def error_text(page):
    """The text of the site's error page, unescaped; None for any other page."""
    before, after = ERROR_PAGE
    if not (page.startswith(before) and page.endswith(after)):
        return None
    text = page[len(before):len(page) - len(after)]
    return None if "<" in text else html.unescape(text)


# ---------------------------------------------------------------------------------------------
# Every command block of the guides runs.

# The ports the pages' commands use. A block runs with each replaced by a free port, or, in a
# block marked `<!-- doc-test: demo -->` (it needs scripts/demo running), 9011 and 8000 by the
# ports of a demo that the test starts.
DOCUMENTED_PORTS = re.compile(r"\b(8000|8080|9011|9012|9443)\b")
MARKER = re.compile(r"<!-- doc-test: (demo|skip: .+) -->")
PAGES = {  # page: the section whose blocks run (None: the whole page)
    "docs/INTEGRATING.md": None,
    "docs/EMULATOR.md": None,
    "README.md": "### Seeing the error pages",
}


def sections_of(page, heading):
    lines = (ROOT / page).read_text(encoding="utf-8").splitlines()
    if heading is None:
        return lines
    start = lines.index(heading)
    level = len(heading.split(" ")[0])
    fenced = False
    for end in range(start + 1, len(lines)):
        if lines[end].startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(rf"#{{1,{level}}} ", lines[end]):
            return lines[start:end]
    return lines[start:]


def command_blocks(lines):
    """(line index, marker or None, text) for each ```sh or ```bash block."""
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].strip() in ("```sh", "```bash"):
            previous = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            marker = MARKER.fullmatch(previous.strip())
            end = lines.index("```", i + 1)
            blocks.append((i + 1, marker.group(1) if marker else None,
                           "\n".join(lines[i + 1:end])))
            i = end
        i += 1
    return blocks


def expected_outputs(block):
    """The texts a block promises to print: a line `# => TEXT` after the command."""
    return [m.group(1) for m in re.finditer(r"^\s*# => (.+)$", block, re.M)]


class DocumentedCommands(unittest.TestCase):
    def test_every_command_looking_block_is_fenced_to_run(self):
        # An indented block of commands would escape the runner below.
        for page, heading in PAGES.items():
            for number, line in enumerate(sections_of(page, heading), 1):
                self.assertNotRegex(line, r"^    (\S+=\S+ )*(build/|scripts/|curl |openssl )",
                                    f"{page}, line {number}: a command outside a ```sh block")

    def test_every_block_runs_and_prints_what_it_says(self):
        for page, heading in PAGES.items():
            blocks = command_blocks(sections_of(page, heading))
            self.assertTrue(blocks, f"{page}: no command blocks found")
            for line, marker, block in blocks:
                with self.subTest(page=page, line=line):
                    if marker and marker.startswith("skip"):
                        continue
                    self.run_block(block, demo=marker == "demo")

    def run_block(self, block, demo):
        demo_programs = Demo(strict=False) if demo else None
        try:
            ports = {"9011": str(demo_programs.emulator_port),
                     "8000": str(demo_programs.site_port)} if demo else {}
            text = DOCUMENTED_PORTS.sub(
                lambda m: ports.setdefault(m.group(1), str(free_port())), block)
            with tempfile.TemporaryDirectory() as work:
                for name in ("build", "docs", "deploy", "scripts", "statics"):
                    target = BUILD if name == "build" else ROOT / name
                    os.symlink(target, os.path.join(work, name))
                # Files, not pipes: what the block leaves running would hold a pipe open.
                with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
                    shell = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", text],
                                             cwd=work, env=QUIET, stdout=out_file,
                                             stderr=err_file, start_new_session=True)
                    try:
                        shell.wait(timeout=180)
                        ended = True
                    except subprocess.TimeoutExpired:
                        ended = False
                    finally:
                        stop_group(shell)  # what the block left running
                    out, err = (f.seek(0) or f.read().decode("utf-8", "replace")
                                for f in (out_file, err_file))
            shown = f"block:\n{text}\n--- stdout:\n{out}\n--- stderr:\n{err}"
            self.assertTrue(ended, f"the block did not end within 180 s\n{shown}")
            self.assertEqual(shell.returncode, 0, shown)
            position = 0
            for expected in expected_outputs(text):
                found = out.find(expected, position)
                self.assertGreaterEqual(found, 0, f"expected {expected!r} (in order)\n{shown}")
                position = found + len(expected)
        finally:
            if demo_programs:
                demo_programs.stop()


# ---------------------------------------------------------------------------------------------
# Each fault of docs/EMULATOR.md's table, switched on while the site runs, shows what the table
# says.

def emulator_fault_table():
    """Fault name -> its row's last cell ("What the site shows")."""
    text = (ROOT / "docs" / "EMULATOR.md").read_text(encoding="utf-8")
    table = text[text.index("| Fault | Value |"):]
    rows = {}
    for line in table.splitlines()[2:]:
        if not line.startswith("| `"):
            break
        cells = [c.strip() for c in line.strip("|").split(" | ")]
        rows[cells[0].strip("`")] = cells[-1]
    return rows


def thumbnail_of(page):
    return html.unescape(re.search(r"<img class=\"thumb\" src='([^']*)'", page).group(1))


def editor_of(page):
    return html.unescape(re.search(r'<iframe src="([^"]*)"', page).group(1))


def path_of(url):
    return re.sub(r"^https?://[^/]+", "", url)


# name: the row's name; faults: the control route's body; target: the site's page; shows: in the
# page (an error page's text, or a text of the usual page); table: in the table's cell.
LIST = "快递面单"  # a sample label: the list as usual
ROWS = [
    dict(name="refuse-credentials", faults=[{"name": "refuse-credentials"}], exchange=True,
         shows="用户名或密码错误", table='error page "用户名或密码错误"'),
    dict(name="err-without-message", exchange=True,
         faults=[{"name": "err-without-message", "path": "/api/get-access-token"}],
         shows='access token reply: "errmsg" is missing',
         table='on the token exchange: error page `access token reply: "errmsg" is missing`'),
    dict(name="err-without-message",
         faults=[{"name": "err-without-message", "path": "/api/get-label-list"}],
         shows="", table="on a label call: the error page with an empty text"),
    dict(name="expired-token", faults=[{"name": "expired-token"}],
         shows="token无效或已过期", table='error page "token无效或已过期"'),
    dict(name="token-lifetime", faults=[{"name": "token-lifetime", "value": "0"}], exchange=True,
         shows="token无效或已过期", table='with 0: error page "token无效或已过期"'),
    dict(name="delay", faults=[{"name": "delay", "value": "300"}], page=LIST,
         table="the page, that much later"),
    # Well past the site's 30 s, so that its time-out, not the reply, comes first.
    dict(name="delay", faults=[{"name": "delay", "value": "32000", "path": "/api/get-label-list"}],
         shows="no complete reply within 30000 ms",
         table='above 30000, the error page "no complete reply within 30000 ms"'),
    dict(name="truncate", faults=[{"name": "truncate", "path": "/api/get-label-list"}],
         shows="transfer closed with", table="transfer closed with N bytes remaining to read"),
    dict(name="html-error", faults=[{"name": "html-error", "value": "502"}],
         shows="invalid character '<' looking for beginning of value",
         table="error page \"invalid character '<' looking for beginning of value\""),
    dict(name="drop", faults=[{"name": "drop", "path": "/api/get-label-list"}],
         shows="Empty reply from server", table='error page "...: Empty reply from server"'),
    dict(name="large-body", faults=[{"name": "large-body", "value": "16"}], page=LIST,
         table="up to 16: the page as usual"),
    dict(name="large-body", faults=[{"name": "large-body", "value": "17"}],
         shows="reply body larger than 16777216 bytes",
         table='from 17: error page "reply body larger than 16777216 bytes"'),
    dict(name="frame-options", faults=[{"name": "frame-options", "value": "DENY"}],
         target="/edit?subclass=user1&tpid=1", page="<iframe src=",
         editor_header=("X-Frame-Options", "DENY"),
         table="the site's pages are unchanged; the browser leaves the editor frame empty"),
    dict(name="frame-ancestors", faults=[{"name": "frame-ancestors", "value": "'none'"}],
         target="/edit?subclass=user1&tpid=1", page="<iframe src=",
         editor_header=("Content-Security-Policy", "frame-ancestors 'none'"),
         table="as `frame-options`, for the origins the list leaves out"),
    dict(name="clock-offset", faults=[{"name": "clock-offset", "value": "+7201"}],
         shows="token无效或已过期",
         table='set while the site holds a token, `+7201` (more than the lifetime) makes every '
               'call fail with "token无效或已过期" until the site\'s own expiry'),
    dict(name="missing-thumbnails", faults=[{"name": "missing-thumbnails"}], page=LIST,
         thumbnail_status=404, table="the list page as usual; the browser shows placeholder"),
    dict(name="close-after-acting",
         faults=[{"name": "close-after-acting", "path": "/api/new-label"}],
         target="/new?subclass=user1", shows="Empty reply from server", labels_added=1,
         table='with `@/api/new-label`, "new": error page "...: Empty reply from server", and '
               'exactly one label created'),
]


class FaultsOnARunningSite(unittest.TestCase):
    """Two demos, as `scripts/demo` and `scripts/demo -t 2` run them: the faults of the token
    exchange show only once the site exchanges again, so those run where tokens last 2 s. Both
    emulators are strict, so every request the site makes keeps the protocol's rules."""

    @classmethod
    def setUpClass(cls):
        cls.demos = {}
        for exchange, lifetime in ((False, 7200), (True, 2)):
            cls.demos[exchange] = Demo(token_lifetime=lifetime, strict=True)

    @classmethod
    def tearDownClass(cls):
        for demo in cls.demos.values():
            demo.stop()

    def test_every_fault_of_the_table_has_a_row_here(self):
        self.assertEqual(sorted(emulator_fault_table()), sorted({row["name"] for row in ROWS}))

    def test_each_fault_shows_what_the_table_says(self):
        table = emulator_fault_table()
        for row in ROWS:
            with self.subTest(row=row["name"], faults=row["faults"]):
                self.assertIn(row["table"], table[row["name"]], "the row of docs/EMULATOR.md")
                if row.get("exchange"):
                    self.assertIn("the next token exchange", table[row["name"]],
                                  "the table says this fault waits for an exchange")
                self.check_row(self.demos[bool(row.get("exchange"))], row)

    def await_page(self, demo, target, accept, what):
        deadline = time.monotonic() + DEADLINE
        while True:
            status, _, page = get(demo.site_port, target)
            if status == 200 and accept(page):
                return page
            if time.monotonic() > deadline:
                self.fail(f"{target} never showed {what}; last:\n{page[:1500]}\n{demo.logs()}")
            time.sleep(0.2)

    def labels(self, demo):
        return json.loads(get(demo.emulator_port, "/healthz")[2])["labels"]

    def check_row(self, demo, row):
        usual = lambda page: error_text(page) is None and LIST in page
        self.await_page(demo, "/", usual, "the list (before the fault)")
        before = self.labels(demo)
        status, _, body = get(demo.emulator_port, "/_emulator/faults", "PUT",
                              json.dumps(row["faults"]))
        self.assertEqual(status, 200, body)
        try:
            target = row.get("target", "/")
            if "shows" in row:
                page = self.await_page(
                    demo, target, lambda p: error_text(p) is not None and (
                        row["shows"] in error_text(p) if row["shows"] else error_text(p) == ""),
                    f"the error page {row['shows']!r}")
            else:
                page = self.await_page(demo, target,
                                       lambda p: error_text(p) is None and row["page"] in p,
                                       f"its usual page with {row['page']!r}")
            if "editor_header" in row:
                name, value = row["editor_header"]
                status, headers, _ = get(demo.emulator_port, path_of(editor_of(page)))
                self.assertEqual((status, headers.get(name)), (200, value))
                jump, headers, _ = get(demo.site_port, target + "&target=new")
                self.assertEqual((jump, headers.get("Location")), (302, editor_of(page)),
                                 "the jump still leads to the editor")
            if "thumbnail_status" in row:
                status, headers, _ = get(demo.emulator_port, path_of(thumbnail_of(page)))
                self.assertEqual((status, headers.get("Content-Type")),
                                 (row["thumbnail_status"], "image/svg+xml"))
            if "labels_added" in row:
                self.assertEqual(self.labels(demo), before + row["labels_added"])
        finally:
            get(demo.emulator_port, "/_emulator/faults", "DELETE")
        self.await_page(demo, "/", usual, "the list again, the fault off")


# ---------------------------------------------------------------------------------------------

class GlossaryAgainstTheEmulator(unittest.TestCase):
    def test_the_patterns_with_field_spell_the_emulators_messages(self):
        glossary = (ROOT / "docs" / "GLOSSARY.md").read_text(encoding="utf-8")
        patterns = [line.split("|")[1].strip() for line in glossary.splitlines()
                    if line.startswith("| ") and "FIELD" in line.split("|")[1]]
        demo = Demo()
        try:
            token = json.loads(get(demo.emulator_port,
                                   "/api/get-access-token?userid=&passwd=")[2])["token"]
            for field, query in (("width", "name=n&width=0&height=1&dpi=1"),
                                 ("name", "name=%FF&width=1&height=1&dpi=1")):
                reply = json.loads(get(demo.emulator_port, f"/api/new-label?token={token}&refid=&"
                                       f"{query}&subclass=user1")[2])
                spelled = [p.replace("FIELD", field) for p in patterns]
                self.assertIn(reply["errmsg"], spelled, "docs/GLOSSARY.md")
        finally:
            demo.stop()


class SetupWithoutAptGet(unittest.TestCase):
    def test_it_names_the_packages_and_what_to_do_instead(self):
        with tempfile.TemporaryDirectory() as tools:
            # A machine with a shell and the usual tools, but neither apt-get nor dpkg.
            for tool in ("bash", "dirname", "grep", "id", "cat", "env"):
                os.symlink(subprocess.check_output(["bash", "-c", f"command -v {tool}"],
                                                   text=True).strip(),
                           os.path.join(tools, tool))
            result = subprocess.run(["bash", str(ROOT / "scripts" / "setup"), "--for", "demo"],
                                    env=dict(QUIET, PATH=tools), capture_output=True, text=True,
                                    timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("command not found", result.stderr)
        for said in ("this machine has no apt-get", "libboost1.81-dev", "libcurl4-openssl-dev",
                     "PLINQO_SKIP_PACKAGES=1", "container image"):
            self.assertIn(said, result.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
