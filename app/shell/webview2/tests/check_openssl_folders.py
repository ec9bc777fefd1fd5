#!/usr/bin/env python3
"""The program files the installer ships name no folder of the build machine's for OpenSSL: the
folders the linked OpenSSL would read settings, engines and modules from (as it reports them in
its version strings) lie under C:/Program Files/, and no file holds the third-party prefix's ssl,
lib/engines-3 or lib/ossl-modules path (a rooted path there is C:\\var\\cache\\... on Windows,
which any user may create).

  check_openssl_folders.py <deps prefix> <file that links OpenSSL>... [-- <other shipped file>...]
"""
import re
import sys


def main(argv):
    prefix, files = argv[1], argv[2:]
    linking = files[:files.index("--")] if "--" in files else files
    others = files[files.index("--") + 1:] if "--" in files else []
    # The phone stack's prefix is a copy of the one OpenSSL was built in, named after it.
    prefixes = {prefix, re.sub(r"-phone-[0-9a-f]+$", "", prefix)}
    build_paths = [f"{p}/{sub}".encode() for p in prefixes for sub in ("ssl", "lib/engines-3", "lib/ossl-modules")]
    failures = []
    for f in linking + others:
        data = open(f, "rb").read()
        failures += [f"{f} holds {p.decode()}" for p in build_paths if p in data]
        reported = dict(re.findall(rb'(OPENSSLDIR|ENGINESDIR|MODULESDIR): "([^"]*)"', data))
        if f in linking and sorted(reported) != [b"ENGINESDIR", b"MODULESDIR", b"OPENSSLDIR"]:
            failures.append(f"{f} reports no OpenSSL folders (found {sorted(k.decode() for k in reported)})")
        for what, folder in sorted(reported.items()):
            if not folder.startswith(b"C:/Program Files/"):
                failures.append(f"{f}: {what.decode()} is {folder.decode()}, not under C:/Program Files/")
    for line in failures:
        print("FAILED:", line)
    print(f"openssl folders: {len(failures)} failure(s) in {len(linking) + len(others)} file(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
