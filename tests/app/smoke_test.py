#!/usr/bin/env python3
"""The application on a real X server (run under tests/support/xvfb_run.py): it opens a document, shows its artboard on the
canvas and in the preview, answers Ctrl+C, Ctrl+V, Ctrl+Z and Ctrl+S typed by xdotool, saves a file that
python's plistlib reads, opens a "fablemark" link handed over by a second launch (the document is served by
python's http.server on 127.0.0.1), and quits with status 0 on Ctrl+Q.

Usage: tests/support/xvfb_run.py -s "-screen 0 1600x1000x24" python3 smoke_test.py <fablemark> <fixture.fmd>
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep.
"""
import os
import re
import select
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

DEADLINE = 90  # seconds for any one condition


def wait_for(what, condition, deadline=DEADLINE, interval=0.2):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(interval)
    raise SystemExit('timed out waiting for ' + what)


def run(*args, check=True):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and result.returncode != 0:
        raise SystemExit('%s failed (%d): %s' % (' '.join(args), result.returncode, result.stderr.strip()))
    return result


def windows_of(pid):
    found = run('xdotool', 'search', '--onlyvisible', '--pid', str(pid), check=False).stdout.split()
    return [int(w) for w in found]


def window_named(pid, name):
    for wid in windows_of(pid):
        if name in run('xdotool', 'getwindowname', str(wid), check=False).stdout:
            return wid
    return None


def geometry(wid):
    out = run('xdotool', 'getwindowgeometry', '--shell', str(wid), check=False).stdout
    values = dict(line.split('=', 1) for line in out.split() if '=' in line)
    if not values:
        return None
    return int(values['X']), int(values['Y']), int(values['WIDTH']), int(values['HEIGHT'])


