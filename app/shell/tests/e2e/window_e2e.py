#!/usr/bin/env python3
"""End-to-end test of the real window: tarsk-orvel under the X display of the test run, driven by
WebKitWebDriver over plain HTTP (W3C WebDriver), with the backend emulator when it is built.

Checks, in one pass:
  - without a display the program exits with code 101;
  - the page loads from the embedded files (app://localhost/) and makes its start-up calls;
  - a shell command outside the allow-list is refused; bad bridge messages get answers;
  - a library folder set through the page's storage is scanned and its takes listed;
  - a take's video loads through the loopback media server (403 before/outside the scope);
  - the thumbnails show their frame on the screen: the first video the page makes is a thumbnail's,
    in a profile whose media caches are empty (the first start); a screenshot of the window
    (saved to --artifacts) shows more than one colour in the thumbnail's box;
  - after a restart the window comes back with its folder remembered.

Exit code 77 (skipped) when there is no display or no WebKitWebDriver.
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
import urllib.error
import urllib.request

SKIP = 77
TAKE_A = "tkE2eTakeAlpha0000000001"
TAKE_B = "tkE2eTakeBravo0000000002"


def log(*a):
    print("[e2e]", *a, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:400]!r}") from None

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, f"/session/{self.sid}{path}", body, timeout)

    def start(self, binary, args, timeout=40):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self.call("POST", "/session", caps, timeout=timeout)
        self.sid = value["sessionId"]
        self.s("POST", "/timeouts", {"script": 30000, "pageLoad": 30000})

    def stop(self):
        if self.sid:
            try:
                self.s("DELETE", "", timeout=15)
            except Exception as e:  # the app may already be gone
                log("delete session:", e)
            self.sid = None

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=40)

    def wait(self, script, what, timeout=30, *args):
        end = time.time() + timeout
        last = None
        while time.time() < end:
            try:
                last = self.js(script, *args)
                if last:
                    return last
            except RuntimeError as e:
                last = str(e)
            time.sleep(0.25)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


# Calls one command through the page's own bridge object, with call ids the page never uses.
INVOKE = r"""
const cmd = arguments[0], args = arguments[1], raw = arguments[2], done = arguments[arguments.length - 1];
const ipc = window.__TARSK_IPC__;
if (!window.__e2e) {
  window.__e2e = { next: 1000000000, pending: new Map(), nullReplies: [] };
  const orig = ipc.receive;
  ipc.receive = function (t) {
    try {
      const m = JSON.parse(t);
      if (m && m.id === null) { window.__e2e.nullReplies.push(m); return; }
      if (m && window.__e2e.pending.has(m.id)) {
        const p = window.__e2e.pending.get(m.id); window.__e2e.pending.delete(m.id); p(m); return;
      }
    } catch (e) {}
    return orig ? orig.apply(this, arguments) : undefined;
  };
}
if (raw !== null) { ipc.post(raw); setTimeout(() => done(window.__e2e.nullReplies.slice(-1)[0] || null), 300); return; }
const id = window.__e2e.next++;
window.__e2e.pending.set(id, done);
ipc.post(JSON.stringify({ id: id, cmd: cmd, args: args }));
"""

MANY_CALLS = r"""
const n = arguments[0], done = arguments[arguments.length - 1];
const ipc = window.__TARSK_IPC__;
let answered = 0, wrong = 0;
const base = 2000000000;
const orig = ipc.receive;
ipc.receive = function (t) {
  const m = JSON.parse(t);
  if (typeof m.id === "number" && m.id >= base && m.id < base + n) {
    answered++;
    if (!(m.ok === true && m.value === "0.0.5")) wrong++;
    if (answered === n) { ipc.receive = orig; done({ answered: answered, wrong: wrong }); }
    return;
  }
  return orig ? orig.apply(this, arguments) : undefined;
};
for (let i = 0; i < n; i++) ipc.post(JSON.stringify({ id: base + i, cmd: "plugin:app|version", args: {} }));
"""

VIDEO_LOADS = r"""
const url = arguments[0], done = arguments[arguments.length - 1];
const v = document.createElement("video");
v.muted = true; v.preload = "auto";
const finish = (r) => { v.remove(); done(r); };
// The frame size can follow the first data by a moment (the video sink negotiates it).
v.addEventListener("loadeddata", () => {
  const t0 = Date.now();
  const poll = () => {
    if (v.videoWidth > 0 || Date.now() - t0 > 10000) finish({ ok: true, w: v.videoWidth, h: v.videoHeight, d: v.duration });
    else setTimeout(poll, 100);
  };
  poll();
});
v.addEventListener("error", () => finish({ ok: false, code: v.error && v.error.code }));
setTimeout(() => finish({ ok: false, timeout: true, state: v.readyState }), 22000);
v.src = url;
document.body.appendChild(v);
"""

FETCH_STATUS = r"""
const url = arguments[0], range = arguments[1], done = arguments[arguments.length - 1];
fetch(url, range ? { headers: { Range: range } } : {})
  .then(r => r.arrayBuffer().then(b => done({ status: r.status, length: b.byteLength,
                                                range: r.headers.get("Content-Range") })))
  .catch(e => done({ status: -1, error: String(e) }));
