#!/usr/bin/env python3
"""What opening a document costs the program, on a real X server without a window manager (run under
tests/support/xvfb_run.py), one case per run. The documents are made at test time (tests/support/fmd_fixtures.py):
"large" holds one 16,000 x 16,000 picture in a few kilobytes (1 GB once decoded, more than twice that once drawn),
which the program refuses; "fits" one of 10,000 x 10,000, which it opens. The program's peak resident memory
(VmHWM) must stay below the pictures' budget (1 GiB) and what the program takes without them, whichever way the
document comes in:

  launch        "large" and a second such document named on the command line (read ahead in parallel).
  handover      "fits" named at launch; then a second launch hands "large" over.
  link          a "fablemark" link to "large" on a local web server; nothing is left in ~/Downloads.
  open-panel    "large" chosen in File > Open... (the path typed into the dialog).
  autosave      "large" left in the autosave folder by an earlier run.
  largest-file  a file of exactly the largest size a document may have (2 GiB, no blocks behind it) that holds no
                archive: refused without being read.
  deep-stack    with `ulimit -s unlimited` (threads then get 2 MiB stacks) a valid document 1000 layers deep,
                named at launch, opens.

And which document a file is:

  linked-folder     "Docs/Doc.fmd" and "Link/Doc.fmd" (Link a symbolic link to Docs) named at launch, and the
                    linked path handed over later, are one document in one window.
  changed-elsewhere two programs on two displays have one file open; the second saves an edit; the first one's
                    autosave then writes its own edit to the autosave folder instead of over the file, and its
                    title says so; SIGTERM ends both in order with the second one's save in the file.

Usage: tests/support/xvfb_run.py -s "-screen 0 1600x1000x24" python3 documents_test.py <fablemark> <case>
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep.
"""
import http.server
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from smoke_test import layers_in, run, wait_for, windows_of  # noqa: E402
from lifecycle_test import Program, expect, names_of, new_window, press, quit_with_ctrl_q, window_named  # noqa: E402
import fmd_fixtures  # noqa: E402
from xvfb_run import start_xvfb, stop  # noqa: E402

MB = 1 << 20
# The pictures' budget, what the program takes without a document (about 120 MB), and room to spare.
LIMIT_MB = 1536


def sanitized(app):
    return (b'libasan' in subprocess.run(['ldd', app], capture_output=True).stdout or
            b'__asan_init' in subprocess.run(['nm', '-D', app], capture_output=True).stdout)


def peak_mb(pid):
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) // 1024
    raise SystemExit('no VmHWM for %d' % pid)


def write_document(path, pictures=(), depth=0):
    with open(path, 'wb') as f:
        f.write(fmd_fixtures.document([fmd_fixtures.one_colour_png(w, h, n % 2) for n, (w, h) in enumerate(pictures)],
                                      depth))
    return path


def large(work, name='Large.fmd'):
    return write_document(os.path.join(work, name), [(16000, 16000)])


def refusal_of(program, before=frozenset()):
    """The alert that refuses a large document; fails at once when such a document opens instead."""
    def look():
        opened = [t for t in names_of(program.pid).values() if t.rstrip('*').startswith('Large')]
        expect(not opened, 'the large document opened (%s), peak %d MB' % (opened, peak_mb(program.pid)))
        return new_window(program.pid, set(before), 'Fablemark')
    return wait_for('the alert refusing the document', look)


def answer(program, alert):
    """Return in the alert, again while it stays: a key typed as the program hands the keyboard to another of its
    windows is lost, as a user's would be (Return in the blocked document window does nothing)."""
    pressed = [0.0]

    def closed():
        if alert not in windows_of(program.pid):
            return True
        if time.monotonic() - pressed[0] > 5:
            press(alert, 'Return')
            pressed[0] = time.monotonic()
        return False
    wait_for('the alert to close', closed)


def expect_peak_within(program, app, what):
    limit = LIMIT_MB + (512 if sanitized(app) else 0)
    peak = peak_mb(program.pid)
    print('%s: peak %d MB' % (what, peak), flush=True)
    expect(peak < limit, '%s took %d MB at its peak (limit %d MB)' % (what, peak, limit))


UNTITLED = 'Untitled.fmd'


def window_titled(program, title):
    """Waits for the program's window of that title (an edited document's trailing "*" aside)."""
    return wait_for('the window "%s"' % title, lambda: window_named(program.pid, title))


def expect_no_document_window(program):
    titles = [title for title in names_of(program.pid).values() if title.rstrip('*').endswith('.fmd') and
              title.rstrip('*') != UNTITLED]
    expect(not titles, 'a document opened: %s' % titles)


