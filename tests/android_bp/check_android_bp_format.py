#!/usr/bin/env python3
"""Checks Android.bp with Blueprint's own parser and formatter.

Runs `bpfmt -d` (Debian's blueprint-tools) on each file: a file that Blueprint
cannot parse, or that bpfmt would format differently, fails, and what bpfmt said
(the parse errors or the diff) is printed.

With --self-test it shows instead that the check fails on a file that does not
parse and on one that is not formatted, and passes on a formatted one.

Usage: check_android_bp_format.py [--bpfmt BPFMT] ANDROID_BP...
       check_android_bp_format.py [--bpfmt BPFMT] --self-test
"""

import argparse
import os
import subprocess
import sys
import tempfile

FORMATTED = 'cc_test {\n    name: "zoraudio_sample_test",\n    srcs: ["tests/sample.cpp"],\n}\n'
UNFORMATTED = 'cc_test {\n  name: "zoraudio_sample_test",\n  srcs: ["tests/sample.cpp"],\n}\n'
BROKEN = 'cc_test {\n    name: "zoraudio_sample_test",,\n}\n'


def check(bpfmt, path):
    """Problems with one file: empty when Blueprint reads it and bpfmt keeps it."""
    run = subprocess.run([bpfmt, "-d", path], capture_output=True, text=True, check=False)
    said = (run.stdout + run.stderr).strip()
    if run.returncode != 0:
        return [f"{path}: Blueprint cannot parse it:\n{said}"]
    if run.stdout.strip():
        return [f"{path}: not formatted as bpfmt formats it (bpfmt -w {path} fixes it):\n{said}"]
    return []


def self_test(bpfmt):
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, text, should_pass in (("formatted.bp", FORMATTED, True),
                                        ("unformatted.bp", UNFORMATTED, False),
                                        ("broken.bp", BROKEN, False)):
            path = os.path.join(work, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            problems = check(bpfmt, path)
            if bool(problems) == should_pass:
                failures.append(f"{name}: the check {'failed' if problems else 'passed'}, "
                                f"expected it to {'pass' if should_pass else 'fail'}: {problems}")
    for failure in failures:
        print(f"FAIL: {failure}")
    print("self-test: " + ("FAIL" if failures else
                           "fails on a broken and on an unformatted file, passes a formatted one"))
    return 1 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--bpfmt", default="bpfmt")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args(argv)
    if args.self_test:
        return self_test(args.bpfmt)
    if not args.files:
        parser.error("no file to check")
    problems = [p for path in args.files for p in check(args.bpfmt, path)]
    for problem in problems:
        print(f"FAIL: {problem}")
    if not problems:
        print(f"{', '.join(args.files)}: parsed and formatted as Blueprint's bpfmt does")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
