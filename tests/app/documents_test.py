#!/usr/bin/env python3
"""What opening a document costs the program, on a real X server without a window manager (run under
tests/support/xvfb_run.py), one case per run. The documents are made at test time (tests/support/fmd_fixtures.py):
"large" holds one 17,000 x 17,000 picture in a few kilobytes, more pixels than any picture the program decodes,
which it refuses by the picture's header; "fits" one of 10,000 x 10,000 (400 MB decoded), which it opens. The
program's peak resident memory (VmHWM) must stay below 1.5 GB (what it takes without a document, about 120 MB, and
the 512 MiB its pictures' cache may hold, with room for a picture decoded whole) whichever way the document comes in:

  launch        "large" and a second such document named on the command line (read ahead in parallel).
  handover      "fits" named at launch; then a second launch hands "large" over.
  link          a "fablemark" link to "large" on a local web server; nothing is left in ~/Downloads (the download's
                progress, a dialog titled "Large.fmd", is no document window).
  open-panel    "large" chosen in File > Open... (the path typed into the dialog).
  autosave      "large" left in the autosave folder by an earlier run.
  largest-file  a file of exactly the largest size a document may have (2 GiB, no blocks behind it) that holds no
                archive: refused without being read.
  deep-stack    with `ulimit -s unlimited` (threads then get 2 MiB stacks): a document as deep as archives hold,
                named at launch, is refused; the deepest document the program admits for that stack, named at
                launch, opens, canvas and preview paint it, a tap on its deepest layer in the preview plays the
                transition to the second screen, a copy of its whole tree pasted beside it saves (and the saved
                file holds both), it exports as a web page; a document one level deeper, handed over, is refused.
  deep-small-stack  the same with `ulimit -s 1024` (1 MiB for the main thread and every other thread). In both,
                grouping everything of the deepest admitted document (Ctrl+A, Ctrl+G), which would nest it one level
                more, is refused with an alert and changes nothing.
  deep-most-stack  with a stack limit that admits the most any stack does (8 MiB): a document as deep as archives
                hold opens; grouping everything in it is refused, and the file stays as it was.
  screens       a prototype of 200 phone screens, each filled by a picture of its own (1125 x 2436 pixels at three
                pixels a point: 2.2 GB of pixels in all), named at launch: it opens, zooms to fit (every picture
                drawn), shows screen after screen in the preview and records a run exported as a movie.
  three         three documents of one 10,000 x 10,000 picture each (1.2 GB of pixels in all), named at launch:
                all three open with their pictures drawn.
  pictures-in-turn  100 screens of 3000 x 6000 pictures (decoding them keeps the cores busy for seconds), named at
                launch: the preview shows its screen's picture while the canvas still has pictures to make; then Zoom
                to Selection (the current screen) shows that screen's picture, and Zoom to Fit every picture again
                (those whose making was dropped as they left the view included).
  pasted        two different 7800 x 7800 pictures (PNG data on the clipboard, served by xclip) pasted into a
                document one after the other and saved; the program quits, and the document opens again with both.
  select-all-pictures  a document of twelve 10,000 x 10,000 pictures (a few kilobytes each): Ctrl+A and Ctrl+C are
                answered (the layers reach the clipboard) with less than 2 s of the main thread's CPU time (no
                picture decoded on it), and a later launch's hand-over is answered; peak below 1.5 GB.
  damaged-picture  a document with a picture whose data does not decode (its header says 100 x 100, its data
                holds 10 rows) and a good one: one alert says a picture could not be read; after an edit, Ctrl+S
                writes the damaged picture's bytes back unchanged, and no second alert comes.
  three-large   three documents of one 16,000 x 16,000 picture each (more pixels than a document takes today, as
                earlier versions admitted), named at launch: in each, Zoom to Fit draws its picture, then Select All;
                a later launch's hand-over is answered after them; peak below 1.5 GB through all of it.

And which document a file is:

  linked-folder     "Docs/Doc.fmd" and "Link/Doc.fmd" (Link a symbolic link to Docs) named at launch, and the
                    linked path handed over later, are one document in one window.
  changed-elsewhere two programs on two displays have one file open; the second saves an edit; the first one's
                    autosave then writes its own edit to the autosave folder instead of over the file, and its
                    title says so; SIGTERM ends both in order with the second one's save in the file.
  saved-during-save the same, with the second one's save landing while the first one's autosave is written: the
                    first one (tests/app/save_pause.c preloaded) is held once its new file is written, before it
                    takes the file's name, until the second one has saved. The first one then keeps its edit in
                    the autosave folder (the file it wrote) and its title says so; the file keeps the second's save.

Usage: tests/support/xvfb_run.py -s "-screen 0 1600x1000x24" python3 documents_test.py <fablemark> <case>
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep. Screens and picture
layers of the documents are filled magenta: where magenta shows on the display, a picture is not drawn (yet).
"""
import http.server
import os
import plistlib
import resource
import shlex
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from smoke_test import DEADLINE, geometry, layers_in, run, screenshot, wait_for, windows_of  # noqa: E402
from lifecycle_test import (Program, click, clipboard_holds, edit_document, expect, main_thread_cpu,  # noqa: E402
                            names_of, new_window, new_windows, open_export_menu, picture_on_clipboard, pictures_in,
                            press, quiet_opener, quit_with_ctrl_q, window_named)
