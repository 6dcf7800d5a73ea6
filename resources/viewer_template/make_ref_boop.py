#!/usr/bin/env python3
"""Builds the viewer application template: a zip holding the folder "Fablemark Viewer" with the viewer program
(without its debugging sections, executable) and an empty "Resources" folder, written with the top bit of every
byte inverted. The viewer application export unpacks it and places the prototype in "Resources".

    make_ref_boop.py <viewer program> <output file>
"""
import io
import os
import subprocess
import sys
import tempfile
import zipfile

program, output = sys.argv[1], sys.argv[2]
FOLDER = "Fablemark Viewer/"


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


with tempfile.TemporaryDirectory() as scratch:
    stripped = os.path.join(scratch, "fablemark-viewer")
    subprocess.run(["objcopy", "--strip-debug", program, stripped], check=True)
    with open(stripped, "rb") as f:
        program_bytes = f.read()

buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr(entry(FOLDER, 0o40755 | 0x10), b"")
    archive.writestr(entry(FOLDER + "Resources/", 0o40755 | 0x10), b"")
    archive.writestr(entry(FOLDER + "fablemark-viewer", 0o100755), program_bytes)
data = bytes(b ^ 0x80 for b in buffer.getvalue())
os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
with open(output + ".part", "wb") as f:
    f.write(data)
os.replace(output + ".part", output)
