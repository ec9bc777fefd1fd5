#!/usr/bin/env python3
"""The program files the installer ships name no folder of the build machine's for OpenSSL: every
path in them to an OpenSSL settings (ssl), engines (engines-3) or modules (ossl-modules) folder lies
under C:/Program Files/, and none is the third-party prefix's (a rooted path such as
/var/cache/... is C:\\var\\cache\\... on Windows, a folder any user may create). A file that links
OpenSSL must hold such paths, so that the check sees its OpenSSL at all.

  check_openssl_folders.py <deps prefix> <file that links OpenSSL>... [-- <other shipped file>...]
"""
import re
import sys

# An absolute path (rooted, or with a drive) naming one of OpenSSL's folders, alone in a string or
# quoted in one (OPENSSLDIR: "...").
FOLDER_PATH = re.compile(rb'(?:[A-Za-z]:)?/[^\x00-\x1f"]*/(?:ssl|engines-3|ossl-modules)(?:/[^\x00-\x1f"]*)?(?=["\x00])')


def main(argv):
    prefix, files = argv[1], argv[2:]
    split = files.index("--") if "--" in files else len(files)
    linking, others = files[:split], files[split + 1:]
    # The phone stack's prefix is a copy of the one OpenSSL was built in, named after it.
    prefixes = {prefix, re.sub(r"-phone-[0-9a-f]+$", "", prefix)}
    build_paths = [f"{p}/{sub}".encode() for p in sorted(prefixes) for sub in ("ssl", "lib/engines-3", "lib/ossl-modules")]
    failures = []
    for f in linking + others:
        data = open(f, "rb").read()
        failures += [f"{f} holds {p.decode()}" for p in build_paths if p in data]
        found = sorted(set(FOLDER_PATH.findall(data)))
        if f in linking and not found:
            failures.append(f"{f} holds no path of OpenSSL's folders")
        failures += [f"{f} holds {p.decode(errors='replace')}, not under C:/Program Files/"
                     for p in found if not p.startswith(b"C:/Program Files/")]
    for line in failures:
        print("FAILED:", line)
    print(f"openssl folders: {len(failures)} failure(s) in {len(linking) + len(others)} file(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
