#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES-win32.txt and THIRD-PARTY-NOTICES-linux.txt
beside this script from the copyright files of the Debian packages the
library is built from (/usr/share/doc/PACKAGE/copyright) and the licence
texts in /usr/share/common-licenses. Run it again when a dependency's
version changes; the files name the package versions they were taken from.

    python3 doc/notices/make_notices.py
"""
import os
import re
import subprocess
import sys

DOC = "/usr/share/doc"
COMMON = "/usr/share/common-licenses"
HERE = os.path.dirname(os.path.abspath(__file__))


def version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout:
        sys.exit(f"make_notices: package {package} is not installed")
    return out.stdout


def stanza(package, license_name):
    """The text of the stand-alone "License: NAME" paragraph of a
    machine-readable copyright file, unindented ("." lines are blank)."""
    path = os.path.join(DOC, package, "copyright")
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        if line.strip() == f"License: {license_name}" and i + 1 < len(lines) and lines[i + 1].startswith(" "):
            body = []
            for follow in lines[i + 1:]:
                if not follow.startswith((" ", "\t")):
                    break
                text = follow[1:]
                body.append("" if text.strip() == "." else text)
            return "\n".join(body).rstrip() + "\n"
    sys.exit(f"make_notices: no licence text '{license_name}' in {path}")


def lines_between(package, first, last):
    """Lines of a plain copyright file from the line equal to FIRST up to
    (not including) the first line starting with LAST after it."""
    path = os.path.join(DOC, package, "copyright")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index(first)
    end = text.index(last, start + len(first))
    return text[start:end].rstrip() + "\n"


def common(name):
    with open(os.path.join(COMMON, name), encoding="utf-8") as f:
        return f.read().rstrip() + "\n"


RULE = "=" * 76


def section(title, package, linked, copyright_lines, licence_name, texts):
    head = [RULE, title, RULE, "",
            f"How it is used: {linked}",
            f"Taken from: the Debian package {package} {version(package)}",
            "Copyright:"]
    head += [f"  {c}" for c in copyright_lines]
    head += [f"Licence: {licence_name}", ""]
    return "\n".join(head) + "\n" + "\n\n".join(t.rstrip() for t in texts) + "\n\n"


def gcc_runtime(package, linked):
    return section(
        "GCC runtime libraries: libstdc++ and libgcc", package, linked,
        ["Copyright (C) 1986-2022 Free Software Foundation, Inc."],
        "GNU General Public License version 3 with the GCC Runtime Library Exception, version 3.1",
        [lines_between(package, "GCC RUNTIME LIBRARY EXCEPTION", "libquadmath/"),
         "The GNU General Public License, version 3:\n\n" + common("GPL-3")])


def asio(linked):
    return section("Asio", "libasio-dev", linked,
                   ["2003-2022 Christopher M. Kohlhoff <chris@kohlhoff.com>", "and the other authors of Asio"],
                   "Boost Software License 1.0 (BSL-1.0)", [stanza("libasio-dev", "Boost")])


INTRO = """Third-party software in {what}

{what_cap}
Each section below says how the component is used, where its text was
taken from, and gives the component's copyright and licence text in full.

"""


def write(name, text):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        f.write(text.rstrip() + "\n")
    print(f"wrote {name}")


def main():
    win = INTRO.format(what="Velinor.dll (the 32-bit Windows package)",
                       what_cap="Velinor.dll is linked statically: it holds the components below and\n"
                                "needs only Windows system DLLs.")
    win += gcc_runtime("gcc-mingw-w64-i686-posix-runtime",
                       "the C++ standard library and the compiler's support library, linked into Velinor.dll")
    win += section(
        "winpthreads (POSIX threads for Windows, part of mingw-w64)", "mingw-w64-i686-dev",
        "the threads library under the C++ runtime, linked into Velinor.dll",
        ["2011-2016 mingw-w64 project", "pthread.h, pthread_compat.h: 2010 Lockless Inc."],
        "MIT (Expat); pthread.h and pthread_compat.h: BSD-3-Clause",
        [stanza("mingw-w64-i686-dev", "expat"), stanza("mingw-w64-i686-dev", "BSD-3-clause-Lockless")])
    win += section(
        "mingw-w64 runtime (start-up and CRT support code)", "mingw-w64-i686-dev",
        "the DLL start-up code and C runtime support objects, linked into Velinor.dll",
        ["2009-2016 the mingw-w64 project"], "Zope Public License 2.1; parts in the public domain",
        [stanza("mingw-w64-i686-dev", "ZPL-2.1"), stanza("mingw-w64-i686-dev", "public-domain")])
    win += asio("networking, compiled into Velinor.dll from its headers")
    win += section("spdlog", "libspdlog-dev", "the logging backend, compiled into Velinor.dll from its headers",
                   ["(c) 2014-2016 Gabi Melman <gmelman1@gmail.com>"], "MIT (Expat)",
                   [stanza("libspdlog-dev", "Expat")])
    win += section("{fmt}", "libfmt-dev", "text formatting under spdlog, compiled into Velinor.dll from its headers",
                   ["2012-2020 Victor Zverovich"], "MIT (Expat) with its optional exception for object code",
                   [stanza("libfmt-dev", "Expat with embedded exception")])
    write("THIRD-PARTY-NOTICES-win32.txt", win)

    linux = INTRO.format(what="libVelinor.so (the Linux package)",
                         what_cap="libVelinor.so holds the first component below and is linked\n"
                                  "dynamically against the others, the system's libraries.")
    linux += asio("networking, compiled into libVelinor.so from its headers")
    linux += section(
        "Apache log4cxx", "liblog4cxx-dev",
        "the logging backend, linked dynamically (liblog4cxx.so.15; not in the package: "
        "the system's log4cxx, with its APR libraries, is needed at run time)",
        ["2004-2023 The Apache Software Foundation"], "Apache License 2.0",
        ["The Apache License, version 2.0:\n\n" + common("Apache-2.0")])
    linux += gcc_runtime("libstdc++6",
                         "the C++ standard library and the compiler's support library, linked dynamically "
                         "(libstdc++.so.6, libgcc_s.so.1; not in the package: the system's are used), "
                         "with the parts its headers put into libVelinor.so")
    write("THIRD-PARTY-NOTICES-linux.txt", linux)


if __name__ == "__main__":
    main()