def case_launch(app, work):
    program = Program(app, work, [large(work), large(work, 'Large 2.fmd')])
    try:
        for _ in range(2):
            answer(program, refusal_of(program))
        wid = window_titled(program, UNTITLED)
        expect_no_document_window(program)
        expect_peak_within(program, app, 'two large documents named at launch')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def case_handover(app, work):
    fits = write_document(os.path.join(work, 'Fits.fmd'), [(10000, 10000)])
    program = Program(app, work, [fits])
    try:
        wid = window_titled(program, 'Fits.fmd')
        before = set(windows_of(program.pid))
        expect(program.launch_again([large(work)]) == 0, 'the second launch did not hand its document over')
        answer(program, refusal_of(program, before))
        # Handed over once, refused once (a launch that sent it again while the program was busy stacked alerts).
        expect(not new_window(program.pid, before, 'Fablemark'), 'the handed-over document was refused again')
        expect_peak_within(program, app, 'a document that fits, then a large one handed over')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def case_link(app, work):
    served = os.path.join(work, 'served')
    os.makedirs(served)
    large(served)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), lambda *a: Quiet(*a, directory=served))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    program = None
    try:
        program = Program(app, work, [])
        downloads = os.path.join(program.env['HOME'], 'Downloads')
        os.makedirs(downloads)
        wid = window_titled(program, UNTITLED)
        before = set(windows_of(program.pid))
        link = 'fablemark://http//127.0.0.1:%d/Large.fmd' % server.server_address[1]
        expect(program.launch_again([link]) == 0, 'the second launch did not hand its link over')
        answer(program, refusal_of(program, before))
        expect_no_document_window(program)
        expect(os.listdir(downloads) == [], 'the download stayed: %s' % os.listdir(downloads))
        expect_peak_within(program, app, 'a large document downloaded by a link')
        quit_with_ctrl_q(program, wid)
    finally:
        server.shutdown()
        if program:
            program.close()


def case_open_panel(app, work):
    document = large(work)
    program = Program(app, work, [])
    try:
        wid = window_titled(program, UNTITLED)
        before = set(windows_of(program.pid))
        def dialog_shown():
            # Again when it has not shown within a few seconds: a key typed before the window takes input is lost.
            press(wid, 'ctrl+o')
            end = time.monotonic() + 5
            while time.monotonic() < end:
                shown = next((w for w in windows_of(program.pid) if w not in before), None)
                if shown:
                    return shown
                time.sleep(0.2)
            return None
        dialog = wait_for('the open dialog', dialog_shown)
        run('xdotool', 'windowfocus', '--sync', str(dialog), check=False)
        run('xdotool', 'type', '--delay', '20', document)
        run('xdotool', 'key', 'Return')
        wait_for('the dialog to close', lambda: dialog not in windows_of(program.pid))
        answer(program, refusal_of(program, before))
        expect_no_document_window(program)
        expect_peak_within(program, app, 'a large document chosen in the open dialog')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def case_autosave(app, work):
    program = None
    try:
        # The autosave folder of the program's data home (Program sets XDG_DATA_HOME to <work>/xdg_data_home).
        folder = os.path.join(work, 'xdg_data_home', 'fablemark', 'Autosave')
        os.makedirs(folder)
        large(folder, 'Untitled 1.fmd')
        program = Program(app, work, [])
        # A new untitled document comes once the autosaved ones were tried.
        wid = window_titled(program, UNTITLED)
        log = open(program.log_file()).read() if os.path.exists(program.log_file()) else ''
        expect('cannot reopen' in log, 'the large autosaved document was reopened, peak %d MB' % peak_mb(program.pid))
        expect_peak_within(program, app, 'a large document in the autosave folder')
        quit_with_ctrl_q(program, wid)
        expect(os.listdir(folder) == ['Untitled 1.fmd'], 'the autosave folder holds %s' % os.listdir(folder))
    finally:
        if program:
            program.close()


def case_largest_file(app, work):
    document = os.path.join(work, 'Largest.fmd')
    with open(document, 'wb') as f:
        f.truncate(1 << 31)
    program = Program(app, work, [document])
    try:
        answer(program, refusal_of(program))
        peak = peak_mb(program.pid)
        print('a 2 GiB file that is no document: peak %d MB' % peak, flush=True)
        expect(peak < 512 + (512 if sanitized(app) else 0), 'the 2 GiB file was read: peak %d MB' % peak)
    finally:
        program.close()


