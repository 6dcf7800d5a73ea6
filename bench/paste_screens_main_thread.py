#!/usr/bin/env python3
"""What pasting screens costs the running program's main thread: a document of N plain screens in a row
(fmd_fixtures.row_document), Ctrl+A (every screen), Ctrl+C and Ctrl+V, as a user copies a whole prototype's screens
beside themselves. N = 1 is the peer: a paste of N screens should cost about N times what a paste of one does, beyond
what any change of a document of that size costs. Run under tests/support/xvfb_run.py; not a test.

For each N it prints the longest wait for the window's answer to a ping from Ctrl+V on (tests/support/window_ping: the
longest main-thread stall) and the main thread's CPU seconds from Ctrl+V until the paste has settled (the window
marked changed and the main thread idle again). The load (/proc/loadavg) is printed with each line: compare figures
of one run only.

Usage: xvfb_run.py -s "-screen 0 1600x1000x24" python3 paste_screens_main_thread.py <fablemark> <window_ping>
       [<screens> ...]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'app'))
from lifecycle_test import Program, main_thread_cpu, marked, press, window_named  # noqa: E402
from paste_picture_main_thread import settled_cpu  # noqa: E402
from paste_text_main_thread import longest_of  # noqa: E402
from smoke_test import wait_for  # noqa: E402
import fmd_fixtures  # noqa: E402 (tests/support, on the path lifecycle_test sets)


def paste_run(app, ping_binary, work, count):
    document = os.path.join(work, 'Row.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.row_document(['Screen %d' % (n + 1) for n in range(count)]))
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Row.fmd'), deadline=600)
        settled_cpu(program.pid, quiet=1.0)
        press(wid, 'ctrl+a')
        press(wid, 'ctrl+c')
        settled_cpu(program.pid, quiet=1.0)
        before = main_thread_cpu(program.pid)
        ping = subprocess.Popen([ping_binary, str(wid)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        press(wid, 'ctrl+v')
        wait_for('the paste', lambda: marked(program.pid, wid), deadline=600)
        spent = settled_cpu(program.pid) - before
        return spent, longest_of(ping)
    finally:
        program.close()


def main():
    app, ping_binary = sys.argv[1], sys.argv[2]
    counts = [int(n) for n in sys.argv[3:]] or [1, 100, 1000]
    for count in counts:
        work = tempfile.mkdtemp(prefix='fablemark-screens-')
        try:
            spent, longest = paste_run(app, ping_binary, work, count)
            print('paste %d screen(s) beside %d: main thread %.2f s of CPU; longest stall %.2f s (load %s)'
                  % (count, count, spent, longest, open('/proc/loadavg').read().split()[0]), flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
