#!/usr/bin/env python3
"""End-to-end test of the cloud flows in the real window, against the backend emulator on its
built-in address (http://127.0.0.1:54321, the program's compiled-in backend):

  - sign-in through "the browser": a tiny handler registered in the test's own XDG folders as the
    default for http URLs follows the emulator's development sign-in to the loopback listener;
  - with the demo library chosen: the cloud check shows each take's state, "Upload all" sends the
    missing files (they arrive in the emulator's store) and the states change to uploaded;
  - organize moves the takes under Takes/ as the backend names them;
  - a later start of the window is signed in (the session from the credential store) and checks
    the cloud by itself;
  - sign-out: the page shows signed out and the credential store holds no session.

Exit code 77 (skipped) without a display, WebKitWebDriver, ffmpeg, or with port 54321 in use.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_e2e import WebDriver, free_port, log  # noqa: E402

SKIP = 77
BACKEND_PORT = 54321
EMAIL = "demo@tarsk.local"
PY = "/usr/bin/python3"

# Opens a URL the way a browser would for the sign-in: GET, following redirects on 127.0.0.1 only.
BROWSER = r'''
import sys, urllib.parse, urllib.request
class Loopback(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).hostname != "127.0.0.1":
            raise SystemExit("refusing redirect to " + newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)
url = sys.argv[1]
with open(sys.argv[0] + ".log", "a") as log:
    if urllib.parse.urlsplit(url).hostname != "127.0.0.1":
        log.write("refused " + url + "\n"); sys.exit(2)
    try:
        with urllib.request.build_opener(Loopback).open(url, timeout=20) as r:
            log.write("%s %s\n" % (r.status, r.geturl().split("?")[0]))
    except Exception as e:
        log.write("error %s\n" % e)
'''

TAKES = {  # the demo seed's library: take id -> backend folder and name prefix
    "tk0123456789abcdefABCDEF": "Shoot",
    "tkBeachWalk0000000000001": "Beach",
    "tkStudioLight00000000002": "Studio",
}
ORPHAN = "tkLocalOnly0000000000004"

# The row of a take in the takes table: its name cell, cloud cell and action button.
ROW = r"""
const id = arguments[0];
const rows = [...document.querySelectorAll('.table__row')];
const row = rows.find(r => (r.querySelector('.table__take-name') || {}).textContent === id
                           || (r.querySelector('.table__take') || {}).title === id);
if (!row) return null;
const cloud = row.querySelector('.table__cloud');
const btn = row.querySelector('.table__action button');
return { cloud: cloud ? cloud.textContent.trim() : null, action: btn ? btn.textContent.trim() : null,
         disabled: btn ? btn.disabled : null };
"""

ROWS = r"""
return [...document.querySelectorAll('.table__row')].map(r => ({
  name: (r.querySelector('.table__take-name') || {}).textContent,
  cloud: ((r.querySelector('.table__cloud') || {}).textContent || '').trim(),
  action: ((r.querySelector('.table__action button') || {}).textContent || '').trim() }));
