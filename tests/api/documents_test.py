#!/usr/bin/env python3
"""The documents beside the code: the glossary holds every Chinese text a user meets, the
release number is the same wherever it is written, and every test the threat model names
exists."""
import json
import os
import pathlib
import re
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GLOSSARY = ROOT / "docs" / "GLOSSARY.md"
THREATS = ROOT / "docs" / "THREATS.md"

# Han characters, and the CJK and full-width punctuation written between them.
CJK = r"\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef"
CHINESE_SPAN = re.compile(f"[{CJK}](?:[^\\n]*[{CJK}])?")
# What separates two texts: in a page, line breaks, markup and the template's {{...}}; in a
# string literal, line breaks, quotes, markup, and the places where fmt puts a value in.
PAGE_SEPARATORS = re.compile(r"\n|<[^>]*>|\{\{[^}]*\}\}")
LITERAL_SEPARATORS = re.compile(r'\\n|\\"|<[^>]*>|\{[^}]*\}|%[ds]')
STRING_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def chinese_texts(text, separators):
    """The Chinese texts of a piece of text, each a span from its first to its last Chinese
    character, never across a separator."""
    for piece in separators.split(text):
        for match in CHINESE_SPAN.finditer(piece):
            found = match.group(0).strip()
            # "编辑(嵌入)": a bracket opened inside the text closes with it.
            if found.count("(") > found.count(")") and piece[match.end():].startswith(")"):
                found += ")"
            yield found


def program_texts():
    """(where, text) for every Chinese text of the pages and style sheet, and of the string
    literals of the programs: the site, the doctor and the emulator, whose messages and pages
    the site shows."""
    for path in sorted((ROOT / "statics").iterdir()):
        for text in chinese_texts(path.read_text(encoding="utf-8"), PAGE_SEPARATORS):
            yield path.relative_to(ROOT), text
    for folder in ("src", "tools/emulator"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            for literal in STRING_LITERAL.findall(path.read_text(encoding="utf-8")):
                for text in chinese_texts(literal, LITERAL_SEPARATORS):
                    yield path.relative_to(ROOT), text


def project_version():
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(\S+ VERSION (\d+\.\d+\.\d+)", cmake).group(1)


class Glossary(unittest.TestCase):
    def test_the_search_finds_the_known_texts(self):
        found = {text for _, text in program_texts()}
        for known in ("服务器启动失败", "编辑(嵌入)", "用户名或密码错误", "嵌入普林克到IFRAME中"):
            self.assertIn(known, found)
        self.assertEqual(list(chinese_texts('a {} 端口 {}\\n下一行', LITERAL_SEPARATORS)),
                         ["端口", "下一行"])

    def test_every_chinese_text_is_in_the_glossary(self):
        # The Chinese column: the first cell of each table row.
        entries = [line.split("|")[1].strip()
                   for line in GLOSSARY.read_text(encoding="utf-8").splitlines()
                   if line.startswith("| ")]
        missing = sorted({f"{where}: {text}" for where, text in program_texts()
                          if not any(text in entry for entry in entries)})
        self.assertEqual(missing, [], "Chinese texts missing from docs/GLOSSARY.md")


class Version(unittest.TestCase):
    def test_changelog_and_api_descriptions_carry_the_projects_release(self):
        version = project_version()
        changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
        self.assertEqual(re.search(r"^## \[(\d+\.\d+\.\d+)\]", changelog, re.M).group(1), version,
                         "the newest release in CHANGELOG.md")
        for name in ("service-api.yaml", "emulator-api.yaml"):
            document = (ROOT / "docs" / name).read_text(encoding="utf-8")
            self.assertEqual(re.search(r"^  version: (\S+)$", document, re.M).group(1), version,
                             name)

    def test_the_image_is_tagged_and_labelled_with_the_release_everywhere(self):
        # Where a reader builds, runs or deploys the images: one tag, the release's.
        version = project_version()
        places = ["README.md", "Containerfile", "deploy/compose/compose.yaml",
                  "deploy/kubernetes/site.yaml", "deploy/kubernetes/front.yaml"]
        image = re.compile(r"(?:-t |image: |--entrypoint \S+ |\.env |env-file \S+ )"
                           r"(?:localhost/)?(plinqo-demo(?:-front)?)(?::(\S+))?(?=[\s`]|$)")
        found = 0
        for place in places:
            text = (ROOT / place).read_text(encoding="utf-8")
            for match in image.finditer(text):
                found += 1
                self.assertEqual(match.group(2), version, f"{place}: {match.group(0)!r}")
        self.assertGreaterEqual(found, 8)
        label = re.search(r"^ARG VERSION=(\S+)$", (ROOT / "Containerfile").read_text(), re.M)
        self.assertEqual(label.group(1), version, "the image's version label (Containerfile)")


# How docs/THREATS.md names a test: `binary: Suite.Case/Row`, the binary, the row or the case
# ("…") may be left out; `ctest_name: 'title'` for a node test; or a ctest name alone.
GTEST_NAME = re.compile(r"^(?:(\w+): )?([A-Z]\w*)\.(\w+|…)(?:/(\w+))?$")
TITLED_TEST = re.compile(r"^(\w+): '(.+)'$")
CTEST_NAME = re.compile(r"^(?:deploy|container|browser|prometheus)_\w+$|^\w+_tests?$")
LEGEND = {"binary: Suite.Case", "file: 'title'"}


def registered_tests():
    """The names and the binaries of the tests the build registers with ctest."""
    build = os.environ.get("PLINQO_BUILD_DIR", str(ROOT / "build"))
    listing = subprocess.run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    names = [test["name"] for test in tests]
    binaries = {os.path.basename(test["command"][0]) for test in tests if test.get("command")}
    return names, binaries


class ThreatModel(unittest.TestCase):
    def test_every_test_it_names_exists(self):
        names, binaries = registered_tests()
        sources = "\n".join(path.read_text(encoding="utf-8")
                            for path in (ROOT / "tests").rglob("*.mjs"))
        missing = []
        for quoted in re.findall(r"`([^`]+)`", THREATS.read_text(encoding="utf-8")):
            if quoted in LEGEND:
                continue
            if match := TITLED_TEST.match(quoted):
                ctest_name, title = match.groups()
                if ctest_name not in names or title not in sources:
                    missing.append(quoted)
            elif match := GTEST_NAME.match(quoted):
                binary, suite, case, row = match.groups()
                wanted = re.compile(rf"(^|/){suite}\." + (r"\w+" if case == "…" else case) +
                                    (rf"/{row}\b" if row else r"(/|$| )"))
                if (binary and binary not in binaries) or not any(map(wanted.search, names)):
                    missing.append(quoted)
            elif CTEST_NAME.match(quoted) and quoted not in names and quoted not in binaries:
                missing.append(quoted)
        self.assertEqual(missing, [], "tests named in docs/THREATS.md that do not exist")


if __name__ == "__main__":
    if "--list" in sys.argv:
        for where, text in program_texts():
            print(f"{where}\t{text}")
        sys.exit(0)
    unittest.main()
