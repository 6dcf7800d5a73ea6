#!/usr/bin/env python3
"""How long after Ctrl+V the preview shows a large pasted picture, beside the canvas showing the same picture in the
same run (the peer): a photo-like 6000 x 8000 PNG (about 30 MB, served by xclip) pasted over a screen whose red
picture both show, the preview in a window of its own (Side by Side: the screen at one point a pixel, so the
preview draws the picture itself) and the canvas zoomed out (a reduced level). Each run pastes afresh, then undoes the
paste and redoes it. Starts its own Xvfb and openbox (tests/e2e's helpers); not a test.

Prints, for each run and each paste: the seconds until the canvas, and until the preview, no longer show red where
the picture lands (screenshots taken one after another, a tenth of a second or two apart). The load (`uptime`) is
printed first: compare figures of one run only.

Usage: paste_picture_preview.py <fablemark> [runs]
"""
import os
import plistlib
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'support'))
from e2e_support import App, Display, wait_for  # noqa: E402
from e2e_test import DocumentWindow, still  # noqa: E402
import fmd_fixtures  # noqa: E402
import layer_keyed_archive as ka  # noqa: E402


def red_png(width, height):
    return fmd_fixtures.png(width, height, zlib.compress((b'\0' + bytes([230, 20, 20]) * width) * height, 9))


def photo_like_png(width, height, seed=1):
    """An RGB PNG whose green and blue rows are random walks of small steps ("Sub" filter bytes from a narrow spread,
    compressing about as a photograph does) and whose red is 0: never taken for the red picture under it."""
    rnd = random.Random(seed)
    steps = bytes([0] * 166 + [1] * 37 + [255] * 37 + [2] * 7 + [254] * 7 + [3] + [253])
    pool = bytearray(rnd.randbytes(1 << 22).translate(steps))
    pool[0::3] = bytes(len(pool[0::3]))
    packer = zlib.compressobj(6)
    parts = []
    for _ in range(height):
        start = rnd.randrange(0, (len(pool) - width * 3) // 3) * 3
        row = bytearray(pool[start:start + width * 3])
        row[1:3] = bytes([120, 160])  # the walks start mid-range
        parts.append(packer.compress(b'\1' + bytes(row)))
    parts.append(packer.flush())
    return fmd_fixtures.png(width, height, b''.join(parts))


def document():
    """One 375 x 667 screen covered by a red picture layer."""
    archive = ka.KA()
    image = archive.obj(fmd_fixtures.IMAGE, {'jpegData': red_png(375, 667), 'scale': 1.0, 'url': ka.UID(0)})
    fields = fmd_fixtures._layer_fields(archive, 'Red', 375, 667, (1, 1, 1, 0))
    fields['image'] = image
    screen = fmd_fixtures._layer_fields(archive, 'Screen', 375, 667, (1, 1, 1, 1))
    screen['subPictures'] = archive.obj(['NSMutableArray', 'NSArray', 'NSObject'],
                                        {'NS.objects': [archive.obj(ka.LAYER, fields)]})
    screens = archive.obj(['NSMutableArray', 'NSArray', 'NSObject'], {'NS.objects': [archive.obj(ka.SCREEN, screen)]})
    root = archive.obj(fmd_fixtures.PROTOTYPE, {'screens': screens, 'version': 15})
    return plistlib.dumps({'$archiver': 'NSKeyedArchiver', '$version': 100000,
                           '$top': {'root': root, 'fablemarkDocumentFormatVersion': 15, 'kFablemarkThumbnailKey': b''},
                           '$objects': archive.objects}, fmt=plistlib.FMT_BINARY)


def red(r, g, b):
    return r > 180 and g < 80 and b < 80


def shown_after(x, points, deadline=120):
    """Seconds until each of the named points no longer shows red."""
    start = time.monotonic()
    xs, ys = [p[0] for p in points.values()], [p[1] for p in points.values()]
    box = (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)
    seen = {}
    while len(seen) < len(points) and time.monotonic() - start < deadline:
        image = x.shot(box)
        now = time.monotonic() - start
        for name, point in points.items():
            if name not in seen and not red(*image.pixel(*point)):
                seen[name] = now
    return seen


def one_run(binary, picture, work):
    document_path = os.path.join(work, 'Paste.fmd')
    with open(document_path, 'wb') as f:
        f.write(document())
    display = Display(work, window_manager=True, size=(2560, 1600))
    app = App(binary, display, os.path.join(work, 'home'), [document_path])
    owner = None
    try:
        doc = DocumentWindow(app, 'Paste.fmd')
        x = display
        preview = doc.side_by_side()
        doc.keyboard_back('Side by Side')
        for _ in range(3):
            x.key('ctrl+minus')
        pbox = doc.preview_box(preview)
        wait_for('red in the preview', lambda: x.shot(pbox).box(red, step=4))
        still(x, doc.canvas_region(), 0.5)  # the zoom's last steps drawn
        canvas = wait_for('red on the canvas', lambda: x.shot(doc.canvas_region()).box(red, step=4))
        points = {'canvas': (canvas[0] + canvas[2] // 2, canvas[1] + canvas[3] // 3),
                  'preview': (pbox[0] + pbox[2] // 2, pbox[1] + pbox[3] // 2)}
        owner = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', picture],
                                 env=display.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for('the clipboard', lambda: 'image/png' in subprocess.run(
            ['xclip', '-o', '-selection', 'clipboard', '-t', 'TARGETS'], env=display.env, capture_output=True,
            text=True).stdout)
        doc.activate()
        x.key('ctrl+v')
        fresh = shown_after(x, points)
        x.key('ctrl+z')
        wait_for('red again after Undo', lambda: all(red(*x.shot((p[0], p[1], 1, 1)).pixel(*p))
                                                     for p in points.values()))
        x.key('ctrl+shift+z')
        redo = shown_after(x, points)
        return fresh, redo
    finally:
        if owner:
            owner.terminate()
            owner.wait()
        app.stop()
        display.close()


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print('load: %s' % open('/proc/loadavg').read().strip(), flush=True)
    work = tempfile.mkdtemp(prefix='fablemark-paste-preview-')
    try:
        picture = os.path.join(work, 'photo.png')
        with open(picture, 'wb') as f:
            f.write(photo_like_png(6000, 8000))
        print('picture: 6000 x 8000, %.1f MB of PNG' % (os.path.getsize(picture) / 1e6), flush=True)
        for n in range(runs):
            folder = os.path.join(work, 'run%d' % n)
            os.makedirs(folder)
            for what, seen in zip(('paste', 'redo'), one_run(binary, picture, folder)):
                canvas, preview = seen.get('canvas', float('nan')), seen.get('preview', float('nan'))
                print('run %d, %s: canvas %.2f s, preview %.2f s (%.2f s after the canvas)' % (
                    n + 1, what, canvas, preview, preview - canvas), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
