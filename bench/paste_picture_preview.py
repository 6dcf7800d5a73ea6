#!/usr/bin/env python3
"""How long after Ctrl+V the preview shows a large pasted picture, beside the canvas showing the same picture in the
same run (the peer): a photo-like 6000 x 8000 PNG (about 30 MB, served by xclip) pasted over a screen whose red
picture both show. Every case of the canvas at one point a pixel (View > Actual Size: the picture itself) or zoomed
out (a reduced level), the preview attached over the canvas (the screen fitted into it, a reduced level) or in a
window of its own (Side by Side: the screen at one point a pixel, so the preview draws the picture itself), alone or
beside four busy loops (one a core, as other programs would). Each run pastes afresh, then undoes the paste and redoes
it. Starts its own Xvfb and openbox (tests/e2e's helpers); not a test.

Prints, for each case and each paste: the seconds until the canvas, and until the preview, no longer show red where
the picture lands (each point read straight from the X server, a few milliseconds a look), and the longest the main
thread left the window unanswered (tests/support/window_ping.cpp, as a window manager pings it) from Ctrl+V until both
show the picture. The document is a titled one, which saves itself 5 s after a change: a second figure is the longest
wait from then until that save has been written, the save landing in it. The load (/proc/loadavg, one minute) at
Ctrl+V is printed with each paste: compare figures of one run only.

Usage: paste_picture_preview.py <fablemark> [runs] [case ...]   (cases: actual|zoomed - attached|side - alone|busy,
       e.g. zoomed-side-alone; all eight without)
The ping program is the build's tests/fm_window_ping beside src/app/fablemark (FABLEMARK_WINDOW_PING names another).
"""
import itertools
import os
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
    screen['subPictures'] = fmd_fixtures.archived_array(archive, [archive.obj(ka.LAYER, fields)])
    return fmd_fixtures.document_bytes(archive, [archive.obj(ka.SCREEN, screen)])


def red(r, g, b):
    return r > 180 and g < 80 and b < 80


def load():
    return open('/proc/loadavg').read().split()[0]


class Ping:
    """The ping program on the window until `longest` is asked: the longest wait for an answer, in ms."""

    def __init__(self, binary, display, wid):
        self.process = subprocess.Popen([binary, str(wid)], env=display.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)

    def longest(self):
        out, _ = self.process.communicate(timeout=60)
        return float(out.split()[0])


def shown_after(x, points, deadline=120):
    """Seconds until each of the named points no longer shows red, each read straight from the X server in turn."""
    start = time.monotonic()
    seen = {}
    while len(seen) < len(points) and time.monotonic() - start < deadline:
        for name, point in points.items():
            if name not in seen and not red(*x.pixel(*point)):
                seen[name] = time.monotonic() - start
    return seen


