#!/usr/bin/env python3
"""The Windows package's third-party notices and the phone stack's source archive, made from the
inputs the build really used.

  third-party-notices.py notices --out-dir DIR --sources PREFIX/SOURCES --page-dir frontend
      --host NAME=PATH[:STANZA] ... --nuget NAME=PACKAGE_DIR --source-archive FILE_NAME

      DIR/THIRD-PARTY-NOTICES.txt: each component's name, version, licence, copyright lines and
      the full licence texts; DIR/licenses/: the same licence texts, one file each, as they
      appear in the components' sources. The components are
      - the libraries scripts/build-win-deps.sh built (PREFIX/SOURCES lists each with its kept
        Debian source package or upstream snapshot): licence files from the upstream source,
        copyright lines from the source package's debian/copyright (DEP-5), or from the
        snapshot's library sources;
      - the libraries taken from this machine's Debian packages (--host: PATH is a file of the
        build, its package's copyright file gives licence, copyright lines and texts; STANZA
        picks the Files: stanza the summary is read from);
      - NuGet packages (--nuget: version and copyright from the .nuspec, its licence file);
      - the page's production dependencies in frontend/node_modules, read by
        license-checker-rseidelsohn.

  third-party-notices.py source-archive --out FILE --sources PREFIX/SOURCES --root DIR --script PATH ...

      One tar of the DLL-linked (LGPL) libraries' complete corresponding source: their kept
      source packages and snapshots, the Debian source of the OpenSSL linked into them, and the
      build scripts (with the fixes they apply), with a README saying how they fit together.
"""
import argparse
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import xml.etree.ElementTree as ET

LICENCE_FILE = re.compile(r"^(LICENSE|LICENCE|COPYING|COPYRIGHT)([._-].*)?$", re.I)

# What a licence file's own wording says it is.
KNOWN_TEXTS = [
    ("LGPL-2.1", [r"GNU LESSER GENERAL PUBLIC LICENSE", r"Version 2\.1"]),
    ("GPL-2.0", [r"GNU GENERAL PUBLIC LICENSE", r"Version 2,"]),
    ("Apache-2.0", [r"Apache License", r"Version 2\.0"]),
    ("OFL-1.1", [r"SIL OPEN FONT LICENSE\s+Version 1\.1"]),
    ("MIT", [r"Permission is hereby granted, free of charge"]),
    ("BSD-3-Clause", [r"Redistribution and use in source and binary forms", r"(Neither the name|names? of .{0,120}?may\s+not\s+be\s+used)"]),
    ("BSD-2-Clause", [r"Redistribution and use in source and binary forms"]),
]


def identify(text):
    for name, patterns in KNOWN_TEXTS:
        if all(re.search(p, text, re.I | re.S) for p in patterns):
            return name
    return None


class Component:
    def __init__(self, name, version, licence, where, origin):
        self.name, self.version, self.licence, self.where, self.origin = name, version, licence, where, origin
        self.copyrights = []
        self.texts = []  # (file name, text)

    def add_copyrights(self, lines):
        for line in lines:
            line = " ".join(line.split())
            if line and line not in self.copyrights:
                self.copyrights.append(line)


# --- Debian copyright files (machine-readable format) -------------------------------------------

def dep5_stanzas(text):
    """The stanzas of a DEP-5 copyright file as dicts of field -> value (continuations joined by
    newlines), or None when the file is not in that format."""
    if not re.match(r"Format:\s*\S*copyright-format", text):
        return None
    stanzas = []
    for block in re.split(r"\n\s*\n", text):
        fields, last = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and last:
                fields[last] += "\n" + line.strip()
            elif ":" in line:
                last, value = line.split(":", 1)
                fields[last] = value.strip()
        if fields:
            stanzas.append(fields)
    return stanzas