import fmd_fixtures  # noqa: E402
from xvfb_run import start_xvfb, stop  # noqa: E402

MB = 1 << 20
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


def write_document(path, pictures=(), depth=0, tap=False):
    with open(path, 'wb') as f:
        f.write(fmd_fixtures.document([fmd_fixtures.one_colour_png(w, h, n % 2) for n, (w, h) in enumerate(pictures)],
                                      depth, tap))
    return path


def large(work, name='Large.fmd'):
    return write_document(os.path.join(work, name), [(17000, 17000)])


def window_type(wid):
    """The window's type, the first its _NET_WM_WINDOW_TYPE names ("" when it has none, or is gone): Qt names
    _NET_WM_WINDOW_TYPE_NORMAL after a dialog's own type, for window managers that know no other."""
    out = run('xprop', '-id', str(wid), '_NET_WM_WINDOW_TYPE', check=False).stdout
    return out.split('=', 1)[1].split(',')[0].strip() if '=' in out else ''


def document_windows_titled(pid, prefix):
    """The titles of the program's document windows whose title starts with the prefix. A dialog may carry a
    document's name too: a link's download shows its progress in one titled after the file, until it ends."""
    return [title for wid, title in names_of(pid).items() if title.rstrip('*').startswith(prefix) and
            window_type(wid) == '_NET_WM_WINDOW_TYPE_NORMAL']


def refusal_of(program, before=frozenset()):
    """The alert that refuses a large document; fails at once when such a document opens instead."""
    def look():
        opened = document_windows_titled(program.pid, 'Large')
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


# What a level of nesting may take of the stack, what is kept for the frames below the walks, and the bounds of
# the depth the program admits (src/model/FMLayerTree.cpp, admittedLayerDepthForStack).
STACK_PER_LEVEL = 3072
STACK_RESERVE = 256 << 10
LEAST_DEPTH, MOST_DEPTH = 64, 2400


def admitted_depth(app, stack_bytes):
    per_level = STACK_PER_LEVEL * (4 if sanitized(app) else 1)
    return max(LEAST_DEPTH, min(MOST_DEPTH, max(0, stack_bytes - STACK_RESERVE) // per_level))


class PaintReportingProgram(Program):
    """A program started with the stack limit `stack` that reports its first paint (document window and preview)
    on a pipe."""

    def __init__(self, app, work, arguments, stack, extra_env=None):
        self.stack = stack
        super().__init__(app, work, arguments, extra_env)

    def start(self, arguments, env):
        read, write = os.pipe()
        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        self.process = subprocess.Popen([self.app] + arguments, env=dict(env, FABLEMARK_FIRST_PAINT_FD=str(write)),
                                        stdout=self.log, stderr=subprocess.STDOUT, pass_fds=(write,),
                                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (self.stack, hard)))
        self.pid = self.process.pid
        os.close(write)
        self.painted = os.fdopen(read, 'rb')

    def wait_painted(self):
        ready = select.select([self.painted], [], [], DEADLINE)[0]
        report = self.painted.readline() if ready else b''
        expect(report == b'painted\n', 'the first paint was reported as %r' % report)


def near(rgb, colour, tolerance=40):
    return all(abs(v - c * 255) <= tolerance for v, c in zip(rgb, colour))


def found_in(box, colour):
    """The bounding box of the pixels of `colour` inside `box` (x, y, w, h) on the screen, or None."""
    width, height, pixels = screenshot()
    x0, y0, w, h = box
    xs, ys = [], []
    for y in range(max(0, y0), min(height, y0 + h), 2):
        for x in range(max(0, x0), min(width, x0 + w), 2):
            at = (y * width + x) * 3
            if near(pixels[at:at + 3], colour):
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1) if xs else None


