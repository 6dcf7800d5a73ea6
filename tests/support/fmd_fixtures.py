"""Documents made at test time for the program's runs: large one-colour pictures (a few kilobytes each) and layers
nested deep, written as the program writes fmd files (a keyed archive with the format version).

    python3 fmd_fixtures.py pictures <out.fmd> <width>x<height> [<width>x<height> ...]
    python3 fmd_fixtures.py deep <out.fmd> <depth>
    python3 fmd_fixtures.py screens <out.fmd> <count> <width>x<height> <scale>
    python3 fmd_fixtures.py pager <out.fmd> <width>x<height>
    python3 fmd_fixtures.py spring <out.fmd> <stiffness> <damping>
"""
import os
import plistlib
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layer_keyed_archive as ka  # noqa: E402

IMAGE = ['FMImage', 'NSObject']
PROTOTYPE = ['FMPrototype', 'NSObject']


def _chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(width, height, idat, depth=8, colour=2):
    """A PNG of width x height pixels whose image data (its rows with their filter bytes, deflated) is `idat`: 8-bit
    RGB unless `depth` and `colour` (the header's colour type: 0 grey, 2 RGB) say otherwise."""
    header = struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + _chunk(b'IHDR', header) + _chunk(b'IDAT', idat) + _chunk(b'IEND', b'')


