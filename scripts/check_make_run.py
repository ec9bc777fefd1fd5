#!/usr/bin/env python3
"""Checks `make run`:
  - what it builds: the program and the backend emulator it starts (and the build-time tools they
    need), never the tests or benchmarks, so that a first start does not wait for them; and that
    `make test` still builds everything;
  - what scripts/run.sh does around the program, with a stand-in for the program in a scratch build
    folder beside the real emulator: the demo library leaves alone the takes that organize has
    moved under Takes/; as root the program's web links go to the run's own sign-in opener (the
    desktop's default handler, as the program finds it), which completes a sign-in against the
    emulator up to the program's listener; with that opener turned off the program's environment
    keeps the desktop's default; where a desktop keyring is unlocked the program uses it, and where
    no session bus is there it gets the run's own keyring, in a bus of its own, unlocked at every
    run without a prompt and kept from one run to the next.

    check_make_run.py <source folder> <configured build folder>
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

RUNS = {"tarsk-orvel", "tarsk-devbackend"}
# What the program starts beside itself, built with it.
HELPERS = {"tarsk-media-registry"}


def build_lines(source, build, goal):
    out = subprocess.run(["make", "-n", "-s", "-C", source, goal, f"BUILD={build}"], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    return [shlex.split(line) for line in out.splitlines() if line.startswith("cmake --build")]


# The program's stand-in: like the program, it binds the sign-in listener first, then opens the
# authorize address through GIO's default handler for it (`gio open`, the call the program makes
# first), and takes the redirect. It writes what it saw as JSON to $CHECK_OUT.
STAND_IN = r'''#!/usr/bin/env python3
import base64, hashlib, json, os, secrets, socket, subprocess, urllib.parse
seen = {"XDG_CONFIG_DIRS": os.environ.get("XDG_CONFIG_DIRS", ""), "XDG_DATA_DIRS": os.environ.get("XDG_DATA_DIRS", ""),
        "bus": os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")}
if os.environ.get("CHECK_KEYRING"):
    # A secret in the keyring the program would use: stored, then read back (a prompt would make
    # secret-tool wait, and the time-out end this stand-in without an answer).
    attrs = ["service", "tarsk-check-make-run", "user", "check"]
    if os.environ["CHECK_KEYRING"] == "store":
        subprocess.run(["secret-tool", "store", "--label=check", *attrs], input="kept", text=True, check=True,
                       timeout=20)
    seen["secret"] = subprocess.run(["secret-tool", "lookup", *attrs], capture_output=True, text=True,
                                    timeout=20).stdout
mime = subprocess.run(["gio", "mime", "x-scheme-handler/http"], capture_output=True, text=True, timeout=20)
seen["handler"] = (mime.stdout.splitlines() or [""])[0]
if os.environ.get("CHECK_SIGN_IN") == "1":
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 53682))
    listener.listen(1)
    state = secrets.token_urlsafe(16)
    verifier = secrets.token_urlsafe(32)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
    url = "http://127.0.0.1:54321/auth/v1/oauth/authorize?" + urllib.parse.urlencode([
        ("response_type", "code"), ("client_id", os.environ["CHECK_CLIENT_ID"]),
        ("redirect_uri", "http://127.0.0.1:53682/callback"), ("scope", "email"), ("state", state),
        ("code_challenge", challenge), ("code_challenge_method", "S256")])
    # Not waited for yet: the handler it starts may still be talking to the listener.
    opened = subprocess.Popen(["gio", "open", url])
    listener.settimeout(20)
    try:
        conn, _ = listener.accept()
        request = conn.recv(65536).decode(errors="replace")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        conn.close()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.split(" ")[1]).query)
        seen["code"] = bool(query.get("code", [""])[0])
        seen["state_matches"] = query.get("state", [""])[0] == state
    except OSError as e:
        seen["callback"] = "none: %s" % e
    seen["gio_open"] = opened.wait(timeout=20)
with open(os.environ["CHECK_OUT"], "w") as f:
    json.dump(seen, f)
'''

# The demo seed's takes as organize leaves them under Takes/ (folder and name prefix from the
# backend); the demo library must not write them into Raw/ again.
ORGANIZED = {
    "tk0123456789abcdefABCDEF": "Shoot/Sunset_tk0123456789abcdefABCDEF_{kind}",
    "tkBeachWalk0000000000001": "Beach/Day 1/Beach_Walk_tkBeachWalk0000000000001_{kind}",
    "tkStudioLight00000000002": "tkStudioLight00000000002_{kind}",
    "tkLocalOnly0000000000004": "Local/Only_tkLocalOnly0000000000004_{kind}",
}


def run_script(source, fake_build, home, out, drop=(), **env):
    """scripts/run.sh on the scratch build folder; returns what the stand-in saw (or the output)."""
    left_out = ("TARSK_RUN_OPENER", "TARSK_RUN_KEYRING", "XDG_CONFIG_HOME", "XDG_DATA_HOME", *drop)
    full = {k: v for k, v in os.environ.items() if k not in left_out}
    full.update(HOME=home, CHECK_OUT=out, **env)
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run(["bash", os.path.join(source, "scripts", "run.sh"), fake_build], env=full,
                       capture_output=True, text=True, timeout=120)
    if not os.path.exists(out):
        return None, r.stdout + r.stderr
    with open(out) as f:
        return json.load(f), r.stdout + r.stderr


def desktop_keyring_unlocked():
    """Whether this session's Secret Service has an unlocked default keyring (asked as run.sh asks)."""
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return False
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                        "string:org.freedesktop.Secret.Collection", "string:Locked"],
                       capture_output=True, text=True, timeout=20)
    return r.returncode == 0 and "boolean false" in r.stdout