def screenshot():
    """The whole screen as (width, height, RGB bytes), taken by ImageMagick's import."""
    data = subprocess.run(['import', '-window', 'root', '-depth', '8', 'ppm:-'], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout
    # P6\n<w> <h>\n<max>\n<bytes>
    parts = data.split(b'\n', 3)
    width, height = (int(v) for v in parts[1].split())
    return width, height, parts[3]


def red_columns(shot, box):
    """The x coordinates, within the box (x, y, w, h), of the columns that show pure red."""
    width, height, pixels = shot
    x0, y0, w, h = box
    columns = set()
    for y in range(max(0, y0), min(height, y0 + h), 3):
        row = y * width * 3
        for x in range(max(0, x0), min(width, x0 + w), 3):
            r, g, b = pixels[row + 3 * x], pixels[row + 3 * x + 1], pixels[row + 3 * x + 2]
            if r > 200 and g < 60 and b < 60:
                columns.add(x)
    return sorted(columns)


def red_clusters(columns, gap=30):
    """Runs of red columns separated by more than `gap` pixels."""
    clusters = []
    for x in columns:
        if clusters and x - clusters[-1][1] <= gap:
            clusters[-1][1] = x
        else:
            clusters.append([x, x])
    return clusters


def layers_in(path):
    """The names of the layers and screens in a saved document, as plistlib reads it."""
    with open(path, 'rb') as f:
        archive = plistlib.load(f)
    objects = archive['$objects']
    names = []
    for o in objects:
        if isinstance(o, dict) and '$class' in o:
            cls = objects[o['$class'].data]
            if 'FMLayer' in cls.get('$classes', []):
                name = o.get('name')
                names.append(objects[name.data] if isinstance(name, plistlib.UID) else name)
    return names


def start_web_server(folder):
    """python's http.server on a port the system picks (no race for a free port); answers (process, port)."""
    server = subprocess.Popen([sys.executable, '-u', '-m', 'http.server', '--bind', '127.0.0.1', '0'], cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    found = re.search(r'port (\d+)', server.stdout.readline())
    if not found:
        server.kill()
        raise SystemExit('the web server named no port')
    return server, int(found.group(1))


def accepts(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=1):
            return True
    except OSError:
        return False


def key(wid, combo):
    run('xdotool', 'key', '--window', str(wid), '--clearmodifiers', combo)


def main():
    app, fixture = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix='fablemark-smoke-')
    try:
        document = os.path.join(work, 'Smoke.fmd')
        shutil.copyfile(fixture, document)
        env = dict(os.environ)
        env['QT_QPA_PLATFORM'] = 'xcb'
        for name in ('XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR',
                     'HOME'):
            env[name] = os.path.join(work, name.lower())
            os.makedirs(env[name], mode=0o700, exist_ok=True)
        downloads = os.path.join(env['HOME'], 'Downloads')
        os.makedirs(downloads)
        served = os.path.join(work, 'served')
        os.makedirs(served)
        shutil.copyfile(fixture, os.path.join(served, 'Link.fmd'))
        log = open(os.path.join(work, 'app.log'), 'w')
        # The program reports its first paint (document window and preview) on a pipe when asked to.
        painted_read, painted_write = os.pipe()
        first_env = dict(env, FABLEMARK_FIRST_PAINT_FD=str(painted_write))
        process = subprocess.Popen([app, document], env=first_env, stdout=log, stderr=subprocess.STDOUT,
                                   pass_fds=(painted_write,))
        os.close(painted_write)
        try:
            wid = wait_for('the document window', lambda: window_named(process.pid, 'Smoke'))
            run('xdotool', 'windowfocus', '--sync', str(wid), check=False)

            # The artboard's red layer on the canvas and, to its right, in the attached preview.
            def two_reds():
                box = geometry(wid)
                if not box:
                    return None
                clusters = red_clusters(red_columns(screenshot(), box))
                return clusters if len(clusters) >= 2 else None
            clusters = wait_for('the artboard on the canvas and in the preview', two_reds)
            print('red on screen at columns', clusters)
            with os.fdopen(painted_read, 'rb') as painted:
                report = painted.readline() if select.select([painted], [], [], DEADLINE)[0] else b''
            if report != b'painted\n':
                raise SystemExit('the first paint was reported as %r' % report)

            saved_before = os.stat(document).st_mtime_ns
            before = layers_in(document)
            # Select the artboard, copy it, paste it twice, undo one paste, save: the artboard's content (its red
            # layer) once more.
            key(wid, 'ctrl+a')
            key(wid, 'ctrl+c')
            key(wid, 'ctrl+v')
            key(wid, 'ctrl+v')
            key(wid, 'ctrl+z')
            key(wid, 'ctrl+s')
            wait_for('the save', lambda: os.stat(document).st_mtime_ns != saved_before)
            names = wait_for('one pasted copy in the saved file',
                             lambda: (lambda n: n if len(n) == len(before) + 1 and 'Red 2' in n else None)(
                                 layers_in(document)))
            print('layers saved:', names)

            # A second launch hands a link over to the running one, which downloads the document and opens it.
            server, port = start_web_server(served)
            try:
                wait_for('the web server', lambda: accepts(port))
                link = 'fablemark://http//127.0.0.1:%d/Link.fmd' % port
                second = subprocess.run([app, link], env=env, stdout=log, stderr=subprocess.STDOUT,
                                        timeout=DEADLINE)
                if second.returncode != 0:
                    raise SystemExit('the second launch ended with status %d' % second.returncode)
                # The download's progress panel carries the document's name too: the document window is the
                # one that shows once the file is in the downloads folder, and it is larger than the panel.
                wait_for('the linked document in the downloads folder',
                         lambda: os.path.exists(os.path.join(downloads, 'Link.fmd')))

                def document_window():
                    for wid in windows_of(process.pid):
                        box = geometry(wid)
                        if box and box[2] >= 600 and 'Link' in run('xdotool', 'getwindowname', str(wid),
                                                                   check=False).stdout:
                            return wid
                    return None
                wait_for('the linked document\'s window', document_window)
            finally:
                server.terminate()
                server.wait()

            # Ctrl+Q to the focused document window (XTEST, as typed), again should the key be lost while the
            # windows change focus.
            def quit_sent():
                if process.poll() is not None:
                    return True
                run('xdotool', 'windowfocus', '--sync', str(wid), check=False)
                run('xdotool', 'key', '--clearmodifiers', 'ctrl+q', check=False)
                try:
                    process.wait(timeout=5)
                    return True
                except subprocess.TimeoutExpired:
                    return False
            wait_for('the application to quit', quit_sent)
            status = process.wait(timeout=DEADLINE)
            if status != 0:
                raise SystemExit('quit ended with status %d' % status)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            log.close()
            with open(os.path.join(work, 'app.log')) as f:
                output = f.read()
            if output.strip():
                print('--- application output ---\n' + output)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('smoke test passed')


if __name__ == '__main__':
    main()
