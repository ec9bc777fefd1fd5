#!/usr/bin/env python3
"""Makes a small demo take library that matches the backend emulator's demo seed.

    make_demo_library.py <seed json> <library folder>

For each entry of the seed's "library" list it writes Raw/<take id>/ with the file of every listed
kind under its fixed name, plus a comp.mp4 (the page's thumbnail and preview play the comp file).
Videos are a few seconds of a generated test picture with a tone, made with ffmpeg. Files that
exist are kept, so a second run is quick, and a take that organize has already moved under Takes/
is left alone there: writing it into Raw/ again would give the library the take twice."""
import json
import os
import shutil
import subprocess
import sys

FILES = {"cam": "cam.mp4", "comp": "comp.mp4", "depth": "depth.mp4", "tracking": "tracking.json",
         "meta": "meta.json", "matte": "matte.mp4", "background": "background.mp4",
         "depthraw": "depthraw.l16", "thumb": "thumb.jpg", "scene_usd": "scene.usda"}
# Used when the seed file is not there (the same takes as the demo seed).
DEFAULT_LIBRARY = [
    {"take_id": "tk0123456789abcdefABCDEF", "kinds": ["cam", "meta", "thumb"]},
    {"take_id": "tkBeachWalk0000000000001", "kinds": ["cam", "tracking", "thumb"]},
    {"take_id": "tkStudioLight00000000002", "kinds": ["cam", "meta", "thumb"]},
    {"take_id": "tkLocalOnly0000000000004", "kinds": ["cam", "thumb"]},
]
PATTERNS = ["testsrc2", "smptebars", "rgbtestsrc", "testsrc", "mandelbrot"]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True, timeout=120)


def make_video(path, pattern, seconds=3, size="640x360", audio=True):
    src = ["-f", "lavfi", "-i", f"{pattern}=size={size}:rate=30:duration={seconds}"]
    if audio:
        src += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    ffmpeg(*src, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast",
           *(["-c:a", "aac", "-shortest"] if audio else []), "-movflags", "+faststart", path)


def organized_take_ids(library):
    """The take ids that name files under Takes/ (<name prefix>_<kind>.<ext>, the take id a whole
    part of the prefix between underscores)."""
    ids = set()
    for _, _, files in os.walk(os.path.join(library, "Takes"), followlinks=True):
        for name in files:
            stem = name.rsplit(".", 1)[0] if "." in name[1:] else name
            ids.update(stem.split("_"))
    return ids


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    seed_path, library = sys.argv[1], sys.argv[2]
    entries = DEFAULT_LIBRARY
    if os.path.exists(seed_path):
        with open(seed_path) as f:
            entries = json.load(f).get("library", DEFAULT_LIBRARY)
    if not shutil.which("ffmpeg"):
        print("make_demo_library: ffmpeg is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 1
    os.makedirs(os.path.join(library, "Takes"), exist_ok=True)
    organized = organized_take_ids(library)
    kept = 0
    for n, entry in enumerate(entries):
        take = entry["take_id"]
        if take in organized:
            kept += 1
            continue
        folder = os.path.join(library, "Raw", take)
        os.makedirs(folder, exist_ok=True)
        pattern = PATTERNS[n % len(PATTERNS)]
        kinds = list(dict.fromkeys(list(entry.get("kinds", [])) + ["comp"]))
        for kind in kinds:
            name = FILES.get(kind)
            if not name:
                continue
            path = os.path.join(folder, name)
            if os.path.exists(path):
                continue
            if name.endswith(".mp4"):
                make_video(path, pattern, audio=kind in ("cam", "comp"))
            elif kind == "thumb":
                ffmpeg("-f", "lavfi", "-i", f"{pattern}=size=320x180:duration=1", "-frames:v", "1", path)
            elif kind == "meta":
                with open(path, "w") as f:
                    json.dump({"takeId": take, "device": "demo", "fps": 30}, f)
            elif kind == "tracking":
                with open(path, "w") as f:
                    json.dump({"takeId": take, "frames": [{"t": i / 30, "pose": [0, 0, 0]} for i in range(90)]}, f)
            elif kind == "depthraw":
                with open(path, "wb") as f:
                    f.write(bytes(256 * 192 * 2))
            elif kind == "scene_usd":
                with open(path, "w") as f:
                    f.write('#usda 1.0\n(\n    doc = "demo take"\n)\n')
    moved = f" ({kept} of them organized under Takes/)" if kept else ""
    print(f"demo library: {len(entries)} take(s) in {library}{moved}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
