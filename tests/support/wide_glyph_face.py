#!/usr/bin/env python3
"""Makes a face with glyphs far wider than an em from an installed TrueType face: the glyphs of the characters given
are stretched across by a factor (their outlines, advances and side bearings; their hinting dropped), and the face is
renamed to the family given. Glyphs that wide exist in real faces (U+FDFD, long Arabic ligatures, swashes).

    wide_glyph_face.py <source.ttf> <output.ttf> <family> <factor> <characters> [colour]

With "colour" the stretched glyphs are colour glyphs (COLR and CPAL tables): each painted in red, in one layer of its
own outline.
"""
import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.tables import ttProgram

from user_font import rename_family

source, output, family, factor, characters = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
colour = sys.argv[6:] == ['colour']
font = TTFont(source)
glyf, hmtx, cmap = font['glyf'], font['hmtx'], font.getBestCmap()
for character in characters:
    name = cmap[ord(character)]
    glyph = glyf[name]
    if glyph.isComposite():
        sys.exit('%s: the glyph of %r is made of others' % (source, character))
    glyph.coordinates.scale((factor, 1))
    glyph.program = ttProgram.Program()  # its instructions fitted the glyph as it was
    glyph.program.fromBytecode(b'')
    glyph.recalcBounds(glyf)
    advance, left = hmtx[name]
    hmtx[name] = (int(round(advance * factor)), int(round(left * factor)))
# Advances kept size by size would be the glyphs' as they were.
for table in ('hdmx', 'LTSH', 'VDMX'):
    if table in font:
        del font[table]
if colour:
    from fontTools.colorLib.builder import buildCOLR, buildCPAL
    names = [cmap[ord(character)] for character in characters]
    font['COLR'] = buildCOLR({name: [(name, 0)] for name in names})
    font['CPAL'] = buildCPAL([[(1.0, 0.0, 0.0, 1.0)]])
rename_family(font, family)
font.save(output)