def from_copyright_file(component, text, stanza_glob=None):
    """Licence and copyright lines from a Debian copyright file: the licence of its "Files: *"
    stanza (or of stanza_glob's), and the copyright lines of every stanza on the upstream files
    that are built (or of those under stanza_glob)."""
    stanzas = dep5_stanzas(text)
    if stanzas is None:
        component.add_copyrights(l.strip() for l in text.splitlines() if re.match(r"\s*Copyright\b", l))
        component.licence = component.licence or "see the copyright file below"
        return
    def built(f):
        return not f.startswith("debian/") and not re.search(r"(^|/)(tests?|tests_[^/]*|fuzz|examples?|docs?)/", f)
    upstream = [s for s in stanzas if "Files" in s and any(built(f) for f in s["Files"].split())]
    if stanza_glob:
        under = stanza_glob.rstrip("*")
        upstream = [s for s in upstream if any(f == stanza_glob or f.startswith(under) for f in s["Files"].split())]
    if not upstream:
        sys.exit(f"third-party-notices: no copyright stanza for {component.name}")
    main = next((s for s in upstream if (stanza_glob or "*") in s["Files"].split()), upstream[0])
    component.licence = component.licence or main.get("License", "unknown").splitlines()[0]
    for s in upstream:
        component.add_copyrights(s.get("Copyright", "").splitlines())


# --- The libraries built by scripts/build-win-deps.sh -------------------------------------------

