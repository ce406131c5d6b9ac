#!/usr/bin/env python3
"""Checks that Android.bp builds the same sources as the CMake build.

The library module (cc_library_shared "libzoraudio_base") must list exactly the
source files of the CMake target zoraudio_base, and for every CMake test binary
<name> there must be a cc_test "zoraudio_<name>" with exactly its sources (those
of the test support library included); no other cc_test may exist. Defaults
modules are merged in, and glob patterns in srcs are expanded.

The CMake side comes from a file the build writes at configure time, one line
per source: "library <path>" or "test <name> <path>", paths relative to the
source tree.

Usage: check_android_bp_sources.py ANDROID_BP CMAKE_SOURCES_FILE
"""

import glob
import json
import os
import re
import sys

SOURCE_EXTENSIONS = (".c", ".cc", ".cpp", ".cxx", ".S")
LIBRARY_MODULE = "libzoraudio_base"
TEST_MODULE_PREFIX = "zoraudio_"

TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|`[^`]*`|[A-Za-z_][A-Za-z0-9_]*'
                   r'|-?[0-9]+|\+=|[{}\[\]:,=+]', re.S)


class BlueprintError(Exception):
    pass


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            line = text.count("\n", 0, pos) + 1
            raise BlueprintError(f"line {line}: cannot read {text[pos:pos + 20]!r}")
        tok = m.group(0)
        pos = m.end()
        if not (tok.isspace() or tok.startswith("//") or tok.startswith("/*")):
            tokens.append(tok)
    return tokens


class Parser:
    """Just enough of the Blueprint language: variables, modules, values."""

    def __init__(self, text):
        self.tokens = tokenize(text)
        self.pos = 0
        self.variables = {}
        self.modules = []  # (type, properties)

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self, expected=None):
        tok = self.peek()
        if tok is None or (expected is not None and tok != expected):
            raise BlueprintError(f"expected {expected or 'more'}, found {tok!r}")
        self.pos += 1
        return tok

    def parse(self):
        while self.peek() is not None:
            name = self.take()
            if self.peek() in ("=", "+="):
                op = self.take()
                value = self.expression()
                if op == "+=":
                    value = concat(self.variables[name], value)
                self.variables[name] = value
            else:
                self.take("{")
                self.modules.append((name, self.properties("}")))
        return self

    def properties(self, end):
        props = {}
        while self.peek() != end:
            key = self.take()
            self.take(":")
            props[key] = self.expression()
            if self.peek() == ",":
                self.take()
        self.take(end)
        return props

    def expression(self):
        value = self.term()
        while self.peek() == "+":
            self.take()
            value = concat(value, self.term())
        return value

    def term(self):
        tok = self.take()
        if tok.startswith('"'):
            return json.loads(tok)
        if tok.startswith("`"):
            return tok[1:-1]
        if tok == "[":
            items = []
            while self.peek() != "]":
                items.append(self.expression())
                if self.peek() == ",":
                    self.take()
            self.take("]")
            return items
        if tok == "{":
            return self.properties("}")
        if tok in ("true", "false"):
            return tok == "true"
        if re.fullmatch(r"-?[0-9]+", tok):
            return int(tok)
        if tok in self.variables:
            return self.variables[tok]
        raise BlueprintError(f"unknown variable or token {tok!r}")


def concat(a, b):
    if type(a) is not type(b) or not isinstance(a, (str, list)):
        raise BlueprintError(f"cannot add {a!r} and {b!r}")
    return a + b


def merged_srcs(module, defaults, root, seen=()):
    """The module's srcs after its defaults (recursively), globs expanded."""
    srcs, excludes = [], list(module.get("exclude_srcs", []))
    for name in module.get("defaults", []):
        if name in seen or name not in defaults:
            raise BlueprintError(f"defaults {name!r} is missing or circular")
        dsrcs, dexcl = merged_srcs(defaults[name], defaults, root, seen + (name,))
        srcs += dsrcs
        excludes += dexcl
    for pattern in module.get("srcs", []):
        if any(c in pattern for c in "*?["):
            srcs += sorted(os.path.relpath(p, root)
                           for p in glob.glob(os.path.join(root, pattern), recursive=True))
        else:
            srcs.append(pattern)
    return srcs, excludes


def source_set(srcs, excludes):
    return {os.path.normpath(s) for s in srcs
            if s.endswith(SOURCE_EXTENSIONS) and s not in excludes}


def read_cmake_sources(path):
    library, tests = set(), {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "library" and len(fields) == 2:
                library.add(os.path.normpath(fields[1]))
            elif fields[0] == "test" and len(fields) == 3:
                tests.setdefault(fields[1], set()).add(os.path.normpath(fields[2]))
            elif fields[0] == "outside":
                raise SystemExit(f"FAIL: {fields[1]} is outside the source tree (a generated "
                                 "source): Android.bp cannot list it as it is")
            else:
                raise SystemExit(f"cannot read {path}: {line!r}")
    return library, {name: {s for s in srcs if s.endswith(SOURCE_EXTENSIONS)}
                     for name, srcs in tests.items()}


def compare(what, android, cmake):
    problems = [f"{what}: only in Android.bp: {s}" for s in sorted(android - cmake)]
    problems += [f"{what}: only in CMake: {s}" for s in sorted(cmake - android)]
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    bp_path, cmake_path = argv
    root = os.path.dirname(os.path.abspath(bp_path))
    with open(bp_path, encoding="utf-8") as f:
        parser = Parser(f.read()).parse()
    defaults = {p["name"]: p for t, p in parser.modules if t == "cc_defaults"}
    libraries = [p for t, p in parser.modules
                 if t == "cc_library_shared" and p.get("name") == LIBRARY_MODULE]
    android_tests = {p["name"]: p for t, p in parser.modules if t == "cc_test"}
    cmake_library, cmake_tests = read_cmake_sources(cmake_path)

    problems = []
    if len(libraries) != 1:
        problems.append(f"Android.bp has {len(libraries)} cc_library_shared {LIBRARY_MODULE!r}")
    else:
        problems += compare(LIBRARY_MODULE,
                            source_set(*merged_srcs(libraries[0], defaults, root)), cmake_library)
    if not cmake_library:
        problems.append("the CMake target zoraudio_base has no sources")

    for name, srcs in sorted(cmake_tests.items()):
        module = TEST_MODULE_PREFIX + name
        if module not in android_tests:
            problems.append(f"test {name}: Android.bp has no cc_test {module!r}")
            continue
        problems += compare(module,
                            source_set(*merged_srcs(android_tests[module], defaults, root)), srcs)
    for module in sorted(android_tests):
        if not (module.startswith(TEST_MODULE_PREFIX)
                and module[len(TEST_MODULE_PREFIX):] in cmake_tests):
            problems.append(f"cc_test {module!r} has no CMake test binary")

    for problem in problems:
        print(f"FAIL: {problem}")
    print(f"{len(cmake_library)} library sources, {len(cmake_tests)} test binaries: "
          f"{'FAIL' if problems else 'Android.bp and CMake agree'}")
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BlueprintError as error:
        print(f"FAIL: cannot read Android.bp: {error}")
        sys.exit(1)
