#!/usr/bin/env python3
"""The exported viewer application on a real X server (run under xvfb-run): started from its folder, it opens a
window showing screen 1 (red, with a blue button in the middle); a click on the button, typed by xdotool, plays
the tap's transition to screen 2 (green). Pixels are read from screenshots taken with ImageMagick's import.

Usage: xvfb-run -a python3 viewer_app_x11.py <exported folder>
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep.
"""
import os
import subprocess
import sys
import time

DEADLINE = 60


def wait_for(what, condition, deadline=DEADLINE, interval=0.1):
    end = time.monotonic() + deadline
    last = None
    while time.monotonic() < end:
        last = condition()
        if last:
            return last
        time.sleep(interval)
    raise SystemExit('timed out waiting for %s (last: %r)' % (what, last))


def run(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def window_of(pid):
    found = run('xdotool', 'search', '--onlyvisible', '--pid', str(pid)).stdout.split()
    return int(found[0]) if found else None


def geometry(wid):
    out = run('xdotool', 'getwindowgeometry', '--shell', str(wid)).stdout
    values = dict(line.split('=', 1) for line in out.split() if '=' in line)
    return int(values['X']), int(values['Y']), int(values['WIDTH']), int(values['HEIGHT'])


def pixels_at(points):
    data = subprocess.run(['import', '-window', 'root', '-depth', '8', 'ppm:-'], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout
    parts = data.split(b'\n', 3)
    width = int(parts[1].split()[0])
    body = parts[3]
    return [tuple(body[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x, y in points]


def near(pixel, colour, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


RED, BLUE, GREEN = (255, 0, 0), (0, 0, 255), (0, 255, 0)


def main():
    folder = sys.argv[1]
    env = dict(os.environ)
    env['QT_QPA_PLATFORM'] = 'xcb'
    viewer = subprocess.Popen([os.path.join(folder, 'fablemark-viewer')], env=env)
    try:
        wid = wait_for('the viewer window', lambda: window_of(viewer.pid))
        x, y, w, h = wait_for('the window at the screen size', lambda: (lambda g: g if g[2:] == (300, 200) else None)(
            geometry(wid)))
        corner, middle = (x + 20, y + h - 20), (x + w // 2, y + h // 2)
        shown = wait_for('screen 1', lambda: (lambda p: p if near(p[0], RED) and near(p[1], BLUE) else None)(
            pixels_at([corner, middle])))
        print('screen 1:', shown)
        run('xdotool', 'mousemove', str(middle[0]), str(middle[1]))
        run('xdotool', 'click', '1')
        shown = wait_for('screen 2', lambda: (lambda p: p if near(p[0], GREEN) and near(p[1], GREEN) else None)(
            pixels_at([corner, middle])))
        print('screen 2:', shown)
        if viewer.poll() is not None:
            raise SystemExit('the viewer ended with status %d' % viewer.returncode)
    finally:
        viewer.terminate()
        viewer.wait(30)


if __name__ == '__main__':
    main()
