#!/usr/bin/env python3
"""Starts and stops tarsk-devbackend instances on the host for tests that run under wine.

The Windows test programs cannot start a Linux program themselves, so the Windows stage runs this
small service on 127.0.0.1 and hands its address to the tests (TARSK_DEVBACKEND_LAUNCHER). Each
test's fixture asks it for an emulator of its own, as the Linux fixture would start one:

  POST /start  {"args": [...]}  -> {"id": N, "dir": "<data folder>", "ready": {<ready file>}}
  POST /stop   {"id": N}        -> {}

Every instance gets a fresh data folder with its database and object store, and a free port.
Instances left running are stopped when the launcher ends.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

instances = {}
lock = threading.Lock()
next_id = [1]


def start(binary, args):
    data = tempfile.mkdtemp(prefix="tarsk-devbackend-")
    ready = os.path.join(data, "ready.json")
    argv = [binary, "--port", "0", "--db", os.path.join(data, "devbackend.sqlite3"),
            "--store", os.path.join(data, "objects"), "--ready-file", ready] + list(args)
    log = open(os.path.join(data, "devbackend.log"), "wb")
    proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    log.close()
    deadline = time.monotonic() + 15
    while not os.path.exists(ready) or os.path.getsize(ready) == 0:
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            with open(os.path.join(data, "devbackend.log"), "rb") as f:
                text = f.read().decode("utf-8", "replace")
            shutil.rmtree(data, ignore_errors=True)
            raise RuntimeError("the emulator did not start:\n" + text)
        time.sleep(0.02)
    time.sleep(0.02)  # the ready file is written in one go; let it land
    with open(ready) as f:
        info = json.load(f)
    with lock:
        n = next_id[0]
        next_id[0] += 1
        instances[n] = (proc, data)
    return {"id": n, "dir": data, "ready": info}


def stop(n, keep=False):
    with lock:
        proc, data = instances.pop(n, (None, None))
    if proc is None:
        return
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if not keep:
        shutil.rmtree(data, ignore_errors=True)


class Handler(BaseHTTPRequestHandler):
    binary = ""

    def log_message(self, *a):
        pass

    def answer(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        try:
            doc = json.loads(self.rfile.read(length) or b"{}")
            if self.path == "/start":
                self.answer(200, start(self.binary, doc.get("args", [])))
            elif self.path == "/stop":
                stop(int(doc["id"]), bool(doc.get("keep", False)))
                self.answer(200, {})
            else:
                self.answer(404, {"error": "no such route"})
        except Exception as e:  # the fixture shows the text
            self.answer(500, {"error": str(e)})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--devbackend", required=True)
    p.add_argument("--address-file", required=True)
    a = p.parse_args()
    Handler.binary = a.devbackend
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def shutdown(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, shutdown)
    signal.signal(signal.SIGINT, shutdown)
    tmp = a.address_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("127.0.0.1:%d" % server.server_address[1])
    os.replace(tmp, a.address_file)
    try:
        server.serve_forever()
    finally:
        for n in list(instances):
            stop(n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