def preview_panel(program, document_window):
    """The preview's panel: the program's other window at start, to the right of the document window's middle."""
    def look():
        box = geometry(document_window)
        for wid in windows_of(program.pid):
            other = geometry(wid) if wid != document_window else None
            if box and other and other[2] > 50 and other[0] > box[0] + box[2] // 2:
                return other
        return None
    return wait_for('the preview panel', look)


def export_web_page(program, wid, path):
    """Export > Export Local HTML file, which writes the page beside the document (`path`): the finished page."""
    menu, _ = open_export_menu(program.pid, wid)
    run('xdotool', 'key', 'Down', 'Return')
    wait_for('the Export menu to close', lambda: menu not in windows_of(program.pid))

    def finished():
        if not os.path.exists(path):
            return None
        with open(path, 'rb') as f:
            page = f.read()
        return page if page.endswith(b'</script></body></html>') else None
    return wait_for('the exported web page', finished)


def case_deep(app, work, stack_bytes):
    """The deepest admitted document, under a stack limit of `stack_bytes` (None: unlimited)."""
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    wanted = resource.RLIM_INFINITY if stack_bytes is None else stack_bytes
    if hard != resource.RLIM_INFINITY and (stack_bytes is None or hard < stack_bytes):
        print('skipped: the stack limit cannot be set to %s here' % wanted, flush=True)
        return
    # Without a limit the main thread's stack grows as it needs; threads get glibc's 2 MiB.
    depth = admitted_depth(app, (2 << 20) if stack_bytes is None else stack_bytes)
    print('the deepest admitted document: %d levels' % depth, flush=True)
    # The screen is the first level.
    document = write_document(os.path.join(work, 'Deep.fmd'), depth=depth - 1, tap=True)
    deeper = write_document(os.path.join(work, 'Deeper.fmd'), depth=depth, tap=True)
    # No file manager answers (the session bus named has nothing behind it), so an export's notice always comes.
    tools = {'PATH': quiet_opener(work), 'DBUS_SESSION_BUS_ADDRESS': 'unix:path=' + os.path.join(work, 'no-bus')}

    # As deep as archives hold (a launch read's own thread takes it): refused at launch, not a crash once drawn.
    deepest = write_document(os.path.join(work, 'Deepest.fmd'), depth=MOST_DEPTH - 1, tap=True)
    first = PaintReportingProgram(app, work, [deepest], wanted, tools)
    try:
        alert = wait_for('the alert refusing the deepest document', lambda: window_named(first.pid, 'Fablemark'))
        answer(first, alert)
        untitled = window_titled(first, UNTITLED)
        expect(window_named(first.pid, 'Deepest.fmd') is None, 'the deepest document opened')
        quit_with_ctrl_q(first, untitled)
    finally:
        first.close()

    program = PaintReportingProgram(app, work, [document], wanted, tools)
    try:
        wid = opened_painted_and_group_refused(program, 'Deep.fmd')

        # Played: the deepest layer in the preview, tapped, leads to the second screen.
        panel = preview_panel(program, wid)
        deepest = wait_for('the deepest layer in the preview', lambda: found_in(panel, fmd_fixtures.DEEPEST_FILL))
        click(deepest[0] + deepest[2] // 2, deepest[1] + deepest[3] // 2)
        wait_for('the second screen in the preview', lambda: found_in(panel, fmd_fixtures.NEXT_SCREEN_FILL))

        # Saved: a copy of the whole tree pasted beside it, then Ctrl+S.
        edit_document(program, document, 'Deep.fmd')
        saved = os.stat(document).st_mtime_ns
        press(wid, 'ctrl+s')
        wait_for('the save', lambda: os.stat(document).st_mtime_ns != saved and
                 not names_of(program.pid).get(wid, '*').endswith('*'))
        levels = [name for name in layers_in(document) if name.startswith('Level ')]
        expect(len(levels) == 2 * (depth - 1), 'the saved document holds %d layers of the chain, not %d' % (
            len(levels), 2 * (depth - 1)))

        # Exported: the viewer binary of the web page is written on a worker thread. No file manager shows it, so a
        # notice says where it went, a moment after it is written (on a busy machine after what follows had begun):
        # it is closed first, or it would be taken for the alert below.
        before_export = set(windows_of(program.pid))
        page = export_web_page(program, wid, os.path.join(work, 'Deep.html'))
        expect(b"WA.embeded_document='" in page, 'the web page holds no document')
        notice = wait_for('the notice of the exported page', lambda: new_window(program.pid, before_export,
                                                                                  'Fablemark'))
        answer(program, notice)

        # One level more, handed over: refused, and the program goes on.
        before_alert = set(windows_of(program.pid))
        expect(program.launch_again([deeper]) == 0, 'the second launch did not hand its document over')
        alert = wait_for('the alert refusing the deeper document', lambda: new_window(program.pid, before_alert,
                                                                                       'Fablemark'))
        expect(window_named(program.pid, 'Deeper.fmd') is None, 'the deeper document opened')
        answer(program, alert)
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()
    expect('Group' not in layers_in(document), 'a group deeper than the stack admits was saved')


def opened_painted_and_group_refused(program, title):
    """The document named at launch opens (no alert refuses it) and paints; grouping its chain is refused
    (expect_group_refused). Answers its window."""
    # (A window shown before it has its title is named "Fablemark" for a moment, as an alert is: only the
    # document's own title tells it opened.)
    wid = wait_for('%s opened, not refused at launch' % title, lambda: window_named(program.pid, title))
    program.wait_painted()
    expect_group_refused(program, wid)
    return wid


def expect_group_refused(program, wid):
    """The chain of a document as deep as the program admits clicked on the canvas, and Ctrl+G: an alert refuses the
    group (one level more), and the document stays unchanged."""
    before = set(windows_of(program.pid))
    # The chain (red; its deepest layers, blue, are not all drawn on the canvas) selected by a click on it on the
    # canvas: right of the sidebar, below the toolbar, left of the preview panel (which lies over the window).
    x, y, w, h = geometry(wid)
    canvas = (x + 240, y + 100, w * 7 // 10 - 240, h - 100)
    chain = wait_for('the chain on the canvas', lambda: found_in(canvas, fmd_fixtures.DEEPEST_FILL) or
                     found_in(canvas, (1, 0, 0, 1)))
    click(chain[0] + chain[2] // 2, chain[1] + chain[3] // 2)
    press(wid, 'ctrl+g')
    # (A sheet on the document window: its title is none of the program's.)
    alert = wait_for('the alert refusing the group', lambda: next(iter(new_windows(program.pid, before)), None))
    answer(program, alert)
    expect(not names_of(program.pid).get(wid, '').endswith('*'), 'the refused group changed the document')


def case_deep_stack(app, work):
    case_deep(app, work, None)


def case_deep_small_stack(app, work):
    case_deep(app, work, 1 << 20)


def case_deep_most_stack(app, work):
    # The smallest stack that admits the most (sanitizer builds take about four times the stack a level).
    stack = (64 if sanitized(app) else 8) << 20
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if hard != resource.RLIM_INFINITY and hard < stack:
        print('skipped: the stack limit cannot be set to %d here' % stack, flush=True)
        return
    expect(admitted_depth(app, stack) == MOST_DEPTH, 'a stack of %d bytes does not admit the most' % stack)
    document = write_document(os.path.join(work, 'Deepest.fmd'), depth=MOST_DEPTH - 1, tap=True)
    program = PaintReportingProgram(app, work, [document], stack)
    try:
        wid = opened_painted_and_group_refused(program, 'Deepest.fmd')
        press(wid, 'ctrl+s')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()
    expect('Group' not in layers_in(document), 'the document was saved 2,401 levels deep')


def magenta_and_black(box=None, shot=None):
    """Pixels of the display (within the box (x, y, w, h)) that are magenta and that are black, counted every
    third pixel of every third row (of `shot`, or of a screenshot taken now)."""
    width, height, pixels = shot or screenshot()
    x0, y0, w, h = box or (0, 0, width, height)
    magenta = black = 0
    for y in range(max(0, y0), min(height, y0 + h), 3):
        row = y * width * 3
        for x in range(max(0, x0), min(width, x0 + w), 3):
            r, g, b = pixels[row + 3 * x], pixels[row + 3 * x + 1], pixels[row + 3 * x + 2]
            if r > 200 and g < 60 and b > 200:
                magenta += 1
            elif r < 24 and g < 24 and b < 24:
                black += 1
    return magenta, black


def pictures_drawn(what, least_black, box=None):
    """Waits until no magenta shows (within the box) and at least `least_black` sampled pixels are black."""
    def drawn():
        magenta, black = magenta_and_black(box)
        return magenta == 0 and black >= least_black
    wait_for(what, drawn)


def green_centre(box):
    """The centre (x, y) of the green pixels within the box (x, y, w, h): the current screen's border on the canvas;
    None without any."""
    width, height, pixels = screenshot()
    x0, y0, w, h = box
    found = [(x, y) for y in range(max(0, y0), min(height, y0 + h)) for x in range(max(0, x0), min(width, x0 + w))
             if pixels[(y * width + x) * 3 + 1] > 160 and pixels[(y * width + x) * 3] < 110 and
             pixels[(y * width + x) * 3 + 2] < 110]
    if not found:
        return None
    return sum(x for x, _ in found) / len(found), sum(y for _, y in found) // len(found)


def row_of_screens(x, y):
    """From (x, y) on the first screen of the canvas rightwards, the last x before the canvas's background (the
    colour 60 pixels above) runs on for 20 pixels: where the screens standing side by side end."""
    width, _, pixels = screenshot()
    background = pixels[((y - 60) * width + x) * 3:((y - 60) * width + x) * 3 + 3]
    end, plain = x, 0
    while plain < 20 and end + plain + 1 < width:
        at = ((y * width) + end + plain + 1) * 3
        if pixels[at:at + 3] == background:
            plain += 1
        else:
            end, plain = end + plain + 1, 0
    return end


def make_current(canvas, x, y):
    """Clicks the screen at (x, y) on the canvas until its border shows there (a click may fall between two
    screens a few pixels wide, and select nothing: then the pixel beside)."""
    for at in (x, x + 1, x - 1, x + 2):
        run('xdotool', 'mousemove', '--sync', str(at), str(y))
        run('xdotool', 'click', '1')
        end = time.monotonic() + 10
        while time.monotonic() < end:
            centre = green_centre(canvas)
            if centre and abs(centre[0] - at) <= 6:
                return
            time.sleep(0.2)
    raise SystemExit('the screen at x %d was not made current' % x)


def media_frames(path):
    """The number of video frames ffprobe counts in a finished movie, or 0."""
    if not os.path.exists(path):
        return 0
    probe = run('ffprobe', '-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
                'stream=nb_read_frames', '-of', 'csv=p=0', path, check=False)
    try:
        return int(probe.stdout.strip() or 0)
    except ValueError:
        return 0


def record_and_export(program, wid, path):
    """Prototype > Record (Ctrl+Shift+E) twice around taps in the preview, then the movie exported from the sheet
    that stopping opens, its file named in the save panel."""
    before = set(windows_of(program.pid))
    press(wid, 'ctrl+shift+e')
    for _ in range(3):
        run('xdotool', 'click', '1')
    press(wid, 'ctrl+shift+e')
    sheet = wait_for('the export sheet', lambda: next((w for w in windows_of(program.pid) if w not in before), None))
    press(sheet, 'Return')  # Export, the sheet's default button
    panel = wait_for('the save panel', lambda: next(
        (w for w in windows_of(program.pid) if w not in before and w != sheet), None))
    press(panel, 'ctrl+a')
    run('xdotool', 'type', '--delay', '20', path)
    run('xdotool', 'key', 'Return')
    wait_for('the exported movie', lambda: media_frames(path) > 0, deadline=300)
    # The sheet says where the movie was saved; Escape is its Close.
    def closed():
        if sheet not in windows_of(program.pid):
            return True
        press(sheet, 'Escape')
        return False
    wait_for('the export sheet to close', closed, interval=1)


def case_screens(app, work):
    document = os.path.join(work, 'Screens.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.screens_document(200, 1125, 2436, 3))
    program = Program(app, work, [document], {'PATH': quiet_opener(work)})
    try:
        wid = window_titled(program, 'Screens.fmd')
        pictures_drawn('the pictures of the screens first shown', 1000)
        press(wid, 'ctrl+1')  # View > Zoom to Fit
        pictures_drawn('every screen\'s picture, zoomed to fit', 1000)
        expect_peak_within(program, app, '200 screens of pictures zoomed to fit')
        # Screen after screen made current (a click on it on the canvas, where the screens stand side by side from
        # the first, the current one): the preview shows each.
        x, y, w, h = geometry(wid)
        canvas = (x, y, w, h)
        first_x, row = wait_for('the current screen on the canvas', lambda: green_centre(canvas))
        last_x = row_of_screens(int(first_x), row)
        expect(last_x - first_x > 200, 'the screens stand from x %d to %d only' % (first_x, last_x))
        band = (int(first_x) - 10, row - 25, last_x - int(first_x) + 20, 50)  # the row alone (icons are green too)
        beside_sidebar = (int(first_x) - 10, y, x + w - int(first_x) + 10, h)  # the inspector shows the fill too
        for part in (0.25, 0.5, 0.75, 1.0):
            at = int(first_x + (last_x - 2 - first_x) * part)
            make_current(band, at, row)
            pictures_drawn('the screen at x %d in the preview' % at, 1000, beside_sidebar)
        record_and_export(program, wid, os.path.join(work, 'Run.mp4'))
        expect_peak_within(program, app, '200 screens of pictures zoomed to fit, played and recorded')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def case_pictures_in_turn(app, work):
    document = os.path.join(work, 'Tall.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.screens_document(100, 3000, 6000, 3))
    program = PaintReportingProgram(app, work, [document], resource.getrlimit(resource.RLIMIT_STACK)[0])
    try:
        wid = window_titled(program, 'Tall.fmd')
        program.wait_painted()
        painted = time.monotonic()
        panel = preview_panel(program, wid)
        x, y, w, h = geometry(wid)
        canvas = (x + 240, y + 60, panel[0] - x - 250, h - 60)  # the part the attached preview leaves free

        def preview_drawn():
            shot = screenshot()
            magenta, black = magenta_and_black(panel, shot)
            return shot if magenta == 0 and black >= 1000 else None
        shot = wait_for('the preview\'s picture', preview_drawn)
        print('the preview showed its picture %.2f s after the first paint' % (time.monotonic() - painted), flush=True)
        expect(magenta_and_black(canvas, shot)[0] > 0,
               'the canvas had drawn every picture before the preview showed its own')
        # Into the current screen at once: what waits for the others is dropped, and the screen's picture shows; back
        # to every screen, each shows its picture.
        press(wid, 'ctrl+3')  # View > Zoom to Selection: the current screen without a selection
        pictures_drawn('the current screen\'s picture, zoomed in', 1000, canvas)
        press(wid, 'ctrl+1')  # View > Zoom to Fit
        pictures_drawn('every screen\'s picture, zoomed to fit again', 1000, canvas)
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


def documents_of_one_picture(work, name, side):
    """Three documents "<name> 1.fmd" ... of one striped side x side picture each, all three different (equal ones
    would be one picture, shared)."""
    documents = []
    for n in (1, 2, 3):
        documents.append(os.path.join(work, '%s %d.fmd' % (name, n)))
        with open(documents[-1], 'wb') as f:
            f.write(fmd_fixtures.document([fmd_fixtures.striped_png(side, side, n)]))
    return documents


def case_three(app, work):
    documents = documents_of_one_picture(work, 'Picture', 10000)
    program = Program(app, work, documents)
    try:
        wids = [window_titled(program, os.path.basename(d)) for d in documents]
        # Each window brought to the front, its canvas and preview drawing the document's picture.
        for n, wid in enumerate(wids):
            run('xdotool', 'windowraise', str(wid))
            press(wid, 'ctrl+1')  # View > Zoom to Fit: the picture at another size again
            pictures_drawn('the picture of document %d' % (n + 1), 100)
        expect_peak_within(program, app, 'three documents of a 10,000 x 10,000 picture each')
        quit_with_ctrl_q(program, wids[0])
    finally:
        program.close()


def case_pasted(app, work):
    document = write_document(os.path.join(work, 'Doc.fmd'), [(100, 100)])
    program = Program(app, work, [document])
    try:
        wid = window_titled(program, 'Doc.fmd')
        for n in (1, 2):
            picture = os.path.join(work, 'pasted %d.png' % n)
            with open(picture, 'wb') as f:
                f.write(fmd_fixtures.striped_png(7800, 7800, n))
            # Each paste is saved before the clipboard changes.
            with picture_on_clipboard(picture):
                press(wid, 'ctrl+v')
                press(wid, 'ctrl+s')
                wait_for('paste %d saved' % n, lambda: len(layers_in(document)) == 2 + n, deadline=300)
        expect_peak_within(program, app, 'two 7800 x 7800 pictures pasted and saved')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()
    program = Program(app, work, [document])
    try:
        wid = window_titled(program, 'Doc.fmd')
        expect(len(layers_in(document)) == 4, 'the document holds %s' % layers_in(document))
        expect_peak_within(program, app, 'the document of two pasted 7800 x 7800 pictures reopened')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


LAYER_TYPE = 'application/x-fablemark-layer'


def case_select_all_pictures(app, work):
    document = os.path.join(work, 'Twelve.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.document([fmd_fixtures.striped_png(10000, 10000, n) for n in range(12)]))
    other = write_document(os.path.join(work, 'Other.fmd'), [(100, 100)])
    program = Program(app, work, [document])
    try:
        wid = window_titled(program, 'Twelve.fmd')
        before = main_thread_cpu(program.pid)
        press(wid, 'ctrl+a')
        press(wid, 'ctrl+c')
        wait_for('the twelve layers on the clipboard', lambda: clipboard_holds(LAYER_TYPE))
        spent = main_thread_cpu(program.pid) - before
        print('Select All and Copy: %.2f s of the main thread' % spent, flush=True)
        expect(spent < 2, 'Select All and Copy took %.2f s of the main thread' % spent)
        expect(program.launch_again([other]) == 0, 'the second launch did not hand its document over')
        window_titled(program, 'Other.fmd')
        expect_peak_within(program, app, 'twelve 10,000 x 10,000 pictures selected and copied')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def dialogs_of(pid):
    """The program's windows that are dialogs (an alert; the attached preview is a window of its own too)."""
    return [wid for wid in windows_of(pid) if '_NET_WM_WINDOW_TYPE_DIALOG' in
            run('xprop', '-id', str(wid), '_NET_WM_WINDOW_TYPE', check=False).stdout]


def case_damaged_picture(app, work):
    damaged = fmd_fixtures.cut_short_png(100, 100, 10)
    document = os.path.join(work, 'Damaged.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.document([damaged, fmd_fixtures.one_colour_png(100, 100)]))
    program = Program(app, work, [document])
    try:
        wid = window_titled(program, 'Damaged.fmd')
        alert = wait_for('the alert saying a picture could not be read', lambda: (dialogs_of(program.pid) or [None])[0])
        answer(program, alert)
        for combo in ('ctrl+a', 'ctrl+d', 'ctrl+s'):  # both layers duplicated, saved
            press(wid, combo)
        wait_for('the save', lambda: len(layers_in(document)) == 5)
        stored = pictures_in(document)
        expect(damaged in stored, 'the damaged picture was not written back as it was: %s' %
               [len(picture or b'') for picture in stored])
        expect(not dialogs_of(program.pid), 'a second alert came')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def case_three_large(app, work):
    documents = documents_of_one_picture(work, 'Large', 16000)
    program = Program(app, work, documents)
    try:
        wids = [window_titled(program, os.path.basename(d)) for d in documents]
        for n, wid in enumerate(wids):
            run('xdotool', 'windowraise', str(wid))
            press(wid, 'ctrl+1')  # View > Zoom to Fit
            pictures_drawn('the picture of document %d' % (n + 1), 100)
            press(wid, 'ctrl+a')
        # What was asked for is answered: a later launch's document comes in after it.
        expect(program.launch_again([write_document(os.path.join(work, 'Other.fmd'), [(100, 100)])]) == 0,
               'the second launch did not hand its document over')
        window_titled(program, 'Other.fmd')
        expect_peak_within(program, app, 'three documents of a 16,000 x 16,000 picture each, fitted and selected')
        quit_with_ctrl_q(program, wids[0])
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


def their_edit_saved(other, theirs, document):
    """The second program pastes a copy of the artboard's content and saves it (Ctrl+S); answers the file's layers."""
    for combo in ('ctrl+a', 'ctrl+c', 'ctrl+v'):
        press(theirs, combo)
    wait_for('their edit', lambda: names_of(other.pid).get(theirs, '').endswith('*'))
    press(theirs, 'ctrl+s')
    wait_for('their save', lambda: len(layers_in(document)) == 3)
    return layers_in(document)


def kept_edit(autosaves):
    """The one document of the autosave folder, once it holds the first program's edit whole (everything deleted:
    the screen alone). The title changes as the copy is being written: this waits for the copy itself."""
    def kept_copies():
        names = os.listdir(autosaves) if os.path.isdir(autosaves) else []
        return [os.path.join(autosaves, n) for n in names if n.endswith('.fmd')]

    def kept_whole():
        copies = kept_copies()
        try:
            return len(copies) == 1 and layers_in(copies[0]) == ['Screen']
        except Exception:  # still being written
            return False
    wait_for('my edit kept aside', kept_whole)
    return kept_copies()[0]


def end_both_keeping(programs, document, saved, kept):
    """SIGTERM ends the programs in order; the file keeps the second one's save, the copy kept the first one's edit."""
    for program in programs:
        program.process.send_signal(signal.SIGTERM)
        status = program.wait()
        expect(status == 0, 'SIGTERM ended a program with status %d' % status)
    expect(layers_in(document) == saved, 'the file changed at the end: %s' % layers_in(document))
    expect(layers_in(kept) == ['Screen'], 'my edit is no longer kept')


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
            saved = their_edit_saved(other, theirs, document)

        for combo in ('ctrl+a', 'Delete'):
            press(mine, combo)
        wait_for('my edit', lambda: names_of(first.pid).get(mine, '').endswith('*'))
        # The autosave (5 s after the edit) finds their save and keeps mine aside.
        title = 'Doc.fmd (Changed by Another Application)'
        wait_for('the title saying so', lambda: window_named(first.pid, title))
        expect(layers_in(document) == saved, 'their save was written over: %s' % layers_in(document))
        end_both_keeping((first, other), document, saved, kept_edit(autosaves))
    finally:
        for program in (first, other):
            if program:
                program.close()
        stop(xvfb)


def case_saved_during_save(app, work):
    document = write_document(os.path.join(work, 'Doc.fmd'), [(100, 100)])
    autosaves = os.path.join(work, 'xdg_data_home', 'fablemark', 'Autosave')
    # The first program's save tells this socket when its new file is written, and waits for the answer.
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    name = 'fablemark-save-pause-%d' % os.getpid()
    held.bind('\0' + name)
    held.listen(1)
    held.settimeout(DEADLINE)
    asan = ':'.join(o for o in (os.environ.get('ASAN_OPTIONS'), 'verify_asan_link_order=0') if o)
    pausing = {'LD_PRELOAD': os.environ['FABLEMARK_SAVE_PAUSE'], 'FABLEMARK_TEST_PAUSE_SOCKET': name,
               'FABLEMARK_TEST_PAUSE_NAME': 'Doc.fmd', 'ASAN_OPTIONS': asan}
    xvfb, second = start_xvfb(['-screen', '0', '1600x1000x24'])
    first = other = connection = None
    try:
        first = Program(app, work, [document], pausing)
        mine = window_titled(first, 'Doc.fmd')
        with OnDisplay(second):
            other = Program(app, work, [document])
            theirs = window_titled(other, 'Doc.fmd')

        # My edit; its autosave (5 s after it) is held once its file is written.
        for combo in ('ctrl+a', 'Delete'):
            press(mine, combo)
        connection, _ = held.accept()
        connection.settimeout(DEADLINE)
        expect(connection.recv(16) == b'paused\n', 'the save was not held')

        # Their save lands meanwhile.
        with OnDisplay(second):
            saved = their_edit_saved(other, theirs, document)

        connection.sendall(b'g')
        title = 'Doc.fmd (Changed by Another Application)'

        def told():
            expect(layers_in(document) == saved, 'their save was written over: %s' % layers_in(document))
            return window_named(first.pid, title)
        wait_for('the title saying so', told)
        kept = kept_edit(autosaves)
        with open(kept + '.origin') as note:
            expect(note.read().strip() == document, 'the copy does not name its document')
        end_both_keeping((first, other), document, saved, kept)
    finally:
        if connection:
            connection.close()
        held.close()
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
        'deep-small-stack': case_deep_small_stack,
        'deep-most-stack': case_deep_most_stack,
        'select-all-pictures': case_select_all_pictures,
        'three-large': case_three_large,
        'damaged-picture': case_damaged_picture,
        'screens': case_screens,
        'pictures-in-turn': case_pictures_in_turn,
        'three': case_three,
        'pasted': case_pasted,
        'linked-folder': case_linked_folder,
        'changed-elsewhere': case_changed_elsewhere,
        'saved-during-save': case_saved_during_save,
    }
    work = tempfile.mkdtemp(prefix='fablemark-docs-')
    try:
        cases[case](app, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('%s passed' % case, flush=True)


if __name__ == '__main__':
    main()
