#!/usr/bin/env python3
"""Shows that check_exported_symbols.py fails on leaked and on missing symbols.

Runs the check on the leaky fixture library (leaky_library.cpp) and expects it
to fail, to name each leaked symbol and the missing entry, and to accept the
fixture's one public entry.

Usage: checker_catches_leaks.py [--nm NM] [--readelf READELF] LEAKY_LIBRARY
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

EXPECTED = [
    "not public (internal namespace): T zoraudio::platform::leakedPlatformHelper(int)",
    "not public (internal namespace): T zoraudio::event::leakedEventHelper(int)",
    "not public (internal class or anonymous namespace): "
    "T zoraudio::Widget::Impl::leakedImplMember(int) const",
    "not public (outside the namespace zoraudio): T leakedOutsideNamespace(int)",
    "not public (outside the namespace zoraudio): T leaked_c_function",
    "missing: zoraudio::missingEntry",
    "wrong SONAME: 'libleaky.so', expected 'libzoraudio_base.so'",
]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("library")
    args = parser.parse_args(argv)

    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "check_exported_symbols.py"), "--nm", args.nm,
         "--readelf", args.readelf, "--soname", "libzoraudio_base.so", "--api",
         os.path.join(HERE, "leaky_library_api.txt"), args.library],
        capture_output=True, text=True)
    lines = run.stdout.splitlines()
    print(run.stdout, end="")
    print(run.stderr, end="", file=sys.stderr)

    problems = []
    if run.returncode != 1:
        problems.append(f"exit code {run.returncode}, expected 1")
    for line in EXPECTED:
        if line not in lines:
            problems.append(f"not reported: {line}")
    if any("publicEntry" in line for line in lines if not line.startswith("missing:")):
        problems.append("the public entry zoraudio::publicEntry was reported")
    for problem in problems:
        print(f"FAIL: {problem}")
    print("the check catches every leak" if not problems else "the check missed something")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
