#!/usr/bin/env python3
"""Writes a font a user installs for themselves: a font file under another family name.

Usage: user_font.py <source font file> <target file> <family> [units per em]

The target holds the source's faces with the family (and full name) `family` and the PostScript name `family` without
spaces. A target ending in ".ttc" is a collection of two faces: the source's first face under `family` + " Companion",
then under `family` (the second face of the file). With units per em, the em of the faces is that many of their units
instead of the source's, their outlines and metrics kept as they are: 128 for DejaVu Serif's 2,048 makes every glyph
16 times as large for a size, its ink reaching some 34 em from its origin. Needs fontTools (Debian's
python3-fonttools, with the system's python3).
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


def face(source, family, units_per_em):
    font = TTFont(source)
    rename_family(font, family)
    if units_per_em:
        font['head'].unitsPerEm = int(units_per_em)
    return font


def main(source, target, family, units_per_em=None):
    if target.endswith('.ttc'):
        collection = TTCollection()
        collection.fonts.extend(face(source, name, units_per_em) for name in (family + ' Companion', family))
        collection.save(target)
        return
    face(source, family, units_per_em).save(target)


if __name__ == '__main__':
    main(*sys.argv[1:5])
