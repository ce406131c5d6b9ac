#!/usr/bin/env python3
"""Checks the dynamic symbol table of a shared library against its public API.

Fails (exit 1) when the library exports a symbol that is not part of the public
API of the namespace zoraudio, or when an entry of the required list is not
exported. With --soname, also fails unless the library's SONAME is that name.

The public API: functions and objects of the namespace zoraudio, the vtables,
VTTs, typeinfo objects, typeinfo names and thunks of its classes; never the
internal namespaces (zoraudio::platform, zoraudio::event, ...), anonymous
namespaces or private implementation classes (Impl), and nothing outside
zoraudio.

The required list holds one demangled name per line ('#' starts a comment). A
name without a parameter list matches every overload and constructor/destructor
variant of it (zoraudio::EventQueue::start matches zoraudio::EventQueue::start());
a name with one must match exactly.

Usage: check_exported_symbols.py [--nm NM] [--readelf READELF] [--soname NAME]
                                 --api FILE LIBRARY
"""

import argparse
import re
import subprocess
import sys

# Prefixes the demangler puts before the class or entity a symbol belongs to.
SPECIAL_PREFIXES = (
    "vtable for ",
    "VTT for ",
    "construction vtable for ",
    "typeinfo for ",
    "typeinfo name for ",
    "non-virtual thunk to ",
    "virtual thunk to ",
    "covariant return thunk to ",
    "guard variable for ",
)

# Scopes inside zoraudio that are internal even when something in them has
# default visibility.
INTERNAL_SCOPE = re.compile(r"^zoraudio::(platform|event|detail|internal)::")
INTERNAL_PART = re.compile(r"\{anonymous\}|::Impl(::|$|\[)")

# Exported symbols outside the public API that the toolchain adds and that
# cannot be kept out, as (symbol type letters, pattern on the demangled name,
# why). Empty: the library's version script exports only the namespace zoraudio,
# so with GCC and Clang (plain and with sanitizers) nothing else is exported.
TOOLCHAIN_ALLOWLIST = []


def entity(name):
    """The demangled name without the demangler's 'vtable for ' etc."""
    for prefix in SPECIAL_PREFIXES:
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


def why_not_public(kind, name):
    """None when the symbol belongs to the public API, else the reason."""
    base = entity(name)
    if base.startswith("zoraudio::"):
        if INTERNAL_SCOPE.match(base):
            return "internal namespace"
        scope = base.replace("(anonymous namespace)", "{anonymous}").split("(", 1)[0]
        if INTERNAL_PART.search(scope):
            return "internal class or anonymous namespace"
        return None
    for kinds, pattern, _ in TOOLCHAIN_ALLOWLIST:
        if kind in kinds and re.fullmatch(pattern, name):
            return None
    return "outside the namespace zoraudio"


def exported_symbols(nm, library):
    """(type letter, demangled name) of every defined dynamic symbol."""
    out = subprocess.run([nm, "-D", "--defined-only", "-C", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3:
            symbols.append((fields[1], fields[2]))
        elif line.strip():
            raise SystemExit(f"cannot read nm line: {line!r}")
    return symbols


def read_required(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def is_exported(required, names):
    if "(" in required:
        return required in names
    return any(n == required or n.startswith(required + "(") or n.startswith(required + "[abi:")
               for n in names)


def soname_of(readelf, library):
    out = subprocess.run([readelf, "-d", library], check=True, capture_output=True,
                         text=True).stdout
    m = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]*)\]", out)
    return m.group(1) if m else None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--soname")
    parser.add_argument("--api", required=True, help="file of required demangled names")
    parser.add_argument("library")
    args = parser.parse_args(argv)

    symbols = exported_symbols(args.nm, args.library)
    if not symbols:
        print(f"FAIL: {args.library} exports no symbol at all")
        return 1
    failures = 0
    for kind, name in sorted(set(symbols), key=lambda s: s[1]):
        reason = why_not_public(kind, name)
        if reason:
            print(f"not public ({reason}): {kind} {name}")
            failures += 1

    names = {name for _, name in symbols}
    required = read_required(args.api)
    for entry in required:
        if not is_exported(entry, names):
            print(f"missing: {entry}")
            failures += 1

    if args.soname is not None:
        soname = soname_of(args.readelf, args.library)
        if soname != args.soname:
            print(f"wrong SONAME: {soname!r}, expected {args.soname!r}")
            failures += 1

    print(f"{len(symbols)} exported symbols, {len(required)} required entries: "
          f"{'FAIL, ' + str(failures) + ' problems' if failures else 'OK'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
