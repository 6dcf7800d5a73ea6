#!/usr/bin/env python3
"""The running program's peak memory for two different photo-like 7800 x 7800 pictures (about 45 MB of PNG each)
pasted from another program's clipboard (xclip serves each in turn) and saved, beside what the two pictures' PNG
bytes and pixels come to. Run under tests/support/xvfb_run.py; not a test.

Prints the load (`uptime`) first, then for each run the program's peak resident memory (VmHWM) once the window shows,
after each paste has landed (the window marked changed) and been saved (Ctrl+S), and once the program has settled
after the second save: its memory unchanged, no thread working and the screen unchanged, all for a few seconds (the
pictures made and drawn in the canvas and the preview, which goes on well after the save). The last peak is the
program's; the sample after the second save only tells what had happened by then. The resident memory once settled
and the seconds from the second save until then follow.

Usage: xvfb_run.py -s "-screen 0 1600x1000x24" python3 paste_picture_memory.py <fablemark> <document.fmd> [runs]
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from paste_picture_main_thread import photo_like_png  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'app'))
from lifecycle_test import Program, marked, picture_on_clipboard, press, window_named  # noqa: E402
from smoke_test import layers_in, wait_for  # noqa: E402
from documents_test import peak_mb  # noqa: E402

QUIET = 5.0  # seconds with nothing changing that count as settled
CLOCK_TICKS = os.sysconf('SC_CLK_TCK')


def resident_mb(pid):
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    raise SystemExit('no VmRSS for %d' % pid)


def cpu_seconds(pid):
    """CPU seconds (user and system) of all the program's threads so far."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def screen_digest():
    return hashlib.sha1(subprocess.run(['import', '-window', 'root', '-depth', '8', 'ppm:-'], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, check=True).stdout).digest()


def settle(pid, deadline=600):
    """Waits until, for QUIET seconds, the resident memory has stayed within a megabyte, the program's threads have
    used at most a twentieth of a core and the screen has not changed. Answers the resident MB then."""
    end = time.monotonic() + deadline
    since = time.monotonic()
    rss, cpu, screen = resident_mb(pid), cpu_seconds(pid), screen_digest()
    while time.monotonic() < end:
        time.sleep(0.5)
        now_rss, now_cpu, now_screen = resident_mb(pid), cpu_seconds(pid), screen_digest()
        quiet_for = time.monotonic() - since
        if abs(now_rss - rss) > 1 or now_screen != screen or now_cpu - cpu > 0.05 * max(quiet_for, 1):
            since = time.monotonic()
            rss, cpu, screen = now_rss, now_cpu, now_screen
        elif quiet_for >= QUIET:
            return now_rss
    raise SystemExit('the program did not settle within %d s' % deadline)


def one_run(app, fixture, pictures, work):
    os.makedirs(work)
    document = os.path.join(work, 'Paste.fmd')
    shutil.copyfile(fixture, document)
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Paste.fmd'))
        peaks = [peak_mb(program.pid)]
        layers = len(layers_in(document))
        for n, picture in enumerate(pictures):
            with picture_on_clipboard(picture):
                press(wid, 'ctrl+v')
                wait_for('paste %d' % (n + 1), lambda: marked(program.pid, wid), deadline=600)
                press(wid, 'ctrl+s')
                wait_for('paste %d saved' % (n + 1), lambda: len(layers_in(document)) == layers + n + 1, deadline=600)
                # The title too, so that the next paste's mark is its own.
                wait_for('paste %d shown saved' % (n + 1), lambda: not marked(program.pid, wid), deadline=600)
            peaks.append(peak_mb(program.pid))
        saved = time.monotonic()
        resting = settle(program.pid)
        peaks.append(peak_mb(program.pid))
        return peaks, resting, time.monotonic() - QUIET - saved
    finally:
        program.close()


def photos(work):
    """Two different photo-like 7800 x 7800 PNG files."""
    paths = [os.path.join(work, 'photo%d.png' % seed) for seed in (1, 2)]
    for seed, path in enumerate(paths, 1):
        with open(path, 'wb') as f:
            f.write(photo_like_png(7800, 7800, seed))
    print('pictures: two of 7800 x 7800 (%.0f MB of pixels each), %s MB of PNG' %
          (7800 * 7800 * 4 / 1e6, ' and '.join('%.1f' % (os.path.getsize(p) / 1e6) for p in paths)), flush=True)
    return paths


def main():
    app, fixture = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    print('load: %s' % open('/proc/loadavg').read().strip(), flush=True)
    work = tempfile.mkdtemp(prefix='fablemark-paste-memory-')
    try:
        pictures = photos(work)
        for n in range(runs):
            peaks, resting, settling = one_run(app, fixture, pictures, os.path.join(work, 'run%d' % n))
            print('run %d: peak %d MB at the window, %d MB after the first paste, %d MB after the second, %d MB once '
                  'settled (resting at %d MB, %.1f s after the second save)' %
                  (n + 1, peaks[0], peaks[1], peaks[2], peaks[3], resting, settling), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
