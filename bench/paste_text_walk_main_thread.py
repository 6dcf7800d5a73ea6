#!/usr/bin/env python3
"""What pasting 200 KB of plain text costs the user in the window of the README's first prototype: two screens,
View > Zoom to Fit, the first screen clicked (the preview shows it), the preview attached to the canvas or Side by
Side; the text comes from another program (xclip), Ctrl+V lands it as a text layer on the first screen, which the
canvas and the preview both show. Quiet, and beside four busy loops. Every build given runs in the same round, so
their figures compare. Not a test: a benchmark of the real program on a private X server with openbox.

For each round, load, layout and build it prints the main thread's CPU seconds from Ctrl+V until it has settled, the
wall time until the text shows on the canvas, and the longest wait for the window's answer to a ping
(tests/support/window_ping: the longest main-thread stall). Beside them, in the same round and load, the peer:
bench_text_layout's BM_NewTextOnCanvasAndPreview (a new 200 KB text shown by the canvas and the preview, beside
QTextLayout laying the same text out), pinned to one core: ours in ms, the peer's ("qtextlayout_ms") and the ratio,
for each build that has the benchmark.

Pin the whole run to the cores to measure on (everything it starts inherits them), two as a small machine has:
  taskset -c 0,1 python3 bench/paste_text_walk_main_thread.py --window-ping build/tests/fm_window_ping \\
      before=<old build folder> after=build [--rounds 3]
A build folder holds src/app/fablemark and, for the peer, bench/bench_text_layout.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'app'))
sys.path.insert(0, HERE)
from e2e_support import App, Display, wait_for  # noqa: E402
from e2e_test import DocumentWindow, dark  # noqa: E402
from lifecycle_test import main_thread_cpu  # noqa: E402
from paste_picture_main_thread import settled_cpu  # noqa: E402
from paste_text_main_thread import prose  # noqa: E402

TEXT_BYTES = 200 * 1000 - 100  # a little under the most a text layer lays out (200 KB)
BUSY_LOOPS = 4


def load():
    return open('/proc/loadavg').read().split()[0]


@contextmanager
def busy(count):
    """`count` processes spinning on the cores this run may use."""
    loops = [subprocess.Popen([sys.executable, '-c', 'while True: pass']) for _ in range(count)]
    try:
        time.sleep(2 if count else 0)  # the load has taken hold
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


@contextmanager
def text_on_clipboard(display, path):
    owner = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-t', 'UTF8_STRING', '-i', path],
                             env=display.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for('the clipboard', lambda: owner.poll() is None and subprocess.run(
            ['xclip', '-o', '-selection', 'clipboard', '-t', 'TARGETS'], env=display.env,
            capture_output=True).returncode == 0)
        yield
    finally:
        owner.kill()
        owner.wait()


def paste_in_walk(binary, ping_binary, display, work, layout, text_path):
    """One launch: the walk's window in `layout`, then the paste. (main-thread CPU s, shown after s, longest stall s)"""
    app = App(binary, display, os.path.join(work, 'home'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        doc.activate()
        x.key('ctrl+shift+n')  # Insert > Artboard
        x.key('ctrl+1')        # View > Zoom to Fit
        screens = doc.settled_screens('the two screens zoomed to fit')
        if layout == 'side by side':
            doc.side_by_side()
            doc.keyboard_back('Side by Side')
            screens = doc.settled_screens('the two screens beside the preview\'s own window')
        first = screens[0]
        x.click(first[0] + first[2] // 2, first[1] + first[3] // 2)  # the preview shows it; the paste lands on it
        with text_on_clipboard(display, text_path):
            settled_cpu(app.pid, quiet=1.0)
            doc.activate()
            ping = subprocess.Popen([ping_binary, str(doc.wid)], env=display.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
            before, start = main_thread_cpu(app.pid), time.monotonic()
            x.key('ctrl+v')
            wait_for('the pasted text on the first screen', lambda: x.shot(first).box(dark, step=2), deadline=600,
                     interval=0.02)
            shown = time.monotonic() - start
            spent = settled_cpu(app.pid) - before
            out, _ = ping.communicate(timeout=120)
        return spent, shown, float(out.split()[0]) / 1000
    finally:
        app.process.kill()
        app.process.wait()


def peer_round(bench, cpu):
    """bench_text_layout's new text beside QTextLayout on one core: (ours ms, peer ms, ratio)."""
    out = subprocess.run(['taskset', '-c', str(cpu), bench, '--benchmark_filter=^BM_NewTextOnCanvasAndPreview/',
                          '--benchmark_format=json'], capture_output=True, text=True, check=True,
                         env=dict(os.environ, QT_QPA_PLATFORM='offscreen')).stdout
    row = json.loads(out)['benchmarks'][0]
    return row['real_time'], row['qtextlayout_ms'], row['ratio']


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('builds', nargs='+', help='name=build folder')
    parser.add_argument('--window-ping', required=True)
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()
    builds = [b.split('=', 1) for b in args.builds]
    cores = sorted(os.sched_getaffinity(0))
    print('cores: %s; load %s' % (','.join(map(str, cores)), load()), flush=True)
    work = tempfile.mkdtemp(prefix='fablemark-walk-')
    display = Display(work, window_manager=True)
    try:
        text_path = os.path.join(work, 'text.txt')
        with open(text_path, 'w') as f:
            f.write(prose(TEXT_BYTES))
        for round_ in range(1, args.rounds + 1):
            for loops in (0, BUSY_LOOPS):
                with busy(loops):
                    condition = 'quiet' if not loops else '%d busy loops' % loops
                    for name, folder in builds:
                        bench = os.path.join(folder, 'bench', 'bench_text_layout')
                        if os.path.exists(bench):
                            ours, peer, ratio = peer_round(bench, cores[0])
                            print('round %d, %s, %s: bench new text on canvas and preview %.1f ms, qtextlayout '
                                  '%.1f ms, ratio %.2f (one core, load %s)'
                                  % (round_, condition, name, ours, peer, ratio, load()), flush=True)
                    for layout in ('attached', 'side by side'):
                        for name, folder in builds:
                            run_work = tempfile.mkdtemp(dir=work)
                            try:
                                spent, shown, longest = paste_in_walk(
                                    os.path.join(folder, 'src', 'app', 'fablemark'), args.window_ping, display,
                                    run_work, layout, text_path)
                            finally:
                                shutil.rmtree(run_work, ignore_errors=True)
                            print('round %d, %s, %s, %s: paste of %d KB of text: main thread %.2f s of CPU; shown '
                                  'after %.2f s; longest stall %.2f s (load %s)'
                                  % (round_, condition, layout, name, TEXT_BYTES // 1000, spent, shown, longest,
                                     load()), flush=True)
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
