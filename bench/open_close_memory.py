#!/usr/bin/env python3
"""The running program's memory over open/close cycles of one document (run under xvfb-run, not a test).

The program starts with an untitled document (so that closing the other window does not end it); each cycle a
second launch hands the document over, its window opens, Ctrl+W closes it, and the program's resident set size
(VmRSS) is read once the window is gone and the program is idle again. Prints one line per cycle and the growth
per cycle over the second half (the first cycles fill caches: fonts, shaders, thumbnails).

Usage: xvfb-run -a -s "-screen 0 1600x1000x24" python3 open_close_memory.py <fablemark> <document.fmd> [cycles]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'app'))
from lifecycle_test import Program, press, window_named  # noqa: E402
from smoke_test import wait_for, windows_of  # noqa: E402


def rss_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def settled_rss(pid, quiet=0.5, deadline=30):
    """VmRSS once it has not changed for `quiet` seconds (deferred deletions and caches have run)."""
    end = time.monotonic() + deadline
    last, since = rss_kib(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = rss_kib(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def main():
    app, fixture = sys.argv[1], sys.argv[2]
    cycles = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    work = tempfile.mkdtemp(prefix='fablemark-memory-')
    program = None
    try:
        document = os.path.join(work, 'Document.fmd')
        shutil.copyfile(fixture, document)
        program = Program(app, work, [])
        wait_for('the untitled document', lambda: window_named(program.pid, 'Untitled.fmd'))
        figures = [settled_rss(program.pid)]
        print('start: %d KiB' % figures[0], flush=True)
        for cycle in range(1, cycles + 1):
            status = program.launch_again([document])
            if status != 0:
                raise SystemExit('the launch of cycle %d ended with status %d' % (cycle, status))
            wid = wait_for('the document window', lambda: window_named(program.pid, 'Document.fmd'))
            press(wid, 'ctrl+w')
            wait_for('the window to close', lambda: wid not in windows_of(program.pid))
            figures.append(settled_rss(program.pid))
            print('cycle %2d: %d KiB' % (cycle, figures[-1]), flush=True)
        half = len(figures) // 2
        growth = (figures[-1] - figures[half]) / max(1, len(figures) - 1 - half)
        print('growth over cycles %d..%d: %.0f KiB per cycle' % (half, cycles, growth))
    finally:
        if program:
            program.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
