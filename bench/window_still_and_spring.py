#!/usr/bin/env python3
"""The program itself on a private X server with the spring document of bench/window_transition_bench.cpp (two
390 x 844 screens of 500 layers; a tap on the preview plays a half-second spring to the other screen): what a still
window costs, what a tap's spring costs per frame shown beside the drawing alone of such a frame, and how long a
quit with nothing to save takes. Not a test: a benchmark of the real program (CPU read from /proc for the whole
process, every thread; frames counted by the program: FABLEMARK_FRAMES_FD, shell/FirstPaintReport.h).

Each round launches the program with the document (until its first paint), then:
  still_paused   the process's CPU over `--still` seconds (30) after the launch has settled, the preview paused as
                 the launch leaves it (the pointer elsewhere);
  spring         `--taps` taps (10) on the preview, each played to the end: the process's CPU from the tap until its
                 last frame, over the frames shown ("cpu_ms_per_frame");
  still_running  the process's CPU over `--still` seconds once the last spring is over, the preview running (as
                 a tap leaves it) and the pointer outside it;
  quit           Ctrl+Q into the document window until the program has ended (nothing to save);
  one_square     the same as still_paused with a document of one screen holding one square (tests/app/Smoke.fmd),
                 in a launch of its own: what the program costs at rest apart from the document's size.
and, in the same round, the peer: the offscreen benchmark BM_WindowSpringFramesAgainstDrawing500Layers (the
drawing alone of the same frames at the attached preview's size: "drawing_cpu_ms_per_frame"). The spring's
"ratio" is the program's CPU per frame shown over that. Beside it, the toolkit's floor on the same display: a bare
window of the preview's size showing a new image 60 times a second (`bench_window_transition --toolkit_floor`), the
CPU any frame costs before a layer is drawn; "least ratio" is (floor + drawing alone) over drawing alone.

Usage: python3 bench/window_still_and_spring.py <build folder> [--rounds N] [--still S] [--taps N] [--wm openbox]
Prints one line per measure and round; run `uptime` beside it (the load is printed too).
"""
import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'support'))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'app'))
from xvfb_run import start_xvfb, stop  # noqa: E402
from smoke_test import run, wait_for, windows_of, geometry  # noqa: E402

TICKS = os.sysconf('SC_CLK_TCK')
ONE_SQUARE = os.path.join(HERE, '..', 'tests', 'app', 'Smoke.fmd')


def cpu_seconds(pid):
    """User and system CPU of every thread of the process."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def load():
    return open('/proc/loadavg').read().split()[0]


class Launched:
    """The program with the document, its first paint awaited; its frames counted from the pipe."""

    def __init__(self, app, document, display, work):
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM='xcb', SDL_AUDIODRIVER='dummy',
                   DBUS_SESSION_BUS_ADDRESS='unix:path=' + os.path.join(work, 'no-bus'))
        env.pop('WAYLAND_DISPLAY', None)
        for name in ('XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR', 'HOME'):
            env[name] = os.path.join(work, name.lower())
            os.makedirs(env[name], mode=0o700, exist_ok=True)
        paint_read, paint_write = os.pipe()
        self.frames_read, frames_write = os.pipe()
        env['FABLEMARK_FIRST_PAINT_FD'] = str(paint_write)
        env['FABLEMARK_FRAMES_FD'] = str(frames_write)
        self.process = subprocess.Popen([app, document], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, pass_fds=(paint_write, frames_write))
        os.close(paint_write)
        os.close(frames_write)
        self.pid = self.process.pid
        self.frames = 0
        ready, _, _ = select.select([paint_read], [], [], 120)
        # The launch may report its pictures too before this reads: the first line is the paint.
        painted = ready and os.read(paint_read, 64).startswith(b'painted\n')
        os.close(paint_read)
        if not painted:
            raise SystemExit('the program reported no first paint')

    def count_frames(self, timeout):
        """Reads the frames reported within `timeout` seconds; answers how many came."""
        ready, _, _ = select.select([self.frames_read], [], [], timeout)
        if not ready:
            return 0
        n = len(os.read(self.frames_read, 4096))
        self.frames += n
        return n

    def settle(self, quiet=1.0, deadline=60):
        """Waits until no frame has come and the process used under 10 % of a core for `quiet` seconds."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            cpu = cpu_seconds(self.pid)
            came = self.count_frames(quiet)
            if not came and cpu_seconds(self.pid) - cpu < 0.1 * quiet:
                return
        print('  (did not settle)')

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.frames_read)


def windows(pid):
    """The program's visible windows, largest first, with their geometry."""
    found = [(w, geometry(w)) for w in windows_of(pid)]
    return sorted([f for f in found if f[1]], key=lambda f: -f[1][2] * f[1][3])


def still_at_rest(app, document, display, home, seconds):
    """A launch with `document`, settled with the pointer at the document window's bottom-left corner: the
    process's CPU over `seconds` (percent of a core) and the frames shown meanwhile."""
    program = Launched(app, document, display, home)
    try:
        program.settle()
        _, (dx, dy, dw, dh) = windows(program.pid)[0]
        move_pointer(dx + 10, dy + dh - 10)
        program.settle()
        return still(program, seconds)
    finally:
        program.end()


def still(program, seconds):
    start_frames = program.frames
    cpu0, t0 = cpu_seconds(program.pid), time.monotonic()
    while time.monotonic() - t0 < seconds:
        program.count_frames(min(0.5, seconds - (time.monotonic() - t0)))
    return 100 * (cpu_seconds(program.pid) - cpu0) / (time.monotonic() - t0), program.frames - start_frames


