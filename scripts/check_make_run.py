#!/usr/bin/env python3
"""Checks what `make run` builds: the program and the backend emulator it starts (and the build-time
tools they need), never the tests or benchmarks, so that a first start does not wait for them; and
that `make test` still builds everything.

    check_make_run.py <source folder> <configured build folder>
"""
import re
import shlex
import subprocess
import sys

RUNS = {"tarsk-orvel", "tarsk-devbackend"}
# What the program starts beside itself, built with it.
HELPERS = {"tarsk-media-registry"}


def build_lines(source, build, goal):
    out = subprocess.run(["make", "-n", "-s", "-C", source, goal, f"BUILD={build}"], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    return [shlex.split(line) for line in out.splitlines() if line.startswith("cmake --build")]


def main():
    source, build = sys.argv[1], sys.argv[2]
    failures = []

    lines = build_lines(source, build, "run")
    targets = set()
    for words in lines:
        if "--target" not in words:
            failures.append("`make run` builds everything: " + " ".join(words))
            continue
        targets.update(w for w in words[words.index("--target") + 1:] if not w.startswith("-"))
    if not lines:
        failures.append("`make run` builds nothing")
    if targets != RUNS:
        failures.append(f"`make run` builds {sorted(targets)}, not {sorted(RUNS)}")

    # Everything those targets need: no test or benchmark executable among what is linked.
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", *sorted(targets or RUNS)], check=True,
                              capture_output=True, text=True, timeout=60).stdout
    linked = {m for m in re.findall(r" -o (\S+)", commands) if not re.search(r"\.(o|obj|a)$", m)}
    extra = sorted(p for p in linked if p.rsplit("/", 1)[-1] not in RUNS | HELPERS and not p.startswith("tools/"))
    if extra:
        failures.append(f"`make run` also links {extra}")

    test_lines = build_lines(source, build, "test")
    if not test_lines or any("--target" in words for words in test_lines):
        failures.append("`make test` does not build everything: " + repr(test_lines))

    for f in failures:
        print("FAILED:", f)
    if not failures:
        print(f"make run builds {sorted(targets)} ({len(linked)} programs linked); make test builds everything")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
