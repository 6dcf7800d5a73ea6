#!/usr/bin/env python3
"""What pasting a photo-like 7800 x 7800 picture (about 45 MB of PNG on another program's clipboard, served by
xclip) costs the running program's main thread, beside the peer that moves the same bytes: `xclip -o` reading the
same clipboard item. Run under tests/support/xvfb_run.py; not a test.

Prints, for each run: the peer's time to read the item; the program's main-thread CPU seconds from Ctrl+V until the
paste has settled (the window marked changed and the main thread idle again); the time until the window shows the
paste; and how long a later launch handing over the open document (answered on the main thread) waited: whether the
window answered meanwhile. The load (`uptime`) is printed first: compare figures of one run only.

Usage: xvfb_run.py -s "-screen 0 1600x1000x24" python3 paste_picture_main_thread.py <fablemark> <document.fmd> [runs]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'app'))
from lifecycle_test import Program, main_thread_cpu, marked, picture_on_clipboard, press, window_named  # noqa: E402
from smoke_test import wait_for  # noqa: E402
import fmd_fixtures  # noqa: E402 (tests/support, on the path lifecycle_test sets)


def photo_like_png(width, height, seed=1):
    """An RGB PNG whose rows are random walks of small steps (its "Sub" filter bytes drawn from a narrow spread): it
    compresses about as a photograph does, a quarter of its pixels' bytes."""
    rnd = random.Random(seed)
    steps = bytes([0] * 166 + [1] * 37 + [255] * 37 + [2] * 7 + [254] * 7 + [3] + [253])
    pool = rnd.randbytes(1 << 22)
    packer = zlib.compressobj(6)
    parts = []
    for _ in range(height):
        start = rnd.randrange(0, len(pool) - width * 3)
        parts.append(packer.compress(b'\1' + pool[start:start + width * 3].translate(steps)))
    parts.append(packer.flush())
    return fmd_fixtures.png(width, height, b''.join(parts))


def settled_cpu(pid, quiet=1.5, deadline=600):
    """The main thread's CPU seconds once they have not grown for `quiet` seconds."""
    end = time.monotonic() + deadline
    last, since = main_thread_cpu(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = main_thread_cpu(pid)
        if now - last > 0.02:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def one_run(app, fixture, picture, work):
    document = os.path.join(work, 'Paste.fmd')
    shutil.copyfile(fixture, document)
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Paste.fmd'))
        with picture_on_clipboard(picture):
            start = time.monotonic()
            with open(os.devnull, 'wb') as sink:
                subprocess.run(['xclip', '-o', '-selection', 'clipboard', '-t', 'image/png'], stdout=sink, check=True)
            peer = time.monotonic() - start
            settled_cpu(program.pid, quiet=1.0)
            before = main_thread_cpu(program.pid)
            answered = {}

            def hand_over():
                time.sleep(0.5)
                at = time.monotonic()
                program.launch_again([document])
                answered['wait'] = time.monotonic() - at

            prober = threading.Thread(target=hand_over)
            start = time.monotonic()
            press(wid, 'ctrl+v')
            prober.start()
            wait_for('the paste', lambda: marked(program.pid, wid), deadline=600)
            shown = time.monotonic() - start
            spent = settled_cpu(program.pid) - before
            prober.join()
        return peer, spent, shown, answered.get('wait', float('nan'))
    finally:
        program.close()

def main():
    app, fixture = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    print('load: %s' % open('/proc/loadavg').read().strip(), flush=True)
    work = tempfile.mkdtemp(prefix='fablemark-paste-')
    try:
        picture = os.path.join(work, 'photo.png')
        with open(picture, 'wb') as f:
            f.write(photo_like_png(7800, 7800))
        print('picture: 7800 x 7800, %.1f MB of PNG' % (os.path.getsize(picture) / 1e6), flush=True)
        for n in range(runs):
            folder = os.path.join(work, 'run%d' % n)
            os.makedirs(folder)
            peer, spent, shown, wait = one_run(app, fixture, picture, folder)
            print('run %d: peer xclip -o %.2f s; main thread %.2f s of CPU; shown after %.2f s; a hand-over launched '
                  '0.5 s after Ctrl+V answered in %.2f s' % (n + 1, peer, spent, shown, wait), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
