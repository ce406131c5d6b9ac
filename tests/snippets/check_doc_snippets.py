#!/usr/bin/env python3
"""Builds every C++ example of the documentation against the library.

Each ```cpp block of the given Markdown files (directories: every *.md in them)
is compiled and linked as a program of its own, so that an example that no
longer matches the API fails. A block is split in two: what must stand at file
scope (preprocessor lines, using-directives, class, struct, enum, namespace and
template definitions) goes before a function, every other statement into it:

    #include <zoraudio/zoraudio.h>      // and the common standard headers
    using namespace zoraudio;
    <the block's declarations>
    void snippet() { <the block's statements> }
    int main() { return 0; }

The program is not run. Diagnostics point at the Markdown file and line.

Markers, each an HTML comment on its own line right above the block's fence
(several may be stacked):

    <!-- snippet: skip REASON -->   not built (REASON is required)
    <!-- snippet: fragment -->      continues the previous ```cpp block of the same
                                    file: built together with it (and with what that
                                    one continues), so it may use its names
    <!-- snippet: context CODE -->  CODE is built before the block, unseen by the
                                    reader (names the block takes as given)

Usage: check_doc_snippets.py --config CONFIG.json MARKDOWN_OR_DIR...
       check_doc_snippets.py --config CONFIG.json --self-test
CONFIG.json: {"cxx": compiler, "compile": [flags], "link": [flags], "work": dir,
              "jobs": n, "root": the directory that file names are shown relative to}
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^\s*```\s*([A-Za-z0-9_+-]*)\s*$")
MARKER = re.compile(r"^\s*<!--\s*snippet:\s*(skip|fragment|context)\b(.*?)-->\s*$")
FILE_SCOPE = re.compile(r"^\s*(#|using\s+namespace\b|namespace\b|class\b|struct\b|enum\b|"
                        r"union\b|template\s*<|typedef\b|static_assert\b|extern\b)")
LITERAL_OR_COMMENT = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|/\*.*?\*/|//.*$')

PRELUDE = """\
#include <zoraudio/zoraudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zoraudio;
"""


class DocError(Exception):
    pass


class Block:
    def __init__(self, path, line, code):
        self.path = path
        self.line = line  # line of the first line of code
        self.code = code  # list of (line number, text)
        self.skip = None
        self.fragment = False
        self.context = []  # list of (line number, text)
        self.previous = None  # the block a fragment continues

    def name(self):
        return f"{self.path}:{self.line}"

    def chain(self):
        """This block and those it continues, oldest first."""
        blocks, block = [], self
        while block is not None:
            blocks.append(block)
            block = block.previous if block.fragment else None
        return list(reversed(blocks))


def read_blocks(path, shown):
    """The ```cpp blocks of one Markdown file, with their markers."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    blocks, previous, index = [], None, 0
    while index < len(lines):
        match = FENCE.match(lines[index])
        if not match:
            index += 1
            continue
        language, start = match.group(1).lower(), index
        index += 1
        code = []
        while index < len(lines) and not FENCE.match(lines[index]):
            code.append((index + 1, lines[index]))
            index += 1
        if index >= len(lines):
            raise DocError(f"{shown}:{start + 1}: code block without its closing fence")
        index += 1
        if language not in ("cpp", "c++", "cxx"):
            continue
        block = Block(shown, start + 2, code)
        above = start - 1
        while above >= 0 and MARKER.match(lines[above]):
            kind, argument = MARKER.match(lines[above]).groups()
            argument = argument.strip()
            if kind == "skip":
                if not argument:
                    raise DocError(f"{shown}:{above + 1}: 'snippet: skip' needs a reason")
                block.skip = argument
            elif kind == "fragment":
                if previous is None:
                    raise DocError(f"{shown}:{above + 1}: a fragment needs a ```cpp block "
                                   "before it")
                block.fragment = True
            else:
                block.context.insert(0, (above + 1, argument))
            above -= 1
        block.previous = previous
        blocks.append(block)
        previous = block
    return blocks


def split(lines):
    """(file-scope lines, statement lines) of a list of (line number, text)."""
    top, body = [], []
    depth, target = 0, None
    for number, text in lines:
        bare = LITERAL_OR_COMMENT.sub(lambda m: "" if m.group(0).startswith("/") else '""',
                                      text).strip()
        if depth == 0 and target is None:
            if not bare:
                body.append((number, text))
                continue
            if bare.startswith("#"):
                top.append((number, text))
                continue
            target = top if FILE_SCOPE.match(bare) else body
        target.append((number, text))
        depth += bare.count("{") - bare.count("}")
        if depth == 0 and (bare.endswith(";") or bare.endswith("}")):
            target = None
    return top, body


def with_line_marks(path, lines, indent=""):
    out, expected = [], None
    for number, text in lines:
        if number != expected:
            out.append(f'#line {number} "{path}"')
        out.append(indent + text if text.strip() else text)
        expected = number + 1
    return out


