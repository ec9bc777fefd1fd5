#!/usr/bin/env python3
"""Reads the Windows resources of the built tarsk-orvel.exe back with icoutils and objdump (from
Linux): the icon group 32512 with its six PNG images in order, manifest 1 with only the
Common-Controls dependency, the version resource, and the GUI subsystem.

    check_resources.py <tarsk-orvel.exe>

Exit code 0 when everything matches; one line per mismatch otherwise.
"""
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

exe = sys.argv[1]
problems = []


def run(*args, binary=False):
    out = subprocess.run(args, check=True, capture_output=True)
    return out.stdout if binary else out.stdout.decode("utf-8", "replace")


listing = run("wrestool", "-l", exe)
for kind, name in [("14", "32512"), ("16", "1"), ("24", "1")]:
    if not re.search(rf"--type={kind} --name={name} ", listing):
        problems.append(f"resource type {kind} name {name} missing:\n{listing}")

# The icon group: six PNG images, 8-bit RGBA, listed 32, 16, 24, 48, 64, 256.
with tempfile.TemporaryDirectory() as tmp:
    ico = Path(tmp) / "group.ico"
    ico.write_bytes(run("wrestool", "-x", "--type=14", "--name=32512", exe, binary=True))
    sizes = [int(w) for w in re.findall(r"--width=(\d+)", run("icotool", "-l", str(ico)))]
    if sizes != [32, 16, 24, 48, 64, 256]:
        problems.append(f"icon group sizes {sizes}")
group = run("wrestool", "-x", "--raw", "--type=14", "--name=32512", exe, binary=True)
count = struct.unpack_from("<H", group, 4)[0]
for i in range(count):
    width, height, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
    image = run("wrestool", "-x", "--raw", "--type=3", f"--name={icon_id}", exe, binary=True)
    if image[:8] != b"\x89PNG\r\n\x1a\n":
        problems.append(f"icon {icon_id} is not a PNG image")
        continue
    png_w, png_h, depth, colour = struct.unpack_from(">IIBB", image, 16)
    expected = width or 256
    if (png_w, png_h) != (expected, expected) or depth != 8 or colour != 6:
        problems.append(f"icon {icon_id}: {png_w}x{png_h}, depth {depth}, colour type {colour}")

# Manifest 1: one dependency on Common-Controls 6.0.0.0, nothing else.
manifest = run("wrestool", "-x", "--raw", "--type=24", "--name=1", exe, binary=True).decode("utf-8")
ns = "{urn:schemas-microsoft-com:asm.v1}"
root = ET.fromstring(manifest)
elements = [e.tag.replace(ns, "") for e in root.iter()]
if elements != ["assembly", "dependency", "dependentAssembly", "assemblyIdentity"]:
    problems.append(f"manifest holds {elements}")
identity = root.find(f"{ns}dependency/{ns}dependentAssembly/{ns}assemblyIdentity")
want = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}
if identity is None or dict(identity.attrib) != want:
    problems.append(f"manifest dependency {None if identity is None else identity.attrib}")

# A GUI program: no console window.
headers = run("x86_64-w64-mingw32-objdump", "-p", exe)
if not re.search(r"Subsystem\s+00000002\s+\(Windows GUI\)", headers):
    problems.append("the executable is not a Windows GUI program")

for p in problems:
    print(p)
print("resources: " + ("ok" if not problems else f"{len(problems)} problem(s)"))
sys.exit(1 if problems else 0)
