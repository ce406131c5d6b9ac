#!/usr/bin/env python3
"""Prints the targets of a configured CMake build, one "<type> <name>" a line, from
CMake's file API (the build directory must hold the query
.cmake/api/v1/query/codemodel-v2 before it is configured). With --project, only the
targets defined in the directories of that CMake project. Used by
scripts/test-consumer.sh."""
import argparse
import json
import pathlib
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--project", help="only the targets of this CMake project")
    args = parser.parse_args()
    reply = pathlib.Path(args.build_dir) / ".cmake" / "api" / "v1" / "reply"
    indexes = sorted(reply.glob("index-*.json"))
    if not indexes:
        sys.exit(f"list_targets: no file-API reply in {reply}")
    index = json.loads(indexes[-1].read_text())
    codemodel = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    for configuration in codemodel["configurations"]:
        projects = configuration["projects"]
        for target in configuration["targets"]:
            detail = json.loads((reply / target["jsonFile"]).read_text())
            project = projects[target["projectIndex"]]["name"]
            if args.project is None or project == args.project:
                print(detail["type"], target["name"])


if __name__ == "__main__":
    main()