"""


START_DIALOG = r"""
window.__dlg = undefined;
const ipc = window.__TARSK_IPC__;
const id = 1500000000 + Math.floor(Math.random() * 1000);
const orig = ipc.receive;
ipc.receive = function (t) {
  const m = JSON.parse(t);
  if (m.id === id) { ipc.receive = orig; window.__dlg = m; return; }
  return orig ? orig.apply(this, arguments) : undefined;
};
ipc.post(JSON.stringify({ id: id, cmd: "plugin:dialog|open",
                          args: { options: { directory: true, title: "Choose destination folder" } } }));
"""


# The first thumbnail's box on the page, brought into view, and its video's state.
THUMB_STATE = r"""
const all = [...document.querySelectorAll('.thumb video')];
if (!all.length) return null;
all[0].scrollIntoView({ block: 'center' });
const k = window.devicePixelRatio || 1;
return all.map((v) => {
  const r = v.getBoundingClientRect();
  return { x: Math.round(r.left * k), y: Math.round(r.top * k), w: Math.round(r.width * k),
           h: Math.round(r.height * k), ready: v.readyState, width: v.videoWidth, seeking: v.seeking,
           shown: r.top >= 0 && r.bottom <= window.innerHeight };
});
"""


# The thumbnails' scrolling box to its top, so that they leave the visible area (or as far as the
# page allows), then each thumbnail centred again: a user scrolling away and back.
SCROLL_AWAY = r"""
let el = document.querySelector('.thumb video');
while (el && !(el.scrollHeight > el.clientHeight && /auto|scroll/.test(getComputedStyle(el).overflowY)))
  el = el.parentElement;
(el || document.scrollingElement).scrollTop = 0;
"""


def window_screenshot(path):
    """The program's window as the X server shows it (WebDriver's own screenshot paints the page
    again in software and leaves video out, so it cannot show a thumbnail's frame)."""
    ids = xdotool("search", "--onlyvisible", "--name", "^Tarsk Orvel$").stdout.split()
    assert ids, "the window is not on the display"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0",
                    "-window_id", ids[0], "-i", os.environ["DISPLAY"], "-frames:v", "1", path],
                   check=True, timeout=30)


def colours_in(path, x, y, w, h):
    """The distinct colours of a rectangle of a PNG file."""
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-vf", f"crop={w}:{h}:{x}:{y}",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True, timeout=30).stdout
    assert len(raw) == w * h * 3, f"crop of {path}: {len(raw)} bytes"
    return {raw[i:i + 3] for i in range(0, len(raw), 3)}


