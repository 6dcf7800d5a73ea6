#!/usr/bin/env python3
"""What committing an in-place edit of a long text costs the user in the window: 199 KB of text in paragraphs (the
e2e long_text flow's) pasted from another program onto the first screen of a new document, whose 200 x 100 box wraps
it; then, several times in a row, a double click into the text, Ctrl+Home, one letter typed at its start and Escape,
which commits the edit (one "Text Change" step that fits the box's height to the whole new text). The first edit
commits a text whose paragraphs the canvas and the preview shaped only as far as they showed it; the later ones a
text just fitted. Quiet, and beside four busy loops. Every build given runs in the same round, so their figures
compare. Not a test: a benchmark of the real program on a private X server with openbox.

For each round, load, build and edit it prints the main thread's CPU seconds from Escape until the program has
settled, the longest wait for the window's answer to a ping from Escape on (tests/support/window_ping: the longest
main-thread stall, so how long Escape holds the window), and the main thread's CPU seconds of the whole edit (from
the double click until it has settled after Escape).

Pin the whole run to the cores to measure on (everything it starts inherits them), two as a small machine has:
  taskset -c 0,1 python3 bench/edit_long_text_main_thread.py --window-ping build/tests/fm_window_ping \\
      before=<old build folder> after=build [--rounds 2] [--edits 3]
A build folder holds src/app/fablemark.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'app'))
sys.path.insert(0, HERE)
from e2e_support import App, near, wait_for  # noqa: E402
from e2e_test import TEXT_SELECTION, DocumentWindow, long_text, paste_at_actual_size  # noqa: E402
from lifecycle_test import main_thread_cpu  # noqa: E402
from paste_picture_main_thread import settled_cpu  # noqa: E402
from paste_text_walk_main_thread import busy, load, text_on_clipboard, walk_setup  # noqa: E402

BUSY_LOOPS = 4


def edits_in_launch(binary, ping_binary, display, work, text_path, edits):
    """One launch: the paste, then `edits` in-place edits. [(Escape's main-thread CPU s, longest stall s, the whole
    edit's main-thread CPU s)]"""
    app = App(binary, display, os.path.join(work, 'home'))
    figures = []
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        with text_on_clipboard(display, text_path):
            screen, ink = paste_at_actual_size(doc)
        at = (ink[0] + 30, ink[1] + 6)  # on the first line
        x.click(screen[0] - 60, screen[1] + screen[3] // 2)  # nothing selected

        def editor_up():
            return x.shot((at[0] - 20, at[1] - 10, 120, 30)).count(near(TEXT_SELECTION, 20)) > 30

        for _ in range(edits):
            settled_cpu(app.pid, quiet=1.0)
            start = main_thread_cpu(app.pid)
            x.move(*at)
            x.xdotool('click', '--repeat', 2, '--delay', 120, 1)
            wait_for('the in-place editor', editor_up, deadline=600)
            x.key('ctrl+Home')
            x.type('A')
            settled_cpu(app.pid, quiet=1.0)
            ping = subprocess.Popen([ping_binary, str(doc.wid)], env=display.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
            before = main_thread_cpu(app.pid)
            x.key('Escape')
            wait_for('the in-place editor closed', lambda: not editor_up(), deadline=600, interval=0.02)
            after = settled_cpu(app.pid)
            out, _ = ping.communicate(timeout=120)
            figures.append((after - before, float(out.split()[0]) / 1000, after - start))
            x.click(screen[0] - 60, screen[1] + screen[3] // 2)
        return figures
    finally:
        app.process.kill()
        app.process.wait()


def main():
    args, builds, _, work, display = walk_setup(__doc__, 2, lambda parser: parser.add_argument(
        '--edits', type=int, default=3))
    try:
        text_path = os.path.join(work, 'long-text.txt')
        with open(text_path, 'w') as f:
            f.write(long_text())
        for round_ in range(1, args.rounds + 1):
            for loops in (0, BUSY_LOOPS):
                with busy(loops):
                    condition = 'quiet' if not loops else '%d busy loops' % loops
                    for name, folder in builds:
                        run_work = tempfile.mkdtemp(dir=work)
                        try:
                            figures = edits_in_launch(os.path.join(folder, 'src', 'app', 'fablemark'),
                                                      args.window_ping, display, run_work, text_path, args.edits)
                        finally:
                            shutil.rmtree(run_work, ignore_errors=True)
                        for k, (escape, stall, whole) in enumerate(figures, 1):
                            print('round %d, %s, %s, edit %d: Escape: main thread %.2f s of CPU, longest stall '
                                  '%.2f s; the whole edit %.2f s of CPU (load %s)'
                                  % (round_, condition, name, k, escape, stall, whole, load()), flush=True)
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