def canvas_point(x, doc, pbox):
    """A point of the canvas showing red, away from the preview (which may lie over the canvas) and its edges."""
    region = doc.canvas_region()
    image = x.shot(region)
    px, py, pw, ph = pbox
    found = []
    for y in range(region[1] + 20, region[1] + region[3] - 20, 8):
        for cx in range(region[0] + 20, region[0] + region[2] - 20, 8):
            if px - 20 <= cx < px + pw + 20 and py - 60 <= y < py + ph + 20:
                continue
            if red(*image.pixel(cx, y)) and all(red(*image.pixel(cx + dx, y + dy))
                                                for dx, dy in ((-12, 0), (12, 0), (0, -12), (0, 12))):
                found.append((cx, y))
    if not found:
        raise RuntimeError('no red on the canvas beside the preview')
    return found[len(found) // 2]


def saved_after(path, stamp, deadline=60):
    """Waits until the file changed from `stamp` and no longer changes (the save written)."""
    wait_for('the save of ' + path, lambda: os.stat(path).st_mtime_ns != stamp, deadline=deadline)
    still_for = time.monotonic()
    last = os.stat(path).st_mtime_ns
    while time.monotonic() - still_for < 0.5:
        time.sleep(0.05)
        now = os.stat(path).st_mtime_ns
        if now != last:
            last, still_for = now, time.monotonic()


def one_run(binary, ping, picture, work, zoom, side):
    document_path = os.path.join(work, 'Paste.fmd')
    with open(document_path, 'wb') as f:
        f.write(document())
    display = Display(work, window_manager=True, size=(2560, 1600))
    app = App(binary, display, os.path.join(work, 'home'), [document_path])
    owner = None
    try:
        doc = DocumentWindow(app, 'Paste.fmd')
        x = display
        preview = None
        if side:
            preview = doc.side_by_side()
            doc.keyboard_back('Side by Side')
        if zoom == 'actual':
            x.key('ctrl+0')
        else:
            for _ in range(3):
                x.key('ctrl+minus')
        pbox = doc.preview_box(preview)
        wait_for('red in the preview', lambda: x.shot(pbox).box(red, step=4))
        still(x, doc.canvas_region(), 0.5)  # the zoom's last steps drawn
        points = {'canvas': canvas_point(x, doc, pbox), 'preview': (pbox[0] + pbox[2] // 2, pbox[1] + pbox[3] // 2)}
        owner = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', picture],
                                 env=display.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for('the clipboard', lambda: 'image/png' in subprocess.run(
            ['xclip', '-o', '-selection', 'clipboard', '-t', 'TARGETS'], env=display.env, capture_output=True,
            text=True).stdout)
        doc.activate()
        results = []
        for what in ('paste', 'redo'):
            stamp = os.stat(document_path).st_mtime_ns
            pinged = Ping(ping, display, doc.wid)
            time.sleep(0.2)
            at = load()
            x.key('ctrl+v' if what == 'paste' else 'ctrl+shift+z')
            seen = shown_after(x, points)
            paste_wait = pinged.longest()
            pinged = Ping(ping, display, doc.wid)
            saved_after(document_path, stamp)
            save_wait = pinged.longest()
            results.append((what, at, seen, paste_wait, save_wait))
            if what == 'paste':
                x.key('ctrl+z')
                wait_for('red again after Undo', lambda: all(red(*x.pixel(*p)) for p in points.values()))
                saved_after(document_path, os.stat(document_path).st_mtime_ns)
        return results
    finally:
        if owner:
            owner.terminate()
            owner.wait()
        app.stop()
        display.close()


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    ping = os.environ.get('FABLEMARK_WINDOW_PING') or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(binary)))), 'tests', 'fm_window_ping')
    cases = sys.argv[3:] or ['-'.join(c) for c in itertools.product(('actual', 'zoomed'), ('attached', 'side'),
                                                                      ('alone', 'busy'))]
    work = tempfile.mkdtemp(prefix='fablemark-paste-preview-')
    try:
        picture = os.path.join(work, 'photo.png')
        with open(picture, 'wb') as f:
            f.write(photo_like_png(6000, 8000))
        print('picture: 6000 x 8000, %.1f MB of PNG' % (os.path.getsize(picture) / 1e6), flush=True)
        for case in cases:
            zoom, place, busy = case.split('-')
            loops = [subprocess.Popen([sys.executable, '-c', 'while True: pass']) for _ in range(4 if busy == 'busy'
                                                                                               else 0)]
            try:
                for n in range(runs):
                    folder = os.path.join(work, '%s-%d' % (case, n))
                    os.makedirs(folder)
                    for what, at, seen, paste_wait, save_wait in one_run(binary, ping, picture, folder, zoom,
                                                                         place == 'side'):
                        canvas, preview = seen.get('canvas', float('nan')), seen.get('preview', float('nan'))
                        print('%s run %d, %s (load %s): canvas %.2f s, preview %.2f s (%+.2f s after the canvas); '
                              'longest wait of the window %.0f ms until both show, %.0f ms with the save' % (
                                  case, n + 1, what, at, canvas, preview, preview - canvas, paste_wait, save_wait),
                              flush=True)
            finally:
                for loop in loops:
                    loop.kill()
                    loop.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
