#!/usr/bin/env python3
"""zipdir.py OUT DIR: every file below DIR into the zip archive OUT (Python's
zipfile, deflated), named by its path relative to DIR."""
import os
import sys
import zipfile

out, top = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for d, _, files in sorted(os.walk(top)):
        for f in sorted(files):
            p = os.path.join(d, f)
            z.write(p, os.path.relpath(p, top))