def case_deep_stack(app, work):
    document = write_document(os.path.join(work, 'Deep.fmd'), depth=1000)
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if hard != resource.RLIM_INFINITY:
        print('skipped: the stack limit cannot be raised to unlimited here', flush=True)
        return
    soft, _ = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY, hard))
    try:
        program = Program(app, work, [document])
    finally:
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
    try:
        wid = wait_for('the deep document or an alert', lambda: next(
            (w for w, t in names_of(program.pid).items() if t.rstrip('*') in ('Deep.fmd', 'Fablemark')), None))
        title = names_of(program.pid)[wid].rstrip('*')
        expect(title == 'Deep.fmd', 'the deep document was refused at launch')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def documents_shown(program):
    """The titles of the program's document windows (each document window has a window of the program's name beside
    it)."""
    return sorted(t.rstrip('*') for t in names_of(program.pid).values() if t.rstrip('*').endswith('.fmd'))


def case_linked_folder(app, work):
    docs = os.path.join(work, 'Docs')
    os.makedirs(docs)
    document = write_document(os.path.join(docs, 'Doc.fmd'), [(100, 100)])
    os.symlink('Docs', os.path.join(work, 'Link'))
    linked = os.path.join(work, 'Link', 'Doc.fmd')
    program = Program(app, work, [document, linked, write_document(os.path.join(work, 'Other.fmd'))])
    try:
        # Documents open in the order named: once the last one shows, the two paths before it were taken.
        wid = window_titled(program, 'Other.fmd')
        expect(documents_shown(program) == ['Doc.fmd', 'Other.fmd'], 'the windows are %s' % documents_shown(program))
        expect(program.launch_again([linked, write_document(os.path.join(work, 'Third.fmd'))]) == 0,
               'the second launch did not hand its documents over')
        window_titled(program, 'Third.fmd')
        expect(documents_shown(program) == ['Doc.fmd', 'Other.fmd', 'Third.fmd'], 'the windows are %s' % documents_shown(program))
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


class OnDisplay:
    """os.environ's DISPLAY (which xdotool and the programs started meanwhile take) set to `name` for a while."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.outer = os.environ.get('DISPLAY')
        os.environ['DISPLAY'] = self.name

    def __exit__(self, *exc):
        if self.outer is None:
            del os.environ['DISPLAY']
        else:
            os.environ['DISPLAY'] = self.outer


def case_changed_elsewhere(app, work):
    document = write_document(os.path.join(work, 'Doc.fmd'), [(100, 100)])
    autosaves = os.path.join(work, 'xdg_data_home', 'fablemark', 'Autosave')
    xvfb, second = start_xvfb(['-screen', '0', '1600x1000x24'])
    first = other = None
    try:
        first = Program(app, work, [document])
        mine = window_titled(first, 'Doc.fmd')
        with OnDisplay(second):
            # The same user (the same settings and autosave folder) on a display of its own: a program of its own.
            other = Program(app, work, [document])
            theirs = window_titled(other, 'Doc.fmd')
            for combo in ('ctrl+a', 'ctrl+c', 'ctrl+v'):
                press(theirs, combo)
            wait_for('their edit', lambda: names_of(other.pid).get(theirs, '').endswith('*'))
            press(theirs, 'ctrl+s')
            wait_for('their save', lambda: len(layers_in(document)) == 3)
        saved = layers_in(document)

        for combo in ('ctrl+a', 'Delete'):
            press(mine, combo)
        wait_for('my edit', lambda: names_of(first.pid).get(mine, '').endswith('*'))
        # The autosave (5 s after the edit) finds their save and keeps mine aside.
        title = 'Doc.fmd (Changed by Another Application)'
        wait_for('the title saying so', lambda: window_named(first.pid, title))
        expect(layers_in(document) == saved, 'their save was written over: %s' % layers_in(document))
        kept = [os.path.join(autosaves, n) for n in os.listdir(autosaves) if n.endswith('.fmd')]
        expect(len(kept) == 1 and layers_in(kept[0]) == ['Screen'], 'the autosave folder holds %s' % kept)

        for program in (first, other):
            program.process.send_signal(signal.SIGTERM)
            status = program.wait()
            expect(status == 0, 'SIGTERM ended a program with status %d' % status)
        expect(layers_in(document) == saved, 'the file changed at the end: %s' % layers_in(document))
        expect(layers_in(kept[0]) == ['Screen'], 'my edit is no longer kept')
    finally:
        for program in (first, other):
            if program:
                program.close()
        stop(xvfb)


def main():
    app, case = sys.argv[1], sys.argv[2]
    cases = {
        'launch': case_launch,
        'handover': case_handover,
        'link': case_link,
        'open-panel': case_open_panel,
        'autosave': case_autosave,
        'largest-file': case_largest_file,
        'deep-stack': case_deep_stack,
        'linked-folder': case_linked_folder,
        'changed-elsewhere': case_changed_elsewhere,
    }
    work = tempfile.mkdtemp(prefix='fablemark-docs-')
    try:
        cases[case](app, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('%s passed' % case, flush=True)


if __name__ == '__main__':
    main()
