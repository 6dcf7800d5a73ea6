#!/usr/bin/env python3
"""What pasting text costs the user in the window of the README's first prototype: two screens, View > Zoom to Fit,
the first screen clicked (the preview shows it), the preview attached to the canvas or Side by Side; the text comes
from another program (xclip), Ctrl+V lands it as a text layer on the first screen, which the canvas and the preview
both show. Four texts in one run: a short paste (one sentence), 200 KB of plain English prose (a little under the
most a text layer lays out), a short paste of mixed scripts (one word of each) and 150 KB of mixed scripts (Latin,
CJK, Cyrillic, Greek, Arabic, Hebrew and Devanagari words, accented letters written with combining marks, emoji with
skin tones, joiners and flags). Each long text has its short one beside it: a text with colour emoji takes the preview's GL route on a
software renderer (its first text there makes the glyph atlas and compiles the text program), plain text the cairo
route. Quiet, and beside four busy loops. Every build given runs in the same round, so their figures compare. Not a test: a benchmark of the
real program on a private X server with openbox.

For each round, load, text, layout and build it prints the main thread's CPU seconds from Ctrl+V until it has
settled, the wall time until the text shows on the canvas, and the longest wait for the window's answer to a ping
(tests/support/window_ping: the longest main-thread stall). Beside them, in the same round and load, the peer:
bench_text_layout's BM_NewTextOnCanvasAndPreview (a new 200 KB text shown by the canvas and the preview, beside
QTextLayout laying out and drawing the same lines), pinned to one core: ours in ms, the peer's
("qtextlayout_shown_ms") and the ratio, for each build that has the benchmark.

Pin the whole run to the cores to measure on (everything it starts inherits them), two as a small machine has:
  taskset -c 0,1 python3 bench/paste_text_walk_main_thread.py --window-ping build/tests/fm_window_ping \\
      before=<old build folder> after=build [--rounds 3] [--texts short,prose,short-mixed,mixed]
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
import random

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
MIXED_BYTES = 150 * 1000
BUSY_LOOPS = 4
MIXED_WORDS = ('designers', 'prototype', 'caf\u00e9', 'e\u0301te\u0301', 'man\u0303ana', 'ti\u00ea\u0301ng',
               '\u65e5\u672c\u8a9e', '\u6f22\u5b57', '\u30c6\u30ad\u30b9\u30c8', '\ud55c\uad6d\uc5b4',
               '\u4e2d\u6587\u6392\u7248', '\u0440\u0443\u0441\u0441\u043a\u0438\u0439',
               '\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac', '\u0627\u0644\u0639\u0631\u0628\u064a\u0629',
               '\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd', '\u0915\u094d\u0937\u0924\u094d\u0930\u093f\u092f',
               '\U0001F600', '\U0001F469\u200d\U0001F4bb', '\U0001F44d\U0001F3fd', '\U0001F1eb\U0001F1f7',
               '\u2764\ufe0f', 'z\u0351\u0352a\u0353')


def mixed_scripts(size, seed=2):
    """At most `size` bytes (UTF-8) of words of many scripts, in sentences and paragraphs like prose()'s."""
    rnd = random.Random(seed)
    parts, total = [], 0
    while True:
        sentence = ' '.join(rnd.choice(MIXED_WORDS) for _ in range(rnd.randint(6, 18))) + '. '
        if rnd.random() < 0.15:
            sentence += '\n'
        length = len(sentence.encode())
        if total + length > size:
            break
        parts.append(sentence)
        total += length
    return ''.join(parts)


# What is pasted: (name, text, what a line of figures calls it).
def texts_to_paste():
    short_mixed = ' '.join(MIXED_WORDS) + '.'  # a word of each script, as the long one has them
    short = 'A short line of text pasted from another program.'
    return {'short': ('short', short, 'a short paste (%d bytes)' % len(short)),
            'short-mixed': ('short-mixed', short_mixed,
                            'a short paste of mixed scripts (%d bytes)' % len(short_mixed.encode())),
            'prose': ('prose', prose(TEXT_BYTES), 'paste of %d KB of text' % (TEXT_BYTES // 1000)),
            'mixed': ('mixed', mixed_scripts(MIXED_BYTES), 'paste of %d KB of mixed scripts' % (MIXED_BYTES // 1000))}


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
    if 'qtextlayout_shown_ms' not in row:
        return None  # a build from before the peer laid out and drew the same lines: its ratio compares other work
    return row['real_time'], row['qtextlayout_shown_ms'], row['ratio']


def walk_setup(description, rounds, more=None):
    """What a walk of the window starts with: its arguments (name=build folder ..., --window-ping, --rounds, and those
    `more` adds to the parser), the builds, the cores it runs on (printed with the load), a work folder and a private
    X server with openbox in it."""
    parser = argparse.ArgumentParser(description=description.split('\n')[0])
    parser.add_argument('builds', nargs='+', help='name=build folder')
    parser.add_argument('--window-ping', required=True)
    parser.add_argument('--rounds', type=int, default=rounds)
    if more:
        more(parser)
    args = parser.parse_args()
    builds = [b.split('=', 1) for b in args.builds]
    cores = sorted(os.sched_getaffinity(0))
    print('cores: %s; load %s' % (','.join(map(str, cores)), load()), flush=True)
    work = tempfile.mkdtemp(prefix='fablemark-walk-')
    return args, builds, cores, work, Display(work, window_manager=True)


def main():
    args, builds, cores, work, display = walk_setup(__doc__, 3, lambda parser: parser.add_argument(
        '--texts', default='short,prose,short-mixed,mixed',
        help='which texts to paste, of short, prose, short-mixed, mixed'))
    try:
        chosen = [texts_to_paste()[name] for name in args.texts.split(',')]
        paths = {}
        for name, text, _ in chosen:
            paths[name] = os.path.join(work, name + '.txt')
            with open(paths[name], 'w', encoding='utf-8') as f:
                f.write(text)
        for round_ in range(1, args.rounds + 1):
            for loops in (0, BUSY_LOOPS):
                with busy(loops):
                    condition = 'quiet' if not loops else '%d busy loops' % loops
                    for name, folder in builds:
                        bench = os.path.join(folder, 'bench', 'bench_text_layout')
                        peer_figures = peer_round(bench, cores[0]) if os.path.exists(bench) else None
                        if peer_figures:
                            ours, peer, ratio = peer_figures
                            print('round %d, %s, %s: bench new text on canvas and preview %.1f ms, qtextlayout '
                                  'laying out and drawing the same lines %.1f ms, ratio %.2f (one core, load %s)'
                                  % (round_, condition, name, ours, peer, ratio, load()), flush=True)
                    for text_name, _, described in chosen:
                        for layout in ('attached', 'side by side'):
                            for name, folder in builds:
                                run_work = tempfile.mkdtemp(dir=work)
                                try:
                                    spent, shown, longest = paste_in_walk(
                                        os.path.join(folder, 'src', 'app', 'fablemark'), args.window_ping, display,
                                        run_work, layout, paths[text_name])
                                finally:
                                    shutil.rmtree(run_work, ignore_errors=True)
                                print('round %d, %s, %s, %s: %s: main thread %.2f s of CPU; shown after %.2f s; '
                                      'longest stall %.2f s (load %s)'
                                      % (round_, condition, layout, name, described, spent, shown, longest, load()),
                                      flush=True)
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