def move_pointer(x, y):
    """Moves the pointer to (x, y) and waits until it is there (`mousemove --sync` waits for a motion that never
    comes when the pointer already is there)."""
    run('xdotool', 'mousemove', str(x), str(y))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        at = dict(f.split(':') for f in run('xdotool', 'getmouselocation').stdout.split())
        if (int(at['x']), int(at['y'])) == (x, y):
            return
        time.sleep(0.01)
    raise SystemExit('the pointer did not reach (%d, %d)' % (x, y))


def tap_spring(program, x, y):
    """A click at (x, y) and its spring to the end: (CPU seconds from the click to the last frame, frames)."""
    move_pointer(x, y)
    program.settle(quiet=0.5)
    frames0 = program.frames
    cpu0 = cpu_seconds(program.pid)
    run('xdotool', 'click', '1')
    cpu_last = cpu0
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        came = program.count_frames(0.4)
        if not came and program.frames > frames0:
            break
        if came:
            cpu_last = cpu_seconds(program.pid)
    return cpu_last - cpu0, program.frames - frames0


def peer_drawing(build):
    """The offscreen benchmark's counters (drawing alone per frame, its own ratio, the preview's pixels)."""
    out = subprocess.run([os.path.join(build, 'bench', 'bench_window_transition'),
                          '--benchmark_filter=BM_WindowSpringFramesAgainstDrawing500Layers/',
                          '--benchmark_format=json'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, QT_QPA_PLATFORM='offscreen', SDL_AUDIODRIVER='dummy'))
    result = json.loads(out.stdout)['benchmarks'][0]
    return result


def toolkit_floor(build, display, width, height):
    """The toolkit's own CPU per frame shown, in milliseconds, for a window of width x height on `display`."""
    out = subprocess.run([os.path.join(build, 'bench', 'bench_window_transition'),
                          '--toolkit_floor=%dx%d' % (width, height)], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM='xcb'),
                         timeout=120, check=True)
    return json.loads(out.stdout)['toolkit_floor_cpu_ms_per_frame']


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--still', type=float, default=30)
    parser.add_argument('--taps', type=int, default=10)
    parser.add_argument('--wm', default='')
    args = parser.parse_args()
    app = os.path.join(args.build, 'src', 'app', 'fablemark')
    work = tempfile.mkdtemp(prefix='still-spring-')
    document = os.path.join(work, 'Spring.fmd')
    subprocess.run([os.path.join(args.build, 'bench', 'bench_window_transition'), '--save_document=' + document],
                   check=True, env=dict(os.environ, QT_QPA_PLATFORM='offscreen'))
    xvfb, display = start_xvfb(['-screen', '0', '1600x1000x24'])
    os.environ['DISPLAY'] = display
    wm = subprocess.Popen([args.wm], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if args.wm else None
    try:
        for round_ in range(args.rounds):
            home = os.path.join(work, 'home%d' % round_)
            program = Launched(app, document, display, home)
            try:
                program.settle()
                found = windows(program.pid)
                if len(found) < 2:
                    raise SystemExit('the preview window was not found')
                _, (dx, dy, dw, dh) = found[0]
                move_pointer(dx + 10, dy + dh - 10)
                program.settle()
                percent, frames = still(program, args.still)
                print('round %d still_paused   %.2f %% of a core over %.0f s, %d frames (load %s)' %
                      (round_, percent, args.still, frames, load()))
                # The preview: the second-largest window (the attached panel); its content below the toolbar.
                _, (px, py, pw, ph) = found[1]
                x, y = px + pw // 2, py + 41 + (ph - 41) // 2
                cpu, frames = 0.0, 0
                for _ in range(args.taps):
                    c, f = tap_spring(program, x, y)
                    cpu += c
                    frames += f
                move_pointer(dx + 10, dy + dh - 10)
                program.settle()
                percent, still_frames = still(program, args.still)
                print('round %d still_running  %.2f %% of a core over %.0f s, %d frames (load %s)' %
                      (round_, percent, args.still, still_frames, load()))
                peer = peer_drawing(args.build)
                floor = toolkit_floor(args.build, display, pw, ph - 41)
                per_frame = 1000 * cpu / max(frames, 1)
                print('round %d spring         %.2f ms per frame shown (%d frames in %d taps, preview %dx%d), '
                      'drawing alone %.3f ms per frame (%s px): ratio %.2f; offscreen benchmark ratio %.2f (load %s)'
                      % (round_, per_frame, frames, args.taps, pw, ph - 41, peer['drawing_cpu_ms_per_frame'],
                         int(peer['preview_px']), per_frame / peer['drawing_cpu_ms_per_frame'], peer['ratio'],
                         load()))
                drawing = peer['drawing_cpu_ms_per_frame']
                print('round %d toolkit floor  %.3f ms per frame of a bare window that size: least ratio %.2f'
                      % (round_, floor, (floor + drawing) / drawing))
                wid = found[0][0]
                run('xdotool', 'windowfocus', '--sync', str(wid), check=False)
                t0 = time.monotonic()
                run('xdotool', 'key', '--clearmodifiers', 'ctrl+q')
                program.process.wait(timeout=60)
                print('round %d quit           %.3f s, status %d' %
                      (round_, time.monotonic() - t0, program.process.returncode))
            finally:
                program.end()
            percent, frames = still_at_rest(app, ONE_SQUARE, display, home + '-square', args.still)
            print('round %d one_square     %.2f %% of a core over %.0f s, %d frames (load %s)' %
                  (round_, percent, args.still, frames, load()))
    finally:
        if wm:
            wm.terminate()
            wm.wait()
        stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
