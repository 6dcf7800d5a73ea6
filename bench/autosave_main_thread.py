#!/usr/bin/env python3
"""The main thread's longest stall while a document holding a photo-like picture of about 30 MB of PNG autosaves,
beside the write's own time (the peer): the same saved file's bytes written by python into a temporary beside it,
flushed (fsync), renamed over a copy and the folder flushed, as the program's atomic save does. Run under
tests/support/xvfb_run.py; not a test.

Each run opens the document, waits for the program to settle, selects the picture layer and moves it a point
(one change), and pings the window as a window manager does (tests/support/window_ping.cpp) from the moment the
window shows the change until the autosave 5 s later has been written (the title's edited mark gone) and the main
thread is idle again. Prints, for each run: the longest wait for an answer (ms) and the number of answers; how long
the window stayed marked after the autosave began (the save's wall time as the user sees it); and the peer's write.
The load (`uptime`) is printed first and after the runs: compare figures of one run only.

Usage: xvfb_run.py -s "-screen 0 1600x1000x24" python3 autosave_main_thread.py <fablemark> <window_ping> [runs]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'app'))
from lifecycle_test import Program, marked, press, window_named  # noqa: E402
from smoke_test import wait_for  # noqa: E402
import fmd_fixtures  # noqa: E402 (tests/support, on the path lifecycle_test sets)
from paste_picture_main_thread import photo_like_png, settled_cpu  # noqa: E402

AUTOSAVE_DELAY = 5.0


def peer_write(saved, folder):
    """Seconds to write the saved file's bytes as an atomic save does: a temporary beside the target, written and
    flushed, renamed over it, the folder flushed."""
    with open(saved, 'rb') as f:
        data = f.read()
    target = os.path.join(folder, 'peer.fmd')
    shutil.copyfile(saved, target)
    temporary = os.path.join(folder, '.peer.fmd.tmp')
    start = time.monotonic()
    with open(temporary, 'wb') as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, target)
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    return time.monotonic() - start


def one_run(app, ping, document):
    """The figures of one run on `document` (alone in its folder, the program's home)."""
    work = os.path.dirname(document)
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Autosave.fmd'))
        settled_cpu(program.pid, quiet=1.0)  # opened and drawn
        saved = os.stat(document).st_mtime_ns
        press(wid, 'ctrl+a')
        press(wid, 'Right')
        wait_for('the change', lambda: marked(program.pid, wid))
        shown = time.monotonic()
        pinger = subprocess.Popen([ping, str(wid)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        wait_for('the autosave', lambda: not marked(program.pid, wid), deadline=600)
        unmarked = time.monotonic()
        settled_cpu(program.pid, quiet=1.0)
        out, _ = pinger.communicate(timeout=60)
        longest, answers = out.split()
        if os.stat(document).st_mtime_ns == saved:
            raise SystemExit('the document was not written')
        return float(longest), int(answers), unmarked - shown - AUTOSAVE_DELAY, peer_write(document, work)
    finally:
        program.close()


def load():
    return open('/proc/loadavg').read().strip()


def main():
    app, ping = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    print('load: %s' % load(), flush=True)
    with tempfile.TemporaryDirectory(prefix='fablemark-autosave-') as work:
        data = fmd_fixtures.document([photo_like_png(6300, 6300)])
        print('document: one 6300 x 6300 picture, %.1f MB' % (len(data) / 1e6), flush=True)
        for n in range(runs):
            document = os.path.join(work, 'run%d' % n, 'Autosave.fmd')
            os.makedirs(os.path.dirname(document))
            with open(document, 'wb') as f:
                f.write(data)
            longest, answers, marked_for, peer = one_run(app, ping, document)
            print('run %d: longest main-thread stall %.0f ms (%d answers); marked %.2f s after the autosave began; '
                  'peer write %.2f s' % (n + 1, longest, answers, marked_for, peer), flush=True)
    print('load: %s' % load(), flush=True)


if __name__ == '__main__':
    main()
