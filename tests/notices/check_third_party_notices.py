#!/usr/bin/python3
"""Checks THIRD_PARTY_NOTICES.md against the built programs.

    check_third_party_notices.py NOTICES PROGRAM...

Reads each program's NEEDED entries (readelf -d) and fails, naming every
problem, when a program links a library that the notices' components table
does not list for it, a library known to be GPL-only, or one whose licence
in the notices is GPL; or when the table lists a library for a program that
does not link it. The C and C++ runtime is left out: it is the system's.
"""
import os
import re
import subprocess
import sys

# The system's C and C++ runtime, and the compiler's sanitizer runtimes of
# instrumented builds.
RUNTIME = re.compile(
    r"^(libc|libm|libmvec|libpthread|libdl|librt|libutil|libresolv|libstdc\+\+|libgcc_s"
    r"|libasan|libubsan|liblsan|libtsan)\.so(\.\d+)*$|^ld-linux[-\w.]*\.so(\.\d+)*$")

# Libraries whose licence is the GPL alone: linking any of them makes the
# program GPL, whatever the notices say.
GPL_ONLY = re.compile(
    r"^lib(fftw3[flq]?(_threads|_omp|_mpi)?|readline|history|mad|a52|faad|x264|x265|xvidcore"
    r"|rubberband|gsl|gslcblas|cdio|espeak-ng|pulsecore-[\d.]+)\.so(\.\d+)*$")

# A licence naming the GPL or AGPL; LGPL is fine.
GPL_LICENCE = re.compile(r"\bA?GPL\b|(?<!Lesser )(?<!Library )General Public License")

LIBRARY_FILE = re.compile(r"`(lib[^`]*\.so[^`]*)`")
BACKTICKED = re.compile(r"`([^`]+)`")


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(text):
    """Each markdown table as (header cells, rows of cells)."""
    found, lines = [], text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].lstrip().startswith("|") and i + 1 < len(lines) and re.match(
                r"^\s*\|[\s:|-]+\|\s*$", lines[i + 1]):
            header, rows = cells(lines[i]), []
            i += 2
            while i < len(lines) and lines[i].lstrip().startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            found.append((header, rows))
        else:
            i += 1
    return found


def read_notices(text):
    """(library file -> (licence, users), licences of every component row)."""
    libraries, licences = {}, []
    for header, rows in tables(text):
        if "Licence" not in header:
            continue
        at = {name: header.index(name) for name in header}
        for row in rows:
            if len(row) != len(header):
                continue
            licence = row[at["Licence"]]
            licences.append((row[0], licence))
            if "Library file" in at and "Used by" in at:
                users = set(BACKTICKED.findall(row[at["Used by"]]))
                for library in LIBRARY_FILE.findall(row[at["Library file"]]):
                    libraries[library] = (licence, users)
    return libraries, licences


def needed(program):
    out = subprocess.run(["readelf", "-d", "--wide", program], check=True,
                         capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def problems(notices_text, needed_by_program):
    """Every problem found, for {program name: [NEEDED entries]}."""
    libraries, licences = read_notices(notices_text)
    found = []
    if not libraries:
        found.append("the notices have no components table (Component, Library file, "
                     "Licence, Used by)")
    for component, licence in licences:
        if GPL_LICENCE.search(licence):
            found.append(f"the notices give {component} the licence {licence!r}: "
                         "no GPL code may go into a program")
    for program, entries in needed_by_program.items():
        linked = [e for e in entries if not RUNTIME.match(e)]
        for library in linked:
            if GPL_ONLY.match(library):
                found.append(f"{program} links {library}, a GPL-only library")
            if library not in libraries:
                found.append(f"{program} links {library}, which the notices do not list")
            elif program not in libraries[library][1]:
                found.append(f"{program} links {library}, which the notices do not list "
                             f"as used by {program}")
    return found


def unused(notices_text, needed_by_program):
    """Libraries listed for a program that does not link them: harmless, as
    the linker drops a library a build does not use (a sanitizer build may
    keep it), but worth a look."""
    libraries, _ = read_notices(notices_text)
    return [f"the notices list {library} as used by {program}, which does not link it"
            for program, entries in needed_by_program.items()
            for library, (_, users) in libraries.items()
            if program in users and library not in entries]


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: check_third_party_notices.py NOTICES PROGRAM...")
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    linked = {os.path.basename(p): needed(p) for p in sys.argv[2:]}
    for program, entries in linked.items():
        print(f"{program}: {' '.join(entries)}")
    for note in unused(text, linked):
        print(f"note: {note}")
    found = problems(text, linked)
    for p in found:
        print(f"problem: {p}", file=sys.stderr)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