def check_thumbnail_frame(wd, artifacts):
    """Waits for the stills of the thumbnails, then checks the window's pixels in each box in sight."""
    loaded = lambda t: t["ready"] >= 2 and t["width"] > 0 and not t["seeking"]
    state = None
    end = time.time() + 30
    while time.time() < end:
        state = wd.js(THUMB_STATE)
        if state and all(loaded(t) for t in state):
            break
        time.sleep(0.25)
    assert state and all(loaded(t) for t in state), f"a thumbnail's video did not load: {state}"
    # Their frames were decoded while they moved into sight (the first scroll above); once more
    # after a scroll away and back.
    wd.js(SCROLL_AWAY)
    time.sleep(1)
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "window-thumbnails.png")
    # Inside each box, clear of its rounded corners: a blank box is one flat colour.
    inset = 8
    counts = []
    boxes = []
    end = time.time() + 15  # the compositor shows the frame a moment after the element has it
    while time.time() < end:
        # The boxes are measured again each time: on a busy machine the scroll can still be
        # settling when the first measure is taken.
        state = wd.js(THUMB_STATE)
        boxes = [t for t in state if t["shown"]]
        assert boxes, f"no thumbnail in sight: {state}"
        window_screenshot(shot)
        counts = [len(colours_in(shot, t["x"] + inset, t["y"] + inset, t["w"] - 2 * inset, t["h"] - 2 * inset))
                  for t in boxes]
        if all(n > 1 for n in counts):
            break
        time.sleep(0.5)
    blank = [i for i, n in enumerate(counts) if n <= 1]
    assert not blank, f"thumbnail(s) {blank} of {len(boxes)} in {shot} are one colour: no frame shown ({boxes})"
    return shot, counts


def xdotool(*a):
    return subprocess.run(["xdotool", *a], capture_output=True, text=True, timeout=20)


def dialog_window(timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        r = xdotool("search", "--name", "^Choose destination folder$")
        ids = r.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.2)
    raise AssertionError("the folder dialog did not open")


COUNT_CLICKS = r"""
window.__clicks = 0;
document.addEventListener('mousedown', () => { window.__clicks++; }, true);
"""


def geometry(window):
    """x, y, width, height of an X window on the screen."""
    out = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).stdout.split())
    return int(out["X"]), int(out["Y"]), int(out["WIDTH"]), int(out["HEIGHT"])


def dialog_count():
    return len(xdotool("search", "--onlyvisible", "--name", "^Choose destination folder$").stdout.split())


