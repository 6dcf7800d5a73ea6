#!/usr/bin/env python3
"""How long the running program takes to end when Ctrl+Q comes 0.1 s after another program has finished sending it a
large picture (a photo-like 10,000 x 10,000 PNG, about 80 MB, served in pieces by tests/support/clipboard_owner), beside
the peer doing the same without the paste: Ctrl+Q in a window with nothing pasting, in the same round. Quiet, and
beside four busy loops. Every build given runs in the same round, so their figures compare. Not a test: a benchmark of
the real program on a private X server with openbox.

For each round, load, build and case it prints the seconds from Ctrl+Q until the program has ended, and the
processor time it used meanwhile (all its threads); then the ratio of the paste's seconds to the peer's.

  python3 bench/quit_after_picture_paste.py --clipboard-owner build/tests/fm_clipboard_owner \\
      before=<old build folder> after=build [--rounds 3]
A build folder holds src/app/fablemark. The owner must say "sent" at the end of each transfer in pieces.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'e2e'))
sys.path.insert(0, HERE)
from e2e_support import App, Display  # noqa: E402
import e2e_test  # noqa: E402
from e2e_test import DocumentWindow, LateClipboard, cpu_seconds, wait_exit_counting_cpu  # noqa: E402
from paste_picture_main_thread import photo_like_png, settled_cpu  # noqa: E402
from paste_text_walk_main_thread import BUSY_LOOPS, busy, load  # noqa: E402

AFTER_THE_TRANSFER = 0.1  # seconds from the picture's last piece to Ctrl+Q


def quit_once(binary, display, work, picture):
    """One launch, a new document's window, Ctrl+Q (with `picture`: 0.1 s after it has been sent on Ctrl+V). The
    seconds until the program ended and the processor time it used meanwhile."""
    app = App(binary, display, os.path.join(work, 'home'))
    owner = None
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        doc.activate()
        settled_cpu(app.pid, quiet=1.0)
        if picture:
            owner = LateClipboard(display, picture, mode='serve')
            doc.activate()
            x.key('ctrl+v')
            owner.wait_said(b'sent', 1, 'the picture\'s last piece')
            time.sleep(AFTER_THE_TRANSFER)
        start, used = time.monotonic(), cpu_seconds(app.pid)
        x.key('ctrl+q')
        status, cpu = wait_exit_counting_cpu(app, 'the program to end after Ctrl+Q')
        took = time.monotonic() - start
        if status != 0:
            raise SystemExit('the program ended with status %d' % status)
        return took, cpu - used
    finally:
        if owner:
            owner.close()
        app.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('builds', nargs='+', help='name=build folder')
    parser.add_argument('--clipboard-owner', required=True)
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()
    builds = [b.split('=', 1) for b in args.builds]
    e2e_test.CLIPBOARD_OWNER[0] = args.clipboard_owner
    print('cores: %s; load %s' % (','.join(map(str, sorted(os.sched_getaffinity(0)))), load()), flush=True)
    work = tempfile.mkdtemp(prefix='fablemark-quit-')
    display = Display(work, window_manager=True)
    try:
        picture = os.path.join(work, 'photo.png')
        with open(picture, 'wb') as f:
            f.write(photo_like_png(10000, 10000))
        print('picture: 10000 x 10000, %.1f MB of PNG' % (os.path.getsize(picture) / 1e6), flush=True)
        for round_ in range(1, args.rounds + 1):
            for loops in (0, BUSY_LOOPS):
                with busy(loops):
                    condition = 'quiet' if not loops else '%d busy loops' % loops
                    for name, folder in builds:
                        took = {}
                        for case, held in (('nothing pasting', None), ('picture just sent', picture)):
                            run_work = tempfile.mkdtemp(dir=work)
                            try:
                                took[case], cpu = quit_once(os.path.join(folder, 'src', 'app', 'fablemark'),
                                                            display, run_work, held)
                            finally:
                                shutil.rmtree(run_work, ignore_errors=True)
                            print('round %d, %s, %s, %s: ended %.2f s after Ctrl+Q, %.2f s of processor time '
                                  '(load %s)' % (round_, condition, name, case, took[case], cpu, load()), flush=True)
                        print('round %d, %s, %s: ratio %.2f' % (
                            round_, condition, name, took['picture just sent'] / took['nothing pasting']), flush=True)
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
