#!/usr/bin/env python3
"""The demo run's opener for web links when `make run` runs as root (scripts/run.sh makes it the
program's default for http and https links): no browser should run as root with its sandbox
turned off, and Debian's Chromium will not start as root with it on. The emulator approves a
sign-in at once, so this does what the browser would do: it asks the emulator for the authorize
address and follows its redirect to the program's listener on 127.0.0.1:53682.

    run-sign-in-opener.py <url>

Any other address (another backend, a link that is not a sign-in) is not opened: it is printed,
to be opened by hand in a browser of another user. Only http on 127.0.0.1 is ever requested.
"""
import http.client
import sys
import urllib.parse

LISTENER_PORT = 53682
AUTHORIZE_PATH = "/auth/v1/oauth/authorize"


def say(text):
    print(f"run: {text}", file=sys.stderr, flush=True)


def get(url):
    """One GET of an http://127.0.0.1 URL; returns the status and the Location header."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    conn = http.client.HTTPConnection("127.0.0.1", parts.port or 80, timeout=20)
    try:
        conn.request("GET", target, headers={"User-Agent": "tarsk-run-sign-in-opener"})
        answer = conn.getresponse()
        answer.read()
        return answer.status, answer.getheader("Location")
    finally:
        conn.close()


def local_http(parts):
    return parts.scheme == "http" and parts.hostname == "127.0.0.1" and parts.port is not None


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    url = sys.argv[1]
    parts = urllib.parse.urlsplit(url)
    if not (local_http(parts) and parts.path == AUTHORIZE_PATH):
        say(f"as root the run opens no browser; open this address in a browser of another user: {url}")
        return 1
    try:
        status, location = get(url)
        redirect = urllib.parse.urlsplit(location or "")
        if not (300 <= status < 400 and local_http(redirect) and redirect.port == LISTENER_PORT):
            say(f"the emulator answered the sign-in with {status} and no redirect to the program; "
                f"open this address in a browser of another user: {url}")
            return 1
        status, _ = get(location)
    except OSError as e:
        say(f"the run's sign-in opener could not complete the sign-in ({e})")
        return 1
    if status != 200:
        say(f"the program's sign-in listener answered {status}")
        return 1
    say("sign-in approved by the emulator and handed to the program (no browser is started as root)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
