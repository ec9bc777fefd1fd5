#!/usr/bin/env python3
"""What scripts/third-party-notices.py reads out of a component's source: the licence and the
copyright lines of what is built (never of a package's tests or its Debian packaging), and the
licence files that cover it. Small source packages and snapshots made here stand in for the real
ones.

  python3 scripts/test_third_party_notices.py
"""
import importlib.util
import io
import os
import tarfile
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("notices", os.path.join(here, "third-party-notices.py"))
notices = importlib.util.module_from_spec(spec)
spec.loader.exec_module(notices)

LGPL = "\t\tGNU LESSER GENERAL PUBLIC LICENSE\n\t\tVersion 2.1, February 1999\n...\n"
GPL = "\t\tGNU GENERAL PUBLIC LICENSE\n\t\tVersion 2, June 1991\n...\n"
LGPL_HEADER = """/*
 * a.c
 * Copyright (c) 2010-2019 Library Author, All Rights Reserved.
 *
 * This library is free software; you can redistribute it and/or modify it under the terms of
 * the GNU Lesser General Public License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */
int a;
"""
GPL_TOOL = """/*
 * Copyright (C) 2014 Tool Author
 * This program is free software under the GNU General Public License, version 2 or later.
 */
int main(void) { return 0; }
"""
COPYRIGHT = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: thing

Files: *
Copyright: 2001-2020 Main Author
           2015 Second Author
License: MIT

Files: lib/special.c
Copyright: 1999 Special Author
License: BSD-3-clause

Files: tests/*
Copyright: 2005 Test Author
License: GPL-2+

Files: debian/*
Copyright: 2021 Debian Packager
License: MIT

License: MIT
 Permission is hereby granted, free of charge, ...
"""


def make_tar(path, files, mode="w:xz"):
    with tarfile.open(path, mode) as tar:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


class CopyrightFile(unittest.TestCase):
    def test_the_built_files_stanzas_give_licence_and_copyright_lines(self):
        c = notices.Component("thing", "1", None, "", "")
        notices.from_copyright_file(c, COPYRIGHT)
        self.assertEqual(c.licence, "MIT")
        self.assertEqual(c.copyrights, ["2001-2020 Main Author", "2015 Second Author", "1999 Special Author"])

    def test_a_stanza_glob_picks_one_library_of_a_package(self):
        text = COPYRIGHT + "\nFiles: libraries/threads/*\nCopyright: 2011 Threads Project\nLicense: expat\n"
        c = notices.Component("threads", "1", None, "", "")
        notices.from_copyright_file(c, text, "libraries/threads/*")
        self.assertEqual((c.licence, c.copyrights), ("expat", ["2011 Threads Project"]))

    def test_a_file_in_no_machine_readable_format_gives_its_copyright_lines(self):
        c = notices.Component("old", "1", None, "", "")
        notices.from_copyright_file(c, "This package was debianized.\n\nCopyright 1998 Old Author\n")
        self.assertEqual(c.copyrights, ["Copyright 1998 Old Author"])


class Sources(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = self.dir.name

    def test_a_snapshot_gives_the_licence_of_its_built_parts_and_their_copyright_lines(self):
        tarball = os.path.join(self.root, "libthing-1.2.0-abc1234.tar.xz")
        make_tar(tarball, {"libthing-1.2.0-abc1234/COPYING": GPL, "libthing-1.2.0-abc1234/COPYING.LESSER": LGPL,
                           "libthing-1.2.0-abc1234/src/a.c": LGPL_HEADER,
                           "libthing-1.2.0-abc1234/tools/tool.c": GPL_TOOL})
        c = notices.snapshot_component(dict(name="libthing", version="1.2.0-abc1234", source=tarball), "a DLL")
        self.assertEqual(c.licence, "LGPL-2.1-or-later")
        self.assertEqual(c.copyrights, ["Copyright (c) 2010-2019 Library Author, All Rights Reserved."])
        self.assertEqual([name for name, _ in c.texts], ["COPYING.LESSER"])

    def test_a_debian_source_package_gives_upstream_licence_files_and_its_copyright_file(self):
        folder = os.path.join(self.root, "thing_2:1.5.0-3")
        os.mkdir(folder)
        make_tar(os.path.join(folder, "thing_1.5.0.orig.tar.gz"),
                 {"thing-1.5.0/LICENSE": "MIT licence text\n", "thing-1.5.0/doc/LICENSE.old": "not this\n",
                  "thing-1.5.0/lib/a.c": "int a;\n"}, "w:gz")
        make_tar(os.path.join(folder, "thing_1.5.0-3.debian.tar.xz"), {"debian/copyright": COPYRIGHT})
        open(os.path.join(folder, "thing_1.5.0-3.dsc"), "w").close()
        c = notices.debian_component(dict(name="thing", version="2:1.5.0-3", source=folder), "static")
        self.assertEqual((c.name, c.version, c.licence), ("thing", "1.5.0", "MIT"))
        self.assertIn("2015 Second Author", c.copyrights)
        self.assertEqual(c.texts, [("LICENSE", "MIT licence text\n")])

    def test_a_licence_file_is_named_by_its_own_wording(self):
        cases = [(LGPL, "LGPL-2.1"), (GPL, "GPL-2.0"), ("Apache License\nVersion 2.0, January 2004", "Apache-2.0"),
                 ("SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007", "OFL-1.1"),
                 ("Redistribution and use in source and binary forms ... The name of X Corporation, or the names "
                  "of its contributors\nmay not be used to endorse", "BSD-3-Clause"),
                 ("Redistribution and use in source and binary forms, with or without", "BSD-2-Clause"),
                 ("Some licence of its own", None)]
        for text, want in cases:
            with self.subTest(want=want):
                self.assertEqual(notices.identify(text), want)


class Notices(unittest.TestCase):
    def write(self, components, lgpl):
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        notices.write_notices(components, out.name, "setup-lgpl-source.tar", lgpl, "libthing")
        with open(os.path.join(out.name, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as f:
            return " ".join(f.read().split())

    def test_with_lgpl_libraries_the_programs_own_terms_permit_modification_and_reverse_engineering(self):
        lib = notices.Component("libthing", "1.2.0", "LGPL-2.1-or-later", "a DLL", "a snapshot")
        app = notices.Component("thing", "1.5.0", "MIT", "static", "a source package")
        text = self.write([app, lib], [lib])
        self.assertIn("As section 6 of that licence (version 2.1) asks, Tarsk Orvel's own terms permit you to "
                      "modify tarsk-orvel.exe, as a work that uses these libraries, for your own use, and to "
                      "reverse engineer it for debugging such modifications.", text)
        self.assertIn("setup-lgpl-source.tar", text)
        self.assertNotIn("reverse engineer", self.write([app], []))


if __name__ == "__main__":
    unittest.main()