def read_sources(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                linked, kind, name, version, source = line.rstrip("\n").split("\t")
                rows.append(dict(linked=linked, kind=kind, name=name, version=version, source=source))
    return rows


def top_level_licence_files(tar):
    found = []
    for m in tar.getmembers():
        parts = m.name.strip("./").split("/")
        if m.isfile() and len(parts) == 2 and LICENCE_FILE.match(parts[1]):
            found.append((parts[1], tar.extractfile(m).read().decode("utf-8", "replace")))
    return sorted(found)


def debian_component(row, where):
    folder = row["source"]
    files = sorted(os.listdir(folder))
    upstream = row["version"].split(":")[-1].rsplit("-", 1)[0]
    c = Component(row["name"], upstream, None, where,
                  f"built from the Debian source package {row['name']} {row['version']}")
    copyright_text = None
    for f in files:
        if not re.search(r"\.tar\.(gz|xz|bz2)$", f):
            continue
        with tarfile.open(os.path.join(folder, f)) as tar:
            for m in tar.getmembers():
                if m.isfile() and re.fullmatch(r"(\./)?([^/]+/)?debian/copyright", m.name):
                    copyright_text = tar.extractfile(m).read().decode("utf-8", "replace")
            if ".orig" in f or not f.endswith(".debian.tar.xz"):
                c.texts += top_level_licence_files(tar)
    if copyright_text is None:
        sys.exit(f"third-party-notices: no debian/copyright in {folder}")
    from_copyright_file(c, copyright_text)
    if not c.texts:
        c.texts.append(("debian-copyright", copyright_text))
    return c


# The parts of a snapshot that go into its DLL (the build leaves out tools, tests and docs).
SNAPSHOT_PARTS = ("src/", "common/", "include/")


def snapshot_component(row, where):
    c = Component(row["name"], row["version"], None, where,
                  f"built from the upstream snapshot {os.path.basename(row['source'])}")
    licences = set()
    with tarfile.open(row["source"]) as tar:
        texts = top_level_licence_files(tar)
        for m in tar.getmembers():
            rel = m.name.split("/", 1)[-1]
            if not (m.isfile() and rel.startswith(SNAPSHOT_PARTS) and rel.endswith((".c", ".h"))):
                continue
            head = "\n".join(tar.extractfile(m).read().decode("utf-8", "replace").splitlines()[:40])
            c.add_copyrights(re.sub(r"^[\s*/]*", "", l) for l in head.splitlines()
                             if re.search(r"Copyright\s*(\(c\)|©)?\s*\d{4}", l, re.I))
            if re.search(r"GNU\s+Lesser\s+General\s+Public", head, re.I):
                later = re.search(r"any\s+later\s+version", head, re.I)
                licences.add("LGPL-2.1-or-later" if later else "LGPL-2.1-only")
    c.licence = ", ".join(sorted(licences)) or "unknown"
    # The licence files that cover what is built (the tools' GPL text stays out when unused).
    wanted = {l.split("-or-later")[0].split("-only")[0] for l in licences}
    c.texts = [(n, t) for n, t in texts if identify(t) in wanted] or texts
    return c


# --- Host packages, NuGet packages, the page -----------------------------------------------------

def host_component(spec):
    name, _, rest = spec.partition("=")
    path, _, stanza = rest.partition(":")
    real = os.path.realpath(path)
    out = subprocess.run(["dpkg-query", "-S", real], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"third-party-notices: no Debian package holds {real}")
    package = out.stdout.split(":")[0].strip()
    version, source = subprocess.run(["dpkg-query", "-W", "-f=${Version}\t${source:Package}", package],
                                     capture_output=True, text=True, check=True).stdout.split("\t")
    with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8", errors="replace") as f:
        text = f.read()
    upstream = version.split(":")[-1].rsplit("-", 1)[0]
    c = Component(name, upstream, None, "compiled into tarsk-orvel.exe",
                  f"from the Debian package {package} {version} (source {source})")
    from_copyright_file(c, text, stanza or None)
    c.texts.append((f"{package}-copyright", text))
    return c


def nuget_component(spec):
    name, _, folder = spec.partition("=")
    nuspec = next(f for f in os.listdir(folder) if f.endswith(".nuspec"))
    root = ET.parse(os.path.join(folder, nuspec)).getroot()
    ns = {"n": root.tag.split("}")[0].strip("{")} if root.tag.startswith("{") else {}

    def get(field):
        found = root.find(f".//n:{field}" if ns else f".//{field}", ns)
        return (found.text or "").strip() if found is not None else ""
    licence_file = get("license") or "LICENSE.txt"
    with open(os.path.join(folder, licence_file), encoding="utf-8-sig", errors="replace") as f:
        text = f.read()
    c = Component(name, get("version"), identify(text) or "see below", "installed beside the program",
                  f"from the NuGet package {get('id')} {get('version')}")
    c.add_copyrights([get("copyright")] + [l for l in text.splitlines() if re.match(r"\s*Copyright\b", l)])
    c.texts.append((licence_file, text))
    return c


def page_components(page_dir):
    tool = os.path.join(page_dir, "node_modules", ".bin", "license-checker-rseidelsohn")
    fmt = {k: "" for k in ("name", "version", "licenses", "copyright", "licenseFile", "licenseText", "repository")}
    fmt_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tarsk-license-format-{os.getpid()}.json")
    with open(fmt_path, "w") as f:
        json.dump(fmt, f)
    try:
        out = subprocess.run([tool, "--production", "--excludePrivatePackages", "--json", "--start", page_dir,
                              "--customPath", fmt_path], capture_output=True, text=True)
    finally:
        os.unlink(fmt_path)
    if out.returncode != 0:
        sys.exit(f"third-party-notices: license-checker-rseidelsohn failed: {out.stderr.strip()}")
    found = []
    for key, info in sorted(json.loads(out.stdout).items()):
        name, version = key.rsplit("@", 1)
        licence = info.get("licenses") or "unknown"
        licence = ", ".join(licence) if isinstance(licence, list) else licence
        c = Component(name, version, licence, "in the page embedded in tarsk-orvel.exe",
                      f"the npm package {name} {version}")
        c.add_copyrights((info.get("copyright") or "").splitlines())
        text = info.get("licenseText") or ""
        if not text or not info.get("licenseFile") or "README" in os.path.basename(info["licenseFile"]).upper():
            sys.exit(f"third-party-notices: the npm package {key} has no licence file")
        c.texts.append((os.path.basename(info["licenseFile"]), text))
        found.append(c)
    return found


# --- Output ---------------------------------------------------------------------------------------

def safe(name):
    return re.sub(r"[^A-Za-z0-9.+-]+", "-", name).strip("-")


def rule(char="="):
    return char * 100


def write_notices(components, out_dir, archive, lgpl, with_openssl):
    os.makedirs(os.path.join(out_dir, "licenses"), exist_ok=True)
    for old in os.listdir(os.path.join(out_dir, "licenses")):
        os.unlink(os.path.join(out_dir, "licenses", old))
    lines = ["Tarsk Orvel for Windows: third-party notices", "",
             "Tarsk Orvel includes the third-party software listed below. Each is used under its own",
             "licence; the full texts follow the list, and the folder \"licenses\" beside this file holds",
             "each licence file as it appears in the component's source.", "", "Components:", ""]
    for c in components:
        lines.append(f"  {c.name} {c.version} ({c.licence}): {c.where}")
    if lgpl:
        lines += ["", rule(), "Source of the LGPL libraries", rule(), ""]
        lines += [
            "; ".join(f"{c.name} {c.version} ({c.licence})" for c in lgpl) + ":",
            "these libraries are under the GNU Lesser General Public License. They are separate DLLs beside",
            "tarsk-orvel.exe, and you may replace them with your own build of the same libraries.",
            "",
            f"Their complete corresponding source is published beside this installer, from the same place,",
            f"as {archive}. It holds the exact upstream snapshots and Debian",
            "source packages these DLLs were built from, the Debian source package of the OpenSSL linked",
            f"into {with_openssl + ' DLL' if with_openssl else 'them'}, and the build script (with the changes it makes to the sources)",
            "that built them with the mingw-w64 cross compiler; its README.txt says how they fit together.",
            "",
            "As section 6 of that licence (version 2.1) asks, Tarsk Orvel's own terms permit you to modify",
            "tarsk-orvel.exe, as a work that uses these libraries, for your own use, and to reverse engineer",
            "it for debugging such modifications.",
            ""]
    saved_as = {}
    for c in components:
        lines += [rule(), f"{c.name} {c.version}", rule(), "",
                  f"Licence: {c.licence}", f"Origin: {c.origin}", f"Used: {c.where}", ""]
        if c.copyrights:
            lines.append("Copyright:")
            lines += [f"  {l}" for l in c.copyrights]
            lines.append("")
        for file_name, text in c.texts:
            text = text.replace("\r\n", "\n")
            if text in saved_as:  # the very text of a component above (React's and react-dom's, say)
                lines += [f"--- {file_name}: the same text as {saved_as[text][0]}'s above (licenses\\{saved_as[text][1]}) ---", ""]
                continue
            saved = f"{safe(c.name)}-{safe(re.sub(r'[.](txt|md)$', '', file_name, flags=re.I))}.txt"
            saved_as[text] = (c.name, saved)
            with open(os.path.join(out_dir, "licenses", saved), "w", encoding="utf-8", newline="\r\n") as f:
                f.write(text)
            lines += [f"--- {file_name} (licenses\\{saved}) ---", "", text.rstrip("\n"), ""]
    with open(os.path.join(out_dir, "THIRD-PARTY-NOTICES.txt"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")


DLL_WHERE = "a DLL installed beside the program"


def links_openssl(prefix, name):
    """Whether the prefix's DLL of library `name` has OpenSSL linked in (its pkg-config file
    requires it; the prefix has OpenSSL as static libraries only)."""
    pc_dir = os.path.join(prefix, "lib", "pkgconfig")
    for f in os.listdir(pc_dir) if os.path.isdir(pc_dir) else []:
        if re.fullmatch(re.escape(name) + r"-[0-9.]+\.pc", f):
            with open(os.path.join(pc_dir, f)) as pc:
                return any(re.match(r"Requires(\.private)?:.*\bopenssl\b", l) for l in pc)
    return False


def notices(args):
    rows = read_sources(args.sources)
    dlls = [r for r in rows if r["linked"] == "dll"]
    prefix = os.path.dirname(os.path.abspath(args.sources))
    with_openssl = ", ".join(f"{r['name']}'s" for r in dlls if links_openssl(prefix, r["name"]))
    components = []
    for r in rows:
        if r["linked"] == "dll":
            where = DLL_WHERE
        elif r["name"] == "openssl" and with_openssl:
            where = f"compiled into tarsk-orvel.exe and into {with_openssl} DLL"
        else:
            where = "compiled into tarsk-orvel.exe"
        components.append((debian_component if r["kind"] == "debian" else snapshot_component)(r, where))
    components += [host_component(h) for h in args.host]
    components += [nuget_component(n) for n in args.nuget]
    components += page_components(args.page_dir)
    write_notices(components, args.out_dir, args.source_archive, [c for c in components if c.where == DLL_WHERE], with_openssl)


def source_archive(args):
    rows = read_sources(args.sources)
    dlls = [r for r in rows if r["linked"] == "dll"]
    if not dlls:
        sys.exit("third-party-notices: the prefix has no DLL-linked libraries")
    # The DLLs link the prefix's OpenSSL statically: its source goes with them.
    wanted = dlls + [r for r in rows if r["name"] == "openssl"]
    top = os.path.splitext(os.path.basename(args.out))[0]
    readme = [
        "The complete corresponding source of the LGPL libraries in the Tarsk Orvel Windows package",
        "",
        "What is here:"]
    members = []
    for r in wanted:
        if r["kind"] == "snapshot":
            dest = f"{top}/{os.path.basename(r['source'])}"
            members.append((r["source"], dest))
            readme.append(f"  {os.path.basename(r['source'])}: {r['name']} {r['version']}, the upstream snapshot, unchanged")
        else:
            for f in sorted(os.listdir(r["source"])):
                if not f.startswith("."):
                    members.append((os.path.join(r["source"], f), f"{top}/debian-sources/{f}"))
            readme.append(f"  debian-sources/{r['name']}_{r['version'].split(':')[-1]}.*: the Debian source package "
                          f"{r['name']} {r['version']}, as downloaded (unpack with dpkg-source -x)")
    for s in args.script:
        members.append((os.path.join(args.root, s), f"{top}/build/{s}"))
    readme += [
        "  build/: the scripts that built them with the mingw-w64 cross compiler on Debian 12, laid out",
        "          as in the program's source",
        "",
        "How they were built: build/scripts/build-win-deps.sh unpacks each source, applies the changes",
        "written in its step_* functions (the link-flag and Makefile.am edits) and builds OpenSSL",
        f"statically, then {', '.join(r['name'] for r in dlls)} as DLLs against it. To rebuild them, run",
        "  TARSK_THIRD_PARTY_DIR=<this folder> bash build/scripts/build-win-deps.sh",
        "on Debian 12 with the packages it names (it fetches the Debian source packages itself; the ones",
        "used are here), or follow its steps by hand with these files.",
        ""]
    readme_bytes = "\r\n".join(readme).encode() + b"\r\n"

    def normal(info):
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info

    tmp = args.out + ".partial"
    with tarfile.open(tmp, "w", format=tarfile.PAX_FORMAT) as tar:
        info = normal(tarfile.TarInfo(f"{top}/README.txt"))
        info.size, info.mtime = len(readme_bytes), int(os.path.getmtime(args.sources))
        tar.addfile(info, io.BytesIO(readme_bytes))
        for src, dest in members:
            tar.add(src, dest, filter=normal)
    os.replace(tmp, args.out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    n = sub.add_parser("notices")
    n.add_argument("--out-dir", required=True)
    n.add_argument("--sources", required=True)
    n.add_argument("--page-dir", required=True)
    n.add_argument("--host", action="append", default=[])
    n.add_argument("--nuget", action="append", default=[])
    n.add_argument("--source-archive", required=True)
    a = sub.add_parser("source-archive")
    a.add_argument("--out", required=True)
    a.add_argument("--sources", required=True)
    a.add_argument("--root", required=True, help="the folder the --script paths are relative to")
    a.add_argument("--script", action="append", default=[])
    args = p.parse_args()
    (notices if args.command == "notices" else source_archive)(args)


if __name__ == "__main__":
    main()
