#!/usr/bin/env python3
"""Writes a font a user installs for themselves: a font file under another family name.

Usage: user_font.py <source font file> <target file> <family>

The target holds the source's faces with the family (and full name) `family` and the PostScript name `family` without
spaces. A target ending in ".ttc" is a collection of two faces: the source's first face under `family` + " Companion",
then under `family` (the second face of the file). Needs fontTools (Debian's python3-fonttools, with the system's
python3).
"""
import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.ttCollection import TTCollection


def rename_family(font, family):
    """Names a fontTools font's faces `family` (family and full name), `family` without spaces as PostScript name."""
    for record in font['name'].names:
        if record.nameID in (1, 4, 16):
            record.string = family
        elif record.nameID in (3, 6):
            record.string = family.replace(' ', '')


def main(source, target, family):
    if target.endswith('.ttc'):
        collection = TTCollection()
        for name in (family + ' Companion', family):
            font = TTFont(source)
            rename_family(font, name)
            collection.fonts.append(font)
        collection.save(target)
        return
    font = TTFont(source)
    rename_family(font, family)
    font.save(target)


if __name__ == '__main__':
    main(*sys.argv[1:4])
