#!/usr/bin/env python3
"""Window benchmark: tarsk-orvel against a bare WebKitGTK window that loads the same built page
from the same kind of custom scheme. Each program gets a profile of its own (data and cache
folders) per run and starts twice in it: a first start (empty caches, as right after installing:
no media plugin registry, no web caches) and a later start (the caches the first one left).
Measures the time from process start to the page's first command for both, and the idle resident
memory of the window's process tree (UI, web and network processes) 3 s after the later start's
first command; prints the medians, their ratios (goals: first start at most 1.2, later start at
most 1.05, memory at most 1.2) and the embedded page's stored and original sizes. Runs under
xvfb-run when there is no display."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

APP = "@APP@"
BARE = "@BARE@"
STATS = "@STATS@"
PAGE = "@PAGE@"
RUNS = int(os.environ.get("TARSK_BENCH_RUNS", "5"))
SETTLE_S = 3.0


def tree_rss_kib(pid):
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except (OSError, IndexError, ValueError):
            pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
                total += int(m.group(1)) if m else 0
        except OSError:
            pass
    return total


def one_run(cmd, first_line, env, settle):
    """Starts `cmd`, waits for its first command; with `settle`, lets it run 3 s more and measures
    the tree's memory then. Returns (ms from start to first command, KiB or None)."""
    start_ms = time.time() * 1000.0
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    first_ms = None
    deadline = time.time() + 30
    os.set_blocking(p.stdout.fileno(), False)
    buf = b""
    try:
        while time.time() < deadline and first_ms is None:
            chunk = p.stdout.read() or b""
            buf += chunk
            first_ms = first_line(buf.decode(errors="replace"))
            if first_ms is None:
                time.sleep(0.005)
        if first_ms is None:
            raise RuntimeError(f"no first command from {cmd[0]}:\n{buf.decode(errors='replace')[-2000:]}")
        rss = None
        if settle:
            time.sleep(SETTLE_S)
            rss = tree_rss_kib(p.pid)
        return first_ms - start_ms, rss
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)


def profile_env(scratch):
    return dict(os.environ, XDG_DATA_HOME=scratch + "/data", XDG_CACHE_HOME=scratch + "/cache",
                TARSK_LOG="info,tarsk_shell=debug", TARSK_LOG_STYLE="never", NO_AT_BRIDGE="1")


def app_first(text):
    m = re.search(r"^(\S+)Z \S+\s+tarsk_shell: bridge: first command", text, re.M)
    if not m:
        return None
    t = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc)
    return t.timestamp() * 1000.0


def bare_first(text):
    m = re.search(r"^first-command (\d+)", text, re.M)
    return float(m.group(1)) if m else None


def main():
    if not os.environ.get("DISPLAY"):
        if shutil.which("xvfb-run") and not os.environ.get("TARSK_BENCH_INNER"):
            os.environ["TARSK_BENCH_INNER"] = "1"
            os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable] + sys.argv)
        print("shell_window_bench: skipped (no display)")
        return 0
    count, stored, original = (int(x) for x in subprocess.check_output([STATS]).split())
    programs = {"app": ([APP], app_first), "bare": ([BARE, PAGE], bare_first)}
    first = {"app": [], "bare": []}
    later = {"app": [], "bare": []}
    memory = {"app": [], "bare": []}
    for i in range(RUNS):
        # Each program in a profile of its own; which one goes first alternates between runs.
        order = ["bare", "app"] if i % 2 == 0 else ["app", "bare"]
        scratch = {name: tempfile.mkdtemp(prefix=f"tarsk-bench-{name}.") for name in order}
        try:
            # The first start runs on for the settling time too, as a user's first start does:
            # what a program finishes after its first command (the app's media registry helper,
            # the web caches) is there for the later start, not cut off by the benchmark.
            for name in order:
                cmd, first_line = programs[name]
                t, _ = one_run(cmd, first_line, profile_env(scratch[name]), settle=True)
                first[name].append(t)
            for name in order:
                cmd, first_line = programs[name]
                t, m = one_run(cmd, first_line, profile_env(scratch[name]), settle=True)
                later[name].append(t)
                memory[name].append(m)
        finally:
            for d in scratch.values():
                shutil.rmtree(d, ignore_errors=True)
    med = statistics.median
    print(f"shell_window_bench ({RUNS} runs each, medians)")
    for label, times, goal in (("first start (empty caches)", first, 1.2), ("later start (warm caches)", later, 1.05)):
        at, bt = med(times["app"]), med(times["bare"])
        print(f"  start to first command, {label}: tarsk-orvel {at:7.0f} ms   bare WebKitGTK window {bt:7.0f} ms   "
              f"ratio {at / bt:.2f} (goal <= {goal})")
    am, bm = med(memory["app"]), med(memory["bare"])
    print(f"  idle resident memory (later start): tarsk-orvel {am / 1024:7.1f} MiB bare WebKitGTK window {bm / 1024:7.1f} MiB ratio {am / bm:.2f} (goal <= 1.2)")
    print(f"  embedded page: {count} files, {stored} bytes stored for {original} bytes ({100.0 * stored / original:.1f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
