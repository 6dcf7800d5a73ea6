#!/usr/bin/env python3
"""Builds the viewer application template: zips the folder given (its "Fablemark Viewer.app" at the root of the
archive) and writes the archive with the top bit of every byte inverted.

    make_ref_boop.py <placeholder folder> <output file>
"""
import io
import os
import sys
import zipfile

source, output = sys.argv[1], sys.argv[2]
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
    for folder, names, files in os.walk(source):
        names.sort()
        relative = os.path.relpath(folder, source)
        if relative != ".":
            archive.write(folder, relative + "/")
        for name in sorted(files):
            if name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            archive.write(path, os.path.relpath(path, source))
data = bytes(b ^ 0x80 for b in buffer.getvalue())
os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
with open(output + ".part", "wb") as f:
    f.write(data)
os.replace(output + ".part", output)