def check_run_keyring(source, fake, home, out):
    """Without a session bus the program gets the run's own keyring, kept from run to run."""
    failures = []
    runtime = os.path.join(os.path.dirname(fake), "runtime without a bus")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    keyring = os.path.join(fake, "run-keyring")
    no_bus = {"drop": ("DBUS_SESSION_BUS_ADDRESS",), "XDG_RUNTIME_DIR": runtime, "TARSK_RUN_OPENER": "0"}
    for mode in ("store", "lookup"):
        seen, output = run_script(source, fake, home, out, CHECK_KEYRING=mode, **no_bus)
        if seen is None:
            failures.append(f"without a session bus the program's stand-in did not get a usable keyring ({mode}): "
                            + output)
            return failures
        if not seen["bus"] or seen["bus"] == os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            failures.append(f"without a session bus the program did not get a bus of its own: {seen!r}")
        if seen.get("secret") != "kept":
            failures.append(f"the run's keyring did not keep a secret ({mode}): {seen!r}\n{output}")
    password = os.path.join(keyring, "password")
    if not (os.path.isfile(password) and os.path.getsize(password) > 0 and os.stat(password).st_mode & 0o077 == 0):
        failures.append(f"the run's keyring has no password readable by the user alone in {password}")
    if not os.path.isfile(os.path.join(keyring, "keyrings", "login.keyring")):
        failures.append(f"the run's keyring is not kept in {keyring}/keyrings")
    if desktop_keyring_unlocked():
        r = subprocess.run(["secret-tool", "lookup", "service", "tarsk-check-make-run", "user", "check"],
                           capture_output=True, text=True, timeout=20)
        if r.stdout:
            failures.append("the run's secret reached the desktop's keyring")
    return failures


def check_run_script(source, build):
    failures = []
    backend = os.path.join(build, "devbackend", "tarsk-devbackend")
    if not os.access(backend, os.X_OK):
        return [f"{backend} is not built"]
    client_id = re.search(r"^TARSK_OAUTH_CLIENT_ID:STRING=(.*)$", open(os.path.join(build, "CMakeCache.txt")).read(),
                          re.M).group(1)
    with tempfile.TemporaryDirectory(prefix="check-make-run-") as scratch:
        fake = os.path.join(scratch, "build with space")
        os.makedirs(os.path.join(fake, "app", "shell"))
        os.makedirs(os.path.join(fake, "devbackend"))
        os.symlink(backend, os.path.join(fake, "devbackend", "tarsk-devbackend"))
        app = os.path.join(fake, "app", "shell", "tarsk-orvel")
        with open(app, "w") as f:
            f.write(STAND_IN)
        os.chmod(app, 0o755)
        library = os.path.join(fake, "demo-library")
        for take, name in ORGANIZED.items():
            for kind, ext in (("cam", "mp4"), ("comp", "mp4"), ("thumb", "jpg")):
                path = os.path.join(library, "Takes", name.format(kind=kind) + "." + ext)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").close()
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        out = os.path.join(scratch, "seen.json")

        # As root (or told to): the run's own opener takes the sign-in.
        env = {"CHECK_SIGN_IN": "1", "CHECK_CLIENT_ID": client_id}
        if os.geteuid() != 0:
            env["TARSK_RUN_OPENER"] = "1"
        seen, output = run_script(source, fake, home, out, **env)
        if seen is None:
            failures.append("the program's stand-in did not run: " + output)
        else:
            if "tarsk-run-opener.desktop" not in seen["handler"]:
                failures.append(f"as root the program's default for web links is not the run's opener: {seen!r}")
            if not (seen.get("code") and seen.get("state_matches")):
                failures.append(f"the run's opener did not bring the sign-in to the listener: {seen!r}\n{output}")
            if desktop_keyring_unlocked() and (seen["bus"] != os.environ["DBUS_SESSION_BUS_ADDRESS"]
                                               or os.path.exists(os.path.join(fake, "run-keyring"))):
                failures.append(f"with the desktop's keyring unlocked the program did not get the desktop's bus: {seen!r}")
        recreated = sorted(t for t in ORGANIZED if os.path.exists(os.path.join(library, "Raw", t)))
        if recreated:
            failures.append(f"the demo library wrote organized takes into Raw/ again: {recreated}")

        # Anything but the emulator's sign-in is not opened, only shown to be opened by hand.
        other = "https://backend.example.invalid/auth/v1/oauth/authorize?state=s"
        r = subprocess.run([sys.executable, os.path.join(source, "scripts", "run-sign-in-opener.py"), other],
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 1 or other not in r.stderr:
            failures.append(f"the run's opener did not decline {other}: {r.returncode} {r.stderr!r}")

        # Turned off (as for any other user): the program sees the desktop's own settings.
        seen, output = run_script(source, fake, home, out, TARSK_RUN_OPENER="0")
        if seen is None:
            failures.append("the program's stand-in did not run: " + output)
        elif "run-opener" in seen["XDG_CONFIG_DIRS"] + seen["XDG_DATA_DIRS"] or "tarsk-run-opener" in seen["handler"]:
            failures.append(f"without the run's opener the program's environment still names it: {seen!r}")

        failures += check_run_keyring(source, fake, home, out)
    return failures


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

    failures += check_run_script(source, build)

    for f in failures:
        print("FAILED:", f)
    if not failures:
        print(f"make run builds {sorted(targets)} ({len(linked)} programs linked); make test builds everything")
        print("run.sh keeps organized demo takes, as root signs in through its own opener, and without an"
              " unlocked keyring keeps the sign-in in its own")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