def check_folder_dialog(wd, folder):
    """The folder picker: modal to the window; cancelled it answers null; a folder typed into it
    is the answer."""
    wd.js(START_DIALOG)
    win = dialog_window()
    # While it is open the page cannot open a second one, and the window takes no clicks.
    r = wd.js_async(INVOKE, "plugin:dialog|open", {"options": {"directory": True, "title": "Choose destination folder"}},
                    None)
    assert r["ok"] is False and r["error"] == "The folder dialog is already open", r
    wd.js(COUNT_CLICKS)
    main = geometry(xdotool("search", "--onlyvisible", "--name", "^Tarsk Orvel$").stdout.split()[0])
    dlg = geometry(win)
    # A point of the window that the dialog does not cover (without a window manager they overlap).
    spots = [(main[0] + dx, main[1] + dy) for dx in (20, main[2] // 2, main[2] - 20) for dy in (20, main[3] // 2, main[3] - 20)]
    free = [(x, y) for x, y in spots if not (dlg[0] <= x < dlg[0] + dlg[2] and dlg[1] <= y < dlg[1] + dlg[3])]
    assert free, f"the dialog {dlg} covers the window {main}"
    xdotool("mousemove", str(free[0][0]), str(free[0][1]))
    xdotool("click", "1")
    time.sleep(1.5)
    assert wd.js("return window.__clicks") == 0, "a click reached the page behind the open folder dialog"
    assert dialog_count() == 1, f"{dialog_count()} folder dialogs are open"
    xdotool("windowfocus", "--sync", win)
    xdotool("key", "Escape")
    r = wd.wait("return window.__dlg", "the cancelled dialog's answer", 15)
    assert r["ok"] is True and r["value"] is None, r

    wd.js(START_DIALOG)
    win = dialog_window()
    xdotool("windowfocus", "--sync", win)
    time.sleep(0.5)
    xdotool("key", "ctrl+l")
    time.sleep(0.3)
    xdotool("type", "--delay", "120", folder + "/")
    time.sleep(0.5)
    xdotool("key", "Return")
    r = wd.wait("return window.__dlg", "the chosen folder", 20)
    assert r["ok"] is True and r["value"] == folder, r


def make_library(root, ffmpeg):
    lib = os.path.join(root, "Library with spaces")
    for take in (TAKE_A, TAKE_B):
        d = os.path.join(lib, "Raw", take)
        os.makedirs(d)
        with open(os.path.join(d, "meta.json"), "w") as f:
            json.dump({"takeId": take}, f)
        if ffmpeg:
            subprocess.run([ffmpeg, "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=160x90:rate=15:duration=1", "-pix_fmt", "yuv420p",
                            "-c:v", "libx264", "-movflags", "+faststart",
                            os.path.join(d, "comp.mp4")], check=True, timeout=60)
            shutil.copy(os.path.join(d, "comp.mp4"), os.path.join(d, "cam.mp4"))
    os.makedirs(os.path.join(lib, "Takes"))
    return lib


def no_display_exit_code(app, env):
    e = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    p = subprocess.run([app], env=e, capture_output=True, timeout=30)
    return p.returncode, p.stderr.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--devbackend", default="")
    ap.add_argument("--seed", default="")
    ap.add_argument("--artifacts", default=os.path.join(tempfile.gettempdir(), "tarsk-window-e2e"))
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="tarsk-e2e.")
    env = dict(os.environ)
    env.update({"XDG_DATA_HOME": os.path.join(scratch, "data"), "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
                "XDG_CONFIG_HOME": os.path.join(scratch, "config"), "TARSK_LOG": os.environ.get("TARSK_LOG", "info")})

    code, err = no_display_exit_code(args.app, env)
    assert code == 101, f"without a display the exit code is {code}: {err}"
    log("no display: exit 101 ok")

    driver_bin = shutil.which("WebKitWebDriver")
    if not os.environ.get("DISPLAY") or not driver_bin:
        log("SKIPPED: needs an X display and WebKitWebDriver (run through scripts/run-tests.sh)")
        return SKIP

    procs = []
    backend = None
    if args.devbackend and os.access(args.devbackend, os.X_OK):
        bport = 54321
        try:
            socket.create_connection(("127.0.0.1", bport), timeout=0.5).close()
            log("devbackend already listening")
        except OSError:
            seed = ["--seed", args.seed] if args.seed and os.path.exists(args.seed) else []
            backend = subprocess.Popen([args.devbackend, "--quiet", *seed], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            procs.append(backend)
    port = free_port()
    app_log = open(os.path.join(scratch, "app.log"), "wb")
    driver = subprocess.Popen([driver_bin, f"--port={port}"], env=env, stdout=app_log,
                              stderr=subprocess.STDOUT, start_new_session=True)
    procs.append(driver)
    wd = WebDriver(port)
    try:
        end = time.time() + 15
        while True:
            try:
                wd.call("GET", "/status", timeout=2)
                break
            except Exception:
                if time.time() > end:
                    raise
                time.sleep(0.2)

        lib = make_library(scratch, shutil.which("ffmpeg"))

        # ---- first run ----------------------------------------------------------------------
        wd.start(args.app, ["--automation"])
        url = wd.s("GET", "/url")
        assert url.startswith("app://localhost/"), url
        wd.wait("return document.readyState === 'complete' && !!window.__TARSK_IPC__", "the page")
        base = wd.js("return window.__TARSK_IPC__.assetBase")
        assert base.startswith("http://127.0.0.1:") and base.endswith("/"), base
        # The page's start-up calls: the version arrives from the shell, the core info from the app.
        wd.wait("return document.body.innerText.includes('v0.0.5')", "the version shown by the page")
        log("page loaded from", url, "media base", base)

        inv = lambda cmd, a=None: wd.js_async(INVOKE, cmd, a or {}, None)
        raw = lambda text: wd.js_async(INVOKE, "", {}, text)
        r = inv("plugin:app|version")
        assert r["ok"] and r["value"] == "0.0.5", r
        r = inv("plugin:window|close")
        assert not r["ok"] and r["error"] == "Command plugin:window|close not allowed by ACL", r
        r = inv("plugin:opener|open_url", {"url": "https://example.org"})
        assert not r["ok"] and r["error"] == "Command plugin:opener|open_url not allowed by ACL", r
        r = inv("no_such_command")
        assert not r["ok"] and r["error"] == "Command no_such_command not found", r
        r = inv("core_info")
        assert r["ok"] and "supabaseUrl" in r["value"], r
        r = raw("this is not JSON")
        assert r and r["ok"] is False and r["id"] is None, r
        r = raw('{"id": 5}')
        r = inv("plugin:app|version")
        assert r["ok"], "the bridge still answers after bad messages"
        many = wd.js_async(MANY_CALLS, 3000)
        assert many == {"answered": 3000, "wrong": 0}, many
        log("allow-list, unknown commands, bad messages, 3000 calls ok")

        # ---- the loopback media server --------------------------------------------------------
        comp = os.path.join(lib, "Raw", TAKE_A, "comp.mp4")
        have_video = os.path.exists(comp)
        target = comp if have_video else os.path.join(lib, "Raw", TAKE_A, "meta.json")
        from urllib.parse import quote
        media_url = base + quote(target, safe="")
        r = wd.js_async(FETCH_STATUS, media_url, None)
        assert r["status"] == 403, f"before allow_media_dir: {r}"
        r = inv("allow_media_dir", {"dest": lib})
        has_library_commands = r["ok"] or "not found" not in r.get("error", "")
        if not has_library_commands:
            log("SKIPPED (library part): this build has no allow_media_dir/scan_takes yet")
        else:
            assert r["ok"], r
            r = wd.js_async(FETCH_STATUS, media_url, "bytes=0-99")
            assert r["status"] == 206 and r["length"] == 100, r
            r = wd.js_async(FETCH_STATUS, base + quote("/etc/passwd", safe=""), None)
            assert r["status"] == 403, r
            r = wd.js_async(FETCH_STATUS, base + quote(lib + "/../../../etc/passwd", safe=""), None)
            assert r["status"] == 403, r
            r = wd.js_async(FETCH_STATUS, base + quote(lib + "/missing.mp4", safe=""), None)
            assert r["status"] == 404, r

            # ---- the library through the page's storage ------------------------------------------
            wd.js("localStorage.setItem('dest', arguments[0]);", lib)
            wd.s("POST", "/url", {"url": "app://localhost/index.html"})
            wd.wait("return document.readyState === 'complete'", "the reloaded page")
            wd.wait("return document.body.innerText.includes(arguments[0]) && "
                    "document.body.innerText.includes(arguments[1])", "the takes listed", 30, TAKE_A, TAKE_B)
            log("library scanned and takes listed")
            if have_video:
                # The page's thumbnails are the first videos of this web process, and the profile's
                # caches are empty: the first start of a user's window.
                src = wd.wait("const v = document.querySelector('.thumb video'); return v && v.src;",
                              "a thumbnail's video", 30)
                assert src and src.startswith(base), f"a thumbnail's video plays from the loopback server: {src}"
                if shutil.which("xdotool") and shutil.which("ffmpeg"):
                    shot, counts = check_thumbnail_frame(wd, args.artifacts)
                    log(f"every thumbnail in sight shows its frame (colours per box: {counts}; {shot})")
                else:
                    log("SKIPPED (thumbnail screenshot): needs xdotool and ffmpeg")
                r = wd.js_async(VIDEO_LOADS, media_url)
                assert r["ok"] and r["w"] == 160 and r["h"] == 90, f"video through the loopback server: {r}"
                log("video loads through the loopback server", r)
        if shutil.which("xdotool"):
            check_folder_dialog(wd, lib)
            log("folder dialog: modal, cancel and choose ok")
        else:
            log("SKIPPED (folder dialog): xdotool is not installed")
        wd.js("localStorage.setItem('dest', arguments[0]);", lib)
        wd.stop()

        # ---- restart: the folder is remembered ------------------------------------------------
        wd.start(args.app, ["--automation"])
        wd.wait("return document.readyState === 'complete' && !!window.__TARSK_IPC__", "the page after restart")
        dest = wd.js("return localStorage.getItem('dest')")
        assert dest == lib, f"local storage after restart: {dest!r}"
        if has_library_commands:
            wd.wait("return document.body.innerText.includes(arguments[0])", "the takes after restart", 30, TAKE_A)
        base2 = wd.js("return window.__TARSK_IPC__.assetBase")
        assert base2 != base, "each run has its own port/token"
        r = wd.js_async(FETCH_STATUS, base, None)
        wd.stop()
        log("restart with the folder remembered ok")
        return 0
    except BaseException:
        app_log.flush()
        with open(os.path.join(scratch, "app.log"), "rb") as f:
            tail = f.read()[-4000:].decode(errors="replace")
        log("window's log (tail):\n" + tail)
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