"""

# Clicks the enabled button whose text is exactly the given one; false when there is none.
CLICK = r"""
const text = arguments[0];
const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === text && !b.disabled);
if (!b) return false;
b.scrollIntoView(); b.click(); return true;
"""

BODY_HAS = "return document.body.innerText.includes(arguments[0])"

# Whether the log panel holds a line (the panel is opened first: closed, it shows only the newest).
LOG_HAS = r"""
const bar = document.querySelector('.logbar');
if (bar && !bar.classList.contains('logbar--open')) bar.querySelector('.logbar__tag').click();
return [...document.querySelectorAll('.logbar__line')].some(l => l.textContent.trim() === arguments[0]);
"""


def wait_log_line(wd, line, timeout=10):
    wd.wait(LOG_HAS, f"the log line {line!r}", timeout, line)


def wait_until(check, what, timeout, show=lambda: None):
    end = time.time() + timeout
    while not check():
        if time.time() > end:
            raise AssertionError(f"timed out waiting for {what} (last: {show()!r})")
        time.sleep(0.2)


def port_in_use(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def install_browser(env, scratch):
    """Registers the sign-in handler as the default for http URLs in the test's XDG folders."""
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    script = os.path.join(scratch, "browser.py")
    with open(script, "w") as f:
        f.write(BROWSER)
    with open(os.path.join(apps, "tarsk-e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Tarsk e2e browser\nNoDisplay=true\n"
                f"Exec={PY} {script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=tarsk-e2e-browser.desktop\n"
                "x-scheme-handler/https=tarsk-e2e-browser.desktop\n")
    r = subprocess.run(["gio", "mime", "x-scheme-handler/http"], env=env, capture_output=True, text=True,
                       timeout=20)
    assert "tarsk-e2e-browser.desktop" in r.stdout.split("\n")[0], \
        f"GIO does not pick the test browser for http URLs: {r.stdout!r} {r.stderr!r}"
    return script + ".log"


def keyring_session(env):
    r = subprocess.run(["secret-tool", "lookup", "service", "vozovarudizova", "user", "oauth-session"],
                       env=env, capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def screenshot(wd, path):
    import base64
    try:
        png = wd.s("GET", "/screenshot", timeout=20)
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))
        log("screenshot saved:", path)
    except Exception as e:
        log("no screenshot:", e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--devbackend", required=True)
    ap.add_argument("--seed", required=True)
    ap.add_argument("--make-library", required=True)
    ap.add_argument("--artifacts", default="", help="folder for screenshots on failure")
    args = ap.parse_args()

    driver_bin = shutil.which("WebKitWebDriver")
    if not os.environ.get("DISPLAY") or not driver_bin or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        log("SKIPPED: needs an X display, a session bus and WebKitWebDriver (run through scripts/run-tests.sh)")
        return SKIP
    for tool in ("ffmpeg", "gio", "secret-tool"):
        if not shutil.which(tool):
            log(f"SKIPPED: {tool} is not installed")
            return SKIP
    if not os.access(args.devbackend, os.X_OK):
        log("SKIPPED: the backend emulator is not built")
        return SKIP
    if port_in_use(BACKEND_PORT):
        log(f"SKIPPED: 127.0.0.1:{BACKEND_PORT} is in use; the program's backend address is compiled in, "
            "so the emulator must listen there")
        return SKIP

    base_scratch = os.environ.get("TARSK_TEST_SCRATCH") or None
    scratch = tempfile.mkdtemp(prefix="tarsk-cloud-e2e.", dir=base_scratch)
    env = dict(os.environ)
    env.update({"XDG_DATA_HOME": os.path.join(scratch, "data"), "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
                "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
                "TARSK_LOG": os.environ.get("TARSK_LOG", "info")})
    browser_log = install_browser(env, scratch)
    log("GIO picks the test browser for http URLs")

    lib = os.path.join(scratch, "Demo library")
    subprocess.run([PY, args.make_library, args.seed, lib], env=env, check=True, timeout=240,
                   stdout=subprocess.DEVNULL)
    for take in list(TAKES) + [ORPHAN]:
        assert os.path.isdir(os.path.join(lib, "Raw", take)), f"demo library lacks {take}"

    procs = []
    store = os.path.join(scratch, "objects")
    ready = os.path.join(scratch, "backend.json")
    backend_log = open(os.path.join(scratch, "backend.log"), "wb")
    backend = subprocess.Popen([args.devbackend, "--port", str(BACKEND_PORT), "--seed", args.seed,
                                "--db", os.path.join(scratch, "backend.sqlite3"), "--store", store,
                                "--enable-admin", "--ready-file", ready],
                               env=env, stdout=backend_log, stderr=subprocess.STDOUT, start_new_session=True)
    procs.append(backend)
    port = free_port()
    app_log = open(os.path.join(scratch, "app.log"), "wb")
    wd = WebDriver(port)
    t0 = time.time()
    try:
        end = time.time() + 15
        while not os.path.exists(ready) or os.path.getsize(ready) == 0:
            if backend.poll() is not None:
                if port_in_use(BACKEND_PORT):  # taken by someone else since the check above
                    log(f"SKIPPED: 127.0.0.1:{BACKEND_PORT} was taken before the emulator could listen")
                    return SKIP
                raise AssertionError("the backend emulator exited at start")
            assert time.time() < end, "the backend emulator did not get ready"
            time.sleep(0.1)
        with open(ready) as f:
            info = json.load(f)
        assert info["port"] == BACKEND_PORT, info

        def admin_objects():
            req = urllib.request.Request(f"http://127.0.0.1:{BACKEND_PORT}/admin/objects",
                                         headers={"apikey": info["apiKey"]})
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())

        assert admin_objects() == [], "the store starts empty"

        driver = subprocess.Popen([driver_bin, f"--port={port}"], env=env, stdout=app_log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(driver)
        end = time.time() + 15
        while True:
            try:
                wd.call("GET", "/status", timeout=2)
                break
            except Exception:
                if time.time() > end:
                    raise
                time.sleep(0.2)
        assert keyring_session(env) == "", "a session is stored before the test signs in"

        wd.start(args.app, ["--automation"])
        wd.wait("return document.readyState === 'complete' && !!window.__TARSK_IPC__", "the page")
        wd.js("localStorage.setItem('dest', arguments[0]);", lib)
        wd.s("POST", "/url", {"url": "app://localhost/index.html"})
        wd.wait("return document.readyState === 'complete'", "the reloaded page")
        wd.wait("return document.querySelectorAll('.table__row').length === 4", "the four demo takes listed", 30)
        log("demo library listed")

        # ---- sign in through the browser ------------------------------------------------------
        wd.wait(CLICK, "the Sign in button", 15, "Sign in")
        wd.wait(BODY_HAS, "the signed-in e-mail", 40, EMAIL)
        wait_log_line(wd, "Opening browser for sign-in…")
        wait_log_line(wd, f"Signed in as {EMAIL}.")
        assert wd.js("return [...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Sign out')")
        with open(browser_log) as f:
            opened = f.read()
        assert "200 http://127.0.0.1:53682/callback" in opened, f"the browser's visits: {opened!r}"
        assert keyring_session(env) != "", "the signed-in session is not in the credential store"
        log("signed in through the browser as", EMAIL)

        # ---- cloud check ----------------------------------------------------------------------
        wd.wait(CLICK, "the Check cloud button", 15, "Check cloud")
        wd.wait("return !document.body.innerText.includes('Checking…') && "
                "[...document.querySelectorAll('.table__cloud')].every(c => c.textContent.trim() !== '?')",
                "the cloud states", 30)
        rows = {r["name"]: r for r in wd.js(ROWS)}
        log("after the check:", rows)
        # The demo library has a comp file beside each take's seeded kinds; the backend holds
        # Sunset's cam (its thumb row has no object), all but comp of Light, nothing of Walk.
        expected = {"tk0123456789abcdefABCDEF": "partial · 1/4", "tkBeachWalk0000000000001": "partial · 0/4",
                    "tkStudioLight00000000002": "partial · 3/4", ORPHAN: "no cloud row"}
        assert {t: r["cloud"] for t, r in rows.items()} == expected, rows
        for take in TAKES:
            assert rows[take]["action"] == "Upload", rows[take]
        assert wd.js(ROW, ORPHAN)["disabled"] is True, "the orphan's Upload button is enabled"
        assert wd.js(ROW, "tkBeachWalk0000000000001")["disabled"] is False

        # ---- upload one take from its row ----------------------------------------------------
        walk = "tkBeachWalk0000000000001"
        wd.wait(r"""
const r = [...document.querySelectorAll('.table__row')].find(
  r => r.querySelector('.table__take-name').textContent === arguments[0]);
const b = r && r.querySelector('.table__action button');
if (!b || b.disabled) return false;
b.scrollIntoView(); b.click(); return true;""", "the Upload button of a take's row", 15, walk)
        wait_until(lambda: (wd.js(ROW, walk) or {}).get("action") == "Uploaded"
                   and not wd.js(BODY_HAS, "Uploading…"), "the take's row uploaded", 60,
                   lambda: wd.js(ROW, walk))
        assert wd.js(ROW, walk)["cloud"] == "all in cloud", wd.js(ROW, walk)
        rows = {r["name"]: r for r in wd.js(ROWS)}
        assert rows["tk0123456789abcdefABCDEF"]["cloud"] == "partial · 1/4", rows
        assert rows["tkStudioLight00000000002"]["cloud"] == "partial · 3/4", rows
        walk_keys = sorted(o["key"].split("/", 1)[1] for o in admin_objects())
        assert walk_keys == [f"{walk}/{f}" for f in ("cam.mp4", "comp.mp4", "thumb.jpg", "tracking.json")], walk_keys
        log("one take uploaded from its row")

        # ---- upload all -----------------------------------------------------------------------
        wd.wait(CLICK, "the Upload all button", 15, "Upload all")
        wd.wait("return !document.body.innerText.includes('Uploading…') && "
                "[...document.querySelectorAll('.table__row')].length === 4 && "
                "arguments[0].every(id => { const r = [...document.querySelectorAll('.table__row')].find("
                "r => r.querySelector('.table__take-name').textContent === id);"
                "return r && r.querySelector('.table__cloud').textContent.trim() === 'all in cloud'; })",
                "every take with a cloud row uploaded", 90, list(TAKES))
        rows = {r["name"]: r for r in wd.js(ROWS)}
        log("after the upload:", rows)
        for take in TAKES:
            assert rows[take]["action"] == "Uploaded", rows[take]
        assert rows[ORPHAN]["cloud"] == "no cloud row", rows[ORPHAN]
        objects = admin_objects()
        keys = [o["key"] for o in objects]
        log("objects in the store:", keys)
        # Everything local that the backend lacked, under <organization>/<take>/<kind>.<ext>;
        # nothing of the orphan, and nothing the backend already held.
        assert sorted(k.split("/", 1)[1] for k in keys) == sorted(
            [f"{walk}/{f}" for f in ("cam.mp4", "comp.mp4", "thumb.jpg", "tracking.json")]
            + [f"tk0123456789abcdefABCDEF/{f}" for f in ("comp.mp4", "meta.json", "thumb.jpg")]
            + ["tkStudioLight00000000002/comp.mp4"]), keys
        for o in objects:
            on_disk = os.path.join(store, info.get("bucket", "tarsk-artifacts"), o["key"])
            assert os.path.isfile(on_disk) and os.path.getsize(on_disk) == o["size"], (on_disk, o)
        local_cam = os.path.join(lib, "Raw", "tkBeachWalk0000000000001", "cam.mp4")
        cam_obj = [o for o in objects if "/tkBeachWalk0000000000001/cam" in o["key"]]
        assert cam_obj and cam_obj[0]["size"] == os.path.getsize(local_cam), cam_obj
        log("upload all ok:", len(objects), "objects")

        # ---- organize -------------------------------------------------------------------------
        wd.wait(CLICK, "the Organize button", 15, "Organize")
        end = time.time() + 60
        while True:
            moved = sorted(os.listdir(os.path.join(lib, "Takes"))) if os.path.isdir(os.path.join(lib, "Takes")) else []
            left = sorted(os.listdir(os.path.join(lib, "Raw")))
            if all(t not in left for t in TAKES) and not wd.js(BODY_HAS, "Organizing…"):
                break
            assert time.time() < end, f"organize did not move the takes: Raw/ {left}, Takes/ {moved}"
            time.sleep(0.25)
        assert left == [ORPHAN], f"only the orphan stays in Raw/: {left}"
        for take, folder in TAKES.items():
            assert folder in moved, f"Takes/ lacks the backend folder {folder}: {moved}"
        tree = {d: sorted(os.listdir(os.path.join(lib, "Takes", d))) for d in moved}
        log("Takes/ after organize:", tree)
        seed = json.load(open(args.seed))
        prefixes = {t["id"]: t["name_prefix"] for t in seed["takes"]}
        kinds = {e["take_id"]: e["kinds"] + ["comp"] for e in seed["library"]}
        files = {"cam": "cam.mp4", "comp": "comp.mp4", "meta": "meta.json", "thumb": "thumb.jpg",
                 "tracking": "tracking.json"}
        want = {folder: sorted(f"{prefixes[take]}_{files[k]}" for k in kinds[take]) for take, folder in TAKES.items()}
        assert tree == want, f"Takes/ after organize: {tree}, expected {want}"
        wd.wait("return document.querySelectorAll('.table__row').length === 4", "the takes listed after organize", 20)
        wd.wait("return [...document.querySelectorAll('.table__cloud')].filter("
                "c => c.textContent.trim() === 'all in cloud').length === 3", "the cloud states after organize", 30)
        log("organize ok")

        # ---- a later start: the session comes back from the credential store -------------------
        # (restored while the page loads: the page's first auth_status waits for it)
        wd.stop()
        wd.start(args.app, ["--automation"])
        wd.wait(BODY_HAS, "the restored session's e-mail", 30, EMAIL)
        wd.wait("return [...document.querySelectorAll('.table__cloud')].filter("
                "c => c.textContent.trim() === 'all in cloud').length === 3", "the cloud states checked at start", 30)
        log("a later start is signed in as", EMAIL, "and checks the cloud by itself")

        # ---- sign out -------------------------------------------------------------------------
        wd.wait(CLICK, "the Sign out button", 15, "Sign out")
        wd.wait("return [...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Sign in')"
                " && !document.querySelector('.topbar__user')", "the signed-out top bar", 15)
        wait_log_line(wd, "Signed out.")
        wd.wait("return [...document.querySelectorAll('.table__cloud')].every(c => c.textContent.trim() === '?' "
                "|| c.textContent.trim() === 'no cloud row')", "the cloud states cleared", 10)
        assert keyring_session(env) == "", "a session is still stored after sign-out"
        log("signed out; the credential store holds no session")
        wd.stop()
        log(f"cloud flows ok in {time.time() - t0:.1f} s")
        return 0
    except BaseException:
        if wd.sid and args.artifacts:
            os.makedirs(args.artifacts, exist_ok=True)
            screenshot(wd, os.path.join(args.artifacts, f"cloud_e2e_failure_{int(time.time())}.png"))
        for name in ("app.log", "backend.log"):
            try:
                with open(os.path.join(scratch, name), "rb") as f:
                    log(f"{name} (tail):\n" + f.read()[-3000:].decode(errors="replace"))
            except OSError:
                pass
        try:
            with open(browser_log) as f:
                log("browser visits:\n" + f.read())
        except OSError:
            pass
        raise
    finally:
        wd.stop()
        for p in reversed(procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=10)
            except Exception:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except Exception:
                    pass
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        log("FAILED:", e)
        sys.exit(1)
