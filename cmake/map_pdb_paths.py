#!/usr/bin/env python3
"""Maps the build machine's folders out of a PDB that GNU ld wrote.

ld names every object file, archive, its working folder and the PDB itself
in the PDB by the absolute path it resolves them to. Each such path that
begins with one of the given folders gets the folder replaced, in place, by
a relative name of exactly the same length ("build" for the build tree, "."
for the sources, padded with "/." steps, so "build/././peer/x.a" reads as
"build/peer/x.a"): every record, offset and stream size of the file stays
as it is, and the GUID and age that the DLL's CodeView entry names are not
touched.

  map_pdb_paths.py PDB FOLDER=NAME...   (the longest folder first)
"""
import re
import sys


def same_length_name(name: bytes, length: int) -> bytes:
    """NAME padded with "/." steps (and one extra "/" when the lengths
    differ by an odd count) to LENGTH bytes."""
    if length < len(name):
        return b""
    padded = name
    if (length - len(padded)) % 2:
        padded += b"/"
    padded += b"/." * ((length - len(padded)) // 2)
    return padded


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    path = argv[1]
    with open(path, "rb") as f:
        data = f.read()
    for mapping in argv[2:]:
        folder, sep, name = mapping.partition("=")
        if not sep or not folder:
            print(f"map_pdb_paths: not FOLDER=NAME: {mapping}", file=sys.stderr)
            return 2
        folder_bytes = folder.rstrip("/").encode()
        replacement = same_length_name(name.encode(), len(folder_bytes))
        if not replacement:
            print(f"map_pdb_paths: {folder} is shorter than {name}: left as it is")
            continue
        # The folder itself, or followed by a separator; not a longer name
        # that merely begins with it.
        pattern = re.compile(re.escape(folder_bytes) + rb"(?=[/\\\x00])")
        data, count = pattern.subn(replacement, data)
        print(f"map_pdb_paths: {count} paths in {folder} now start with {replacement.decode()}")
    with open(path, "r+b") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