def program(block):
    top, body = [], []
    for part in block.chain():
        for lines in (part.context, part.code):
            t, b = split(lines)
            top.append((part.path, t))
            body.append((part.path, b))
    out = [PRELUDE]
    for path, lines in top:
        out += with_line_marks(path, lines)
    out.append("#line 1 \"<snippet wrapper>\"")
    out.append("void snippet() {")
    for path, lines in body:
        out += with_line_marks(path, lines, "    ")
    out.append("#line 2 \"<snippet wrapper>\"")
    out.append("}")
    out.append("int main() { return 0; }")
    return "\n".join(out) + "\n"


def build(config, block, index):
    source = os.path.join(config["work"], f"snippet{index}.cpp")
    binary = os.path.join(config["work"], f"snippet{index}")
    with open(source, "w", encoding="utf-8") as f:
        f.write(program(block))
    run = subprocess.run([config["cxx"], *config["compile"], source, "-o", binary,
                          *config["link"]], capture_output=True, text=True, check=False)
    return run.returncode == 0, (run.stdout + run.stderr).strip()


def markdown_files(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            files += sorted(os.path.join(path, name) for name in os.listdir(path)
                            if name.endswith(".md"))
        else:
            files.append(path)
    return files


def check(config, paths, quiet=False):
    """(number of failed blocks, number of built blocks, number of skipped blocks)."""
    os.makedirs(config["work"], exist_ok=True)
    blocks = []
    for path in markdown_files(paths):
        blocks += read_blocks(path, os.path.relpath(path, config.get("root", os.getcwd())))
    todo = [b for b in blocks if b.skip is None]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=config.get("jobs", 2)) as pool:
        results = pool.map(lambda pair: build(config, pair[1], pair[0]), enumerate(todo))
        for block, (ok, output) in zip(todo, results):
            if not quiet:
                print(f"{'ok  ' if ok else 'FAIL'} {block.name()}"
                      f"{' (continues ' + block.previous.name() + ')' if block.fragment else ''}")
            if not ok:
                failed += 1
                if not quiet:
                    print(output)
    for block in blocks:
        if block.skip is not None and not quiet:
            print(f"skip {block.name()}: {block.skip}")
    return failed, len(todo), len(blocks) - len(todo)


SELF_TEST_GOOD = """\
# A page whose examples all build

```cpp
struct Payload : Bundle::Storable {};
auto queue = std::make_shared<EventQueue>("SelfTestQ");
queue->start();
```

<!-- snippet: fragment -->
```cpp
queue->stop();   // `queue` comes from the block above
```

<!-- snippet: context char dst[4]; const char src[4] = "abc"; -->
```cpp
size_t copied = memcpy_s(dst, sizeof dst, src, sizeof src);
```

<!-- snippet: skip shows an output line, not code -->
```cpp
[SelfTestQ] Stats : this is not C++
```

```sh
not C++ either, and not a cpp block
```
"""

SELF_TEST_BAD = """\
# A page with one example that does not build

```cpp
auto queue = std::make_shared<EventQueue>("SelfTestQ");
queue->noSuchMember();
```
"""


def self_test(config):
    failures = []
    with tempfile.TemporaryDirectory() as work:
        good = os.path.join(work, "good.md")
        bad = os.path.join(work, "bad.md")
        with open(good, "w", encoding="utf-8") as f:
            f.write(SELF_TEST_GOOD)
        with open(bad, "w", encoding="utf-8") as f:
            f.write(SELF_TEST_BAD)
        local = dict(config, work=os.path.join(work, "build"))
        result = check(local, [good], quiet=True)
        if result != (0, 3, 1):
            failures.append(f"good.md: (failed, built, skipped) = {result}, expected (0, 3, 1)")
        # Without the markers the same page fails: the fragment alone lacks `queue`, the
        # context-less block lacks `dst`, and the skipped block is not C++.
        unmarked = os.path.join(work, "unmarked.md")
        with open(unmarked, "w", encoding="utf-8") as f:
            f.write(re.sub(r"<!-- snippet:.*-->\n", "", SELF_TEST_GOOD))
        result = check(local, [unmarked], quiet=True)
        if result != (3, 4, 0):
            failures.append(f"unmarked.md: (failed, built, skipped) = {result}, "
                            "expected (3, 4, 0)")
        ok, output = build(local, read_blocks(bad, "bad.md")[0], 99)
        if ok or "bad.md:5" not in output:
            failures.append(f"bad.md: expected a failure reported at bad.md:5, got: {output}")
    for failure in failures:
        print(f"FAIL: {failure}")
    print("self-test: " + ("FAIL" if failures else
                           "builds marked pages, fails unmarked fragments and a broken "
                           "block, and reports the Markdown line"))
    return 1 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args(argv)
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    try:
        if args.self_test:
            return self_test(config)
        if not args.paths:
            parser.error("no Markdown file given")
        failed, built, skipped = check(config, args.paths)
    except DocError as error:
        print(f"FAIL: {error}")
        return 1
    print(f"{built} examples built, {failed} failed, {skipped} skipped")
    if built == 0:
        print("FAIL: no ```cpp block found")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