def one_colour_png(width, height, shade=0):
    """A PNG of width x height pixels of one grey (1 bit per pixel: 0 black, 1 white), deflated a row at a time,
    so that even 16000 x 16000 pixels take a few kilobytes and a moment."""
    row = b'\0' + (b'\xff' if shade else b'\0') * ((width + 7) // 8)
    packer = zlib.compressobj(9)
    idat = b''.join(packer.compress(row) for _ in range(height)) + packer.flush()
    return png(width, height, idat, depth=1, colour=0)


def cut_short_png(width, height, rows):
    """A PNG whose header says width x height 8-bit grey pixels and whose data holds only its first `rows` rows: a
    picture that does not decode."""
    idat = zlib.compress(b''.join(b'\0' + bytes([y * 20 % 256]) * width for y in range(rows)))
    return png(width, height, idat, colour=0)


def striped_png(width, height, stripe):
    """A black 1-bit PNG of width x height pixels with its row `stripe` white: pictures that differ by the stripe
    alone, a few kilobytes each."""
    black = b'\0' + b'\0' * ((width + 7) // 8)
    white = b'\0' + b'\xff' * ((width + 7) // 8)
    packer = zlib.compressobj(9)
    idat = b''.join(packer.compress(white if y == stripe else black) for y in range(height)) + packer.flush()
    return png(width, height, idat, depth=1, colour=0)


def _colour(archive, prefix, rgba):
    fields = {prefix + '.%d' % i: float(v) for i, v in enumerate(rgba)}
    fields[prefix + '.count'] = 4
    fields[prefix + '.space_name'] = archive.string('kCGColorSpaceSRGB')
    return fields


def _layer_fields(archive, name, width, height, fill=(1, 0, 0, 1)):
    fields = ka.layer_fields(**{'size.width': float(width), 'size.height': float(height),
                                'position.x': width / 2.0, 'position.y': height / 2.0})
    fields['name'] = archive.string(name)
    for prefix, rgba in (('backgroundColor', fill), ('borderColor', (0, 0, 0, 1)), ('shadowColor', (0, 0, 0, 0))):
        fields.update(_colour(archive, prefix, rgba))
    return fields


# The fill of picture layers that the tests' pictures cover: where it shows, a picture is not drawn.
MAGENTA = (1, 0, 1, 1)
# The fills of a chain's deepest layer and of the second screen that a tap on it leads to (`document(tap=True)`).
DEEPEST_FILL = (0, 0, 1, 1)
NEXT_SCREEN_FILL = (0.2, 0.8, 0.2, 1)


def archived_array(archive, items):
    """An archived array of `items`."""
    return archive.obj(['NSMutableArray', 'NSArray', 'NSObject'], {'NS.objects': list(items)})


def document_bytes(archive, screens, transitions=()):
    """The bytes of the document of `archive` whose prototype has `screens` and `transitions`, as the program writes
    them (no thumbnail)."""
    prototype = {'version': 15, 'screens': archived_array(archive, screens)}
    if transitions:
        prototype['transitions'] = archived_array(archive, transitions)
    root = archive.obj(PROTOTYPE, prototype)
    return plistlib.dumps({'$archiver': 'NSKeyedArchiver', '$version': 100000,
                           '$top': {'root': root, 'fablemarkDocumentFormatVersion': 15,
                                    'kFablemarkThumbnailKey': b''},
                           '$objects': archive.objects}, fmt=plistlib.FMT_BINARY)


def document(pictures=(), depth=0, tap=False):
    """The bytes of a document with one screen holding a picture layer (filled MAGENTA) for each PNG of `pictures`,
    and then a chain of `depth` red layers, each inside the one before. With `tap`, the deepest of them is blue and
    a tap on it leads to a second, green screen."""
    archive = ka.KA()
    layers = []
    for n, png in enumerate(pictures):
        image = archive.obj(IMAGE, {'jpegData': png, 'scale': 1.0, 'url': ka.UID(0)})
        fields = _layer_fields(archive, 'Picture %d' % (n + 1), 200, 200, MAGENTA)
        fields['image'] = image
        layers.append(archive.obj(ka.LAYER, fields))
    deepest = None
    if depth:
        inner = None
        for level in reversed(range(depth)):
            last = level == depth - 1
            fields = _layer_fields(archive, 'Level %d' % level, 100, 100, DEEPEST_FILL if tap and last else (1, 0, 0, 1))
            if tap and last:
                fields['forwardUnusedTouches'] = False
            if inner is not None:
                fields['subPictures'] = archived_array(archive, [inner])
            inner = archive.obj(ka.LAYER, fields)
            deepest = deepest or inner
        layers.append(inner)
    screen_fields = _layer_fields(archive, 'Screen', 375, 667, (1, 1, 1, 1))
    screen_fields['subPictures'] = archived_array(archive, layers)
    screen = archive.obj(ka.SCREEN, screen_fields)
    all_screens, transitions = [screen], []
    if tap and deepest is not None:
        following = archive.obj(ka.SCREEN, _layer_fields(archive, 'Next', 375, 667, NEXT_SCREEN_FILL))
        all_screens.append(following)
        transitions.append(archive.obj(['FMEvent', 'NSObject'], {'action': following, 'dependent': deepest, 'type': 0}))
    return document_bytes(archive, all_screens, transitions)


def text_document(text, width=375, height=667, family='Helvetica', size=17.0, screen=(375, 667)):
    """The bytes of a document with one screen (375 x 667, or `screen`) holding one text layer (Helvetica 17, or
    `family` at `size`, black) of `text` at its top-left corner, `width` wide and `height` high."""
    archive = ka.KA()
    fields = _layer_fields(archive, 'Text', width, height, (0, 0, 0, 1))
    fields.update({'text': archive.string(text), 'fontSize': float(size), 'fontFamily': archive.string(family),
                   'textAlignment': 0})
    layer = archive.obj(ka.LAYER, fields)
    screen_fields = _layer_fields(archive, 'Screen', screen[0], screen[1], (1, 1, 1, 1))
    screen_fields['subPictures'] = archived_array(archive, [layer])
    return document_bytes(archive, [archive.obj(ka.SCREEN, screen_fields)])


def screens_document(count, width, height, scale):
    """The bytes of a document of `count` screens in rows of 20, each filled by a picture of its own (width x height
    pixels at `scale` pixels a point, striped_png with the stripe at the screen's number): a prototype of phone
    screens, one full-screen picture each. Screens and picture layers are filled MAGENTA."""
    archive = ka.KA()
    points = (width / float(scale), height / float(scale))
    screens = []
    for n in range(count):
        image = archive.obj(IMAGE, {'jpegData': striped_png(width, height, n % height), 'scale': float(scale),
                                    'url': ka.UID(0)})
        picture = _layer_fields(archive, 'Picture', points[0], points[1], MAGENTA)
        picture['image'] = image
        fields = _layer_fields(archive, 'Screen %d' % (n + 1), points[0], points[1], MAGENTA)
        fields['position.x'] = (n % 20) * (points[0] + 100) + points[0] / 2.0
        fields['position.y'] = (n // 20) * (points[1] + 100) + points[1] / 2.0
        fields['subPictures'] = archived_array(archive, [archive.obj(ka.LAYER, picture)])
        screens.append(archive.obj(ka.SCREEN, fields))
    return document_bytes(archive, screens)


def row_document(names, width=375, height=667):
    """The bytes of a document of plain white screens of width x height points named `names`, in a row as the canvas
    lays them out: 50 points apart, their top-left corners on y = 0."""
    archive = ka.KA()
    screens = []
    for n, name in enumerate(names):
        fields = _layer_fields(archive, name, width, height, (1, 1, 1, 1))
        fields['position.x'], fields['position.y'] = float(n * (width + 50)), 0.0  # a screen's anchor is its corner
        screens.append(archive.obj(ka.SCREEN, fields))
    return document_bytes(archive, screens)


# The pages of `pager_document`, left to right.
PAGE_FILLS = ((0.9, 0.2, 0.2, 1), (0.2, 0.75, 0.2, 1), (0.2, 0.2, 0.9, 1))


def pager_document(width, height):
    """The bytes of a document with one screen of width x height points filled by a horizontal pager of three pages
    of its size (PAGE_FILLS, left to right)."""
    archive = ka.KA()
    pages = []
    for n, fill in enumerate(PAGE_FILLS):
        fields = _layer_fields(archive, 'Page %d' % (n + 1), width, height, fill)
        fields['position.x'] = width * (n + 0.5)
        pages.append(archive.obj(ka.LAYER, fields))
    pager = _layer_fields(archive, 'Pager', width, height, (1, 1, 1, 1))
    pager['horizontalBehavior'] = 2
    pager['maskToBounds'] = True
    pager['subPictures'] = archived_array(archive, pages)
    screen_fields = _layer_fields(archive, 'Screen', width, height, (1, 1, 1, 1))
    screen_fields['subPictures'] = archived_array(archive, [archive.obj(ka.LAYER, pager)])
    return document_bytes(archive, [archive.obj(ka.SCREEN, screen_fields)])


# The fill of the rectangle of `spring_tap_document`, and the centres (y, points) it springs between.
SPRING_FILL = (1, 0.5, 0, 1)
SPRING_FROM_Y, SPRING_TO_Y = 60, 240
# The fill and the centre (points) of the knob of `spring_tap_document(driven=True)`.
KNOB_FILL = (0.5, 0.2, 0.8, 1)
KNOB_CENTRE = (150, 220)


def spring_tap_document(stiffness=381.46844315, damping=20.165325, curve=5, duration=0.3, driven=False):
    """The bytes of a document of two white screens of 300 x 300 points side by side, each with a rectangle of 120 x
    60 points named "Layer" (SPRING_FILL) centred across the screen: on the first at SPRING_FROM_Y, on the second at
    SPRING_TO_Y. A tap on the first one leads to the second screen, its Center Y animated by a spring of `stiffness`
    and `damping` (the program's default spring unless given), or by the curve of type `curve` (4: linear) over
    `duration` seconds. With `driven`, the first screen also holds a "Knob" (KNOB_FILL, 60 x 40 points, centred at
    KNOB_CENTRE) dragged across, whose Center X drives the first rectangle's corner radius: a driver with keyframes at
    0 and 300 points of Center X, both giving a radius of 0."""
    archive = ka.KA()
    screens, rectangles = [], []
    for n, centre_y in enumerate((SPRING_FROM_Y, SPRING_TO_Y)):
        fields = _layer_fields(archive, 'Layer', 120, 60, SPRING_FILL)
        fields['position.x'], fields['position.y'] = 150.0, float(centre_y)
        if n == 1:
            curve_object = archive.obj(['FMAnimationCurve', 'NSObject'],
                                       {'c1x': 0.0, 'c1y': 0.0, 'c2x': 1.0, 'c2y': 1.0, 'type': curve})  # 5: Spring
            info = archive.obj(['FMAnimationInfo', 'NSObject'],
                               {'customCurve': curve_object, 'duration': float(duration), 'delay': 0.0,
                                'springConstant': float(stiffness), 'springFriction': float(damping)})
            fields['animationInfo'] = archive.dictionary([archive.number(2)], [info])  # Center Y
        rectangles.append(archive.obj(ka.LAYER, fields))
        screen = _layer_fields(archive, 'Artboard %d' % (n + 1), 300, 300, (1, 1, 1, 1))
        screen['position.x'] = 150.0 + n * 400
        screen['subPictures'] = archived_array(archive, [rectangles[-1]])
        if driven and n == 0:
            knob = _layer_fields(archive, 'Knob', 60, 40, KNOB_FILL)
            knob['position.x'], knob['position.y'] = (float(v) for v in KNOB_CENTRE)
            knob['horizontalBehavior'] = 3  # Drag
            knob = archive.obj(ka.LAYER, knob)
            screen['subPictures'] = archived_array(archive, [rectangles[-1], knob])
            keyframes = [archive.obj(['FMKeyframe', 'NSObject'], {'input': float(v), 'output': 0.0}) for v in (0, 300)]
            screen['links'] = archived_array(archive, [archive.obj(['FMLink', 'NSObject'], {
                'inputLayer': knob, 'outputLayer': rectangles[-1], 'keyframes': archived_array(archive, keyframes),
                'inputProperty': 1, 'outputProperty': 22})])  # Center X drives Radius
        screens.append(archive.obj(ka.SCREEN, screen))
    event = archive.obj(['FMEvent', 'NSObject'], {'action': screens[1], 'dependent': rectangles[0], 'type': 0})
    return document_bytes(archive, screens, [event])


def main(argv):
    kind, out = argv[1], argv[2]
    if kind == 'pictures':
        sizes = [tuple(int(v) for v in size.split('x')) for size in argv[3:]]
        raw = document([one_colour_png(w, h, n % 2) for n, (w, h) in enumerate(sizes)])
    elif kind == 'deep':
        raw = document(depth=int(argv[3]))
    elif kind == 'pager':
        width, height = (int(v) for v in argv[3].split('x'))
        raw = pager_document(width, height)
    elif kind == 'screens':
        width, height = (int(v) for v in argv[4].split('x'))
        raw = screens_document(int(argv[3]), width, height, float(argv[5]))
    elif kind == 'spring':
        raw = spring_tap_document(float(argv[3]), float(argv[4]))
    else:
        raise SystemExit(__doc__)
    with open(out, 'wb') as f:
        f.write(raw)


if __name__ == '__main__':
    main(sys.argv)
