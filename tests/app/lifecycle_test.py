#!/usr/bin/env python3
"""The program's life on a real X server without a window manager (run under tests/support/xvfb_run.py), one case per run:

  handover   the first launch shows a start-up alert (it was given a folder); a second launch hands its document
             over meanwhile and ends with status 0, and the document opens once the alert is answered; a third hands over a file that cannot be opened, whose alert's
             OK the running program survives; Ctrl+Q then ends it with status 0.
  sigterm    an edit made within the autosave delay is saved when the program gets SIGTERM; status 0.
  sighup     the same for SIGHUP.
  menu-quit  with glibc's checking allocator, File > Quit chosen with the mouse (xdotool) after an edit saves it
             and ends the program with status 0.
  sigint     the same for SIGINT (Ctrl+C in the terminal that started it).
  sighup-twice, sigterm-then-sighup
             the same when the signal comes twice: two SIGHUPs 5 ms apart (closer ones may merge into one pending
             signal), SIGTERM then SIGHUP 50 ms later (a service manager's pattern). The repeat must not cut the
             save short.
  terminal-closed
             the program runs in the foreground of an interactive shell in a pseudo-terminal (the shell its
             session leader); the terminal closes (its master end), which hangs the program up twice (the shell
             passes its SIGHUP on, the kernel sends one to the foreground group): the edit is saved, status 0.
  failed-save-sigterm
             the document's folder goes away, so its autosave fails and says so; SIGTERM then ends the program
             with status 0 without a question, the edit kept in the autosave folder. The next launch reopens it
             in a window titled with the document's name and folder.
  read-only-sigterm
             the same when the user makes the document read-only (0444) in a folder that can still be written.
  startup-alert-sigterm
             SIGTERM while the start-up alert is up ends the program in order, with status 0.
  display-gone
             the program's X server is killed after an edit: the edit is saved before the program ends
             (status 1, Qt's, not a crash).
  display-refused
             started on an X display with no server, one that refuses the connection, one that never answers and a
             screen the server does not have: the program names the display and the reason on standard error and ends
             with status 1 (after 15 s for the silent one); the exported viewer application (FABLEMARK_VIEWER) too.
             With DISPLAY set but empty, each says it has no display to open windows on; beside a WAYLAND_DISPLAY
             where no display is, each says DISPLAY names none.
  export-error-sigterm
             with a failed share's error panel open (no sharing service is set up), SIGTERM ends the program with
             status 0 (the panel goes before the application).
  nohup      started under nohup (SIGHUP ignored), the program leaves SIGHUP ignored: a hang-up goes by, an edit made
             after it is saved when SIGTERM comes; status 0.
  paste-pictures-sigterm
             a layer carrying a large picture (a few kilobytes that claim 81 MB of pixels) is copied and deleted,
             then pasted: the deletion is saved before the paste runs (not only at the autosave 5 s after it), so
             that SIGTERM during a paste that keeps the program busy loses at most the paste.
  busy-select-sigterm, busy-copy-sigterm
             document A edited, a paste made in document B, whose 12 other layers carry flat 10000 x 10000 pictures;
             then Ctrl+A (and Ctrl+C) in B and SIGTERM a second later, whether the command is still running then or
             not: A's edit and B's paste are kept.
  delete-paste-sigterm
             in document B (the 12 pictures and one more layer), Ctrl+A and Delete; once the deletion shows, Ctrl+V
             of the 12 pictures (copied from document C) and SIGTERM a second later: the deletion is kept (with or
             without the paste).
  redo-save-sigterm
             a noisy 4000 x 4000 picture pasted from another program (its PNG is made in the background, slowly),
             Ctrl+Z, Ctrl+S, Ctrl+Shift+Z, Ctrl+S and SIGTERM right after: the redo is kept, the picture's PNG in the
             file.

  paste-slow-clipboard
             the program holding another program's clipboard (xclip) stops answering for 8 s, as a busy machine may
             leave it unscheduled, right as Ctrl+V is pressed: the paste still lands once it answers (the window
             answering meanwhile), and Ctrl+S saves the picture.
  gl-thread-fault
             the GL driver's worker threads (llvmpipe's, started with nearly every signal blocked while the shared GL
             context is made at launch, before crash capture is enabled) take the fault signals (SIGSEGV, SIGBUS,
             SIGFPE, SIGILL, SIGTRAP); a SIGBUS sent to one of them ends the program by that signal with a crash
             report naming it.
  memory-limit, memory-limit-quit
             a 48 MB document opened and drawn, then the program's address space limited (RLIMIT_AS set on the
             running program, as `prlimit --pid` does) to 24 MB more than it holds: an edit's automatic save (or the
             save of Ctrl+Q pressed right after the edit) fails for want of memory and says so, the program lives on
             with the edit, the file stays as it was; Ctrl+Q asks "Quit Anyway" and Cancel keeps the program; with
             the limit lifted, Ctrl+Q saves the edit and ends it (status 0).
  memory-limit-sigterm
             a 144 MB document (three noisy 4000 x 4000 pictures) opened and drawn, the program's address space
             limited to 24 MB more than it holds, an edit, and SIGTERM right after it: the file's bytes cannot be made
             whole in memory, so the end writes them again piece by piece: the edit is saved, the pictures whole,
             status 0. Whatever the end achieves, nothing is lost silently: a loss is told on standard error with a
             status other than 0.
  nowhere-sigterm
             the document made read-only and every folder a copy aside could go to unusable (the autosave folder, the
             spare and the runtime one are files): SIGTERM after an edit cannot keep it anywhere; standard error names
             the document, why, and where it is as last saved, and the status is 1.
  export-memory-limit
             a document of a noisy 4000 x 4000 picture shown 200 points large, opened and drawn, then the program's
             address space limited to 16 MB more than it holds: Export > Export Local HTML file fails, saying that
             memory was short, and no page is written; with the limit lifted, the same export writes the whole page
             (the picture scaled to 600 x 600 in it) and the canvas still draws the picture (no flat grey of a picture
             that does not decode).
  recording-memory-limit
             the same limit (16 MB more than the program holds): Record, Stop and the export sheet's Export to an MP4
             (H.264), then to a MOV (ProRes), each end in the failure alert with its reason (memory, or a thread that
             could not be started), not in an endless wait; with the limit lifted the same export writes a whole
             movie (ffprobe), and SIGTERM ends the program in order without its watchdog.
  copy-memory-limit
             a document of a noisy 4000 x 4000 JPEG (a photograph: its PNG is made only when the picture is archived),
             opened and drawn, another program's text on the clipboard (xclip), then the program's address space
             limited to 16 MB more than it holds: Ctrl+A and Ctrl+C fail, saying that memory was short, and the
             clipboard keeps the text; Ctrl+X too, and the layer stays; with the limit lifted, Ctrl+C puts the layer on
             the clipboard. The program lives on (it ended at the copy).
  file-size-limit
             started under a file-size limit (RLIMIT_FSIZE, as `ulimit -f` or a service's LimitFSIZE= set it) smaller
             than its document, with SIGXFSZ's default action (as a desktop launch gives it): an edit's autosave fails
             and says so, the program lives on with the edit, the file stays as it was and no partial temporary is
             left; SIGTERM then ends it, the edit kept nowhere: standard error says so, and the status is 1.

The cases with a busy main thread end either in order (status 0) or, when the command still runs after the signal
has waited for it, by the signal once the documents are written (the process dies of the signal): both keep the
same edits, which is what they check.

Usage: tests/support/xvfb_run.py -s "-screen 0 1600x1000x24" python3 lifecycle_test.py <fablemark> <fixture.fmd> <case> [repeat]
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep.
"""
import base64
import contextlib
import ctypes
import glob
import os
import plistlib
import pty
import re
import resource
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke_test import DEADLINE, layers_in, run, screenshot, wait_for, windows_of, geometry  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from xvfb_run import start_xvfb, stop  # noqa: E402
import fmd_fixtures  # noqa: E402

MALLOC_DEBUG = '/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0'

# The programs start with the signals' default actions, as from a terminal: one ignored by whoever ran the tests (a
# shell script's background job ignores SIGINT) would stay ignored in the program, as it should.
for _number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
    if signal.getsignal(_number) == signal.SIG_IGN:
        signal.signal(_number, signal.SIG_DFL)


def names_of(pid):
    return {wid: run('xdotool', 'getwindowname', str(wid), check=False).stdout.strip() for wid in windows_of(pid)}


def window_named(pid, name):
    return next((wid for wid, title in names_of(pid).items() if title.rstrip('*') == name), None)


def press(wid, combo):
    """Keys typed into the window (XTEST, as a user's), focus given to it first. A window of the program may take
    the focus back while it settles (seen once under load: the keys went to the document window behind an alert), so
    the focus is given until it is seen on the window, for a while; the keys go as before if it never is."""
    end = time.monotonic() + 10
    while True:
        run('xdotool', 'windowfocus', '--sync', str(wid), check=False)
        if run('xdotool', 'getwindowfocus', check=False).stdout.strip() == str(wid) or time.monotonic() > end:
            break
        time.sleep(0.05)
    run('xdotool', 'key', '--clearmodifiers', combo)


def click(x, y):
    run('xdotool', 'mousemove', '--sync', str(x), str(y))
    run('xdotool', 'click', '1')


class Program:
    def __init__(self, app, work, arguments, extra_env=None):
        self.app = app
        self.env = Program.environment(work)
        self.log_path = os.path.join(work, 'app.log')
        self.log = open(self.log_path, 'a')
        self.start(arguments, dict(self.env, **(extra_env or {})))

    @staticmethod
    def environment(work):
        """The program's environment: on X, with folders of its own under `work`."""
        env = dict(os.environ)
        env['QT_QPA_PLATFORM'] = 'xcb'
        for name in ('XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR',
                     'HOME', 'TMPDIR'):
            env[name] = os.path.join(work, name.lower())
            os.makedirs(env[name], mode=0o700, exist_ok=True)
        return env

    def start(self, arguments, env):
        self.process = subprocess.Popen([self.app] + arguments, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.process.pid

    def launch_again(self, arguments):
        """A later launch; answers its exit status (it must end: the running program takes its arguments)."""
        return subprocess.run([self.app] + arguments, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                              timeout=DEADLINE).returncode

    def alive(self):
        return self.process.poll() is None

    def wait(self):
        return self.process.wait(timeout=DEADLINE)

    def socket_path(self):
        """Where the program listens for later launches: $XDG_RUNTIME_DIR/fablemark/x11-<display>.sock, or the same
        name in the folder's stand-in (stand_in())."""
        return os.path.join(self.stand_in() or self.socket_folder(), self.socket_name())

    def socket_folder(self):
        return os.path.join(self.env['XDG_RUNTIME_DIR'], 'fablemark')

    def socket_name(self):
        return 'x11-%s.sock' % self.env['DISPLAY'].rsplit(':', 1)[-1].split('.')[0]

    def stand_in(self):
        """The short folder /tmp/fablemark-<uid>-<FNV-1a of the folder> the socket goes to where its own folder is
        too long for a socket address (a long TMPDIR); None where it fits."""
        folder = self.socket_folder()
        if len(folder) + 1 + len(self.socket_name()) <= 107:
            return None
        digest = 14695981039346656037
        for byte in folder.encode():
            digest = ((digest ^ byte) * 1099511628211) % (1 << 64)
        return '/tmp/fablemark-%d-%016x' % (os.geteuid(), digest)

    def remove_socket(self):
        """What a killed program leaves: its socket, and the stand-in folder when nothing else is in it."""
        try:
            os.remove(self.socket_path())
            if self.stand_in():
                os.rmdir(self.stand_in())
        except OSError:
            pass

    def close(self):
        if self.alive():
            self.process.kill()
            self.process.wait()
            self.remove_socket()
        self.log.close()
        with open(self.log_path) as f:
            output = f.read()
        if output.strip():
            print('--- application output ---\n' + output)
        log = self.log_file()
        if os.path.exists(log):
            with open(log) as f:
                print('--- application log ---\n' + f.read())

    def log_file(self):
        return os.path.join(self.env['XDG_STATE_HOME'], 'fablemark', 'fablemark.log')


PR_SET_CHILD_SUBREAPER = 36


class NohupProgram(Program):
    """The program started as `nohup fablemark ...` (nohup sets SIGHUP to ignored and runs the program in its
    place)."""

    def start(self, arguments, env):
        self.process = subprocess.Popen(['nohup', self.app] + arguments, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.pid = self.process.pid


def signal_masks(pid):
    """The signals the process ignores and those it catches, as sets of numbers (/proc/<pid>/status)."""
    masks = {}
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            key, _, value = line.partition(':')
            if key in ('SigIgn', 'SigCgt'):
                bits = int(value.strip(), 16)
                masks[key] = {n for n in range(1, 65) if bits & (1 << (n - 1))}
    return masks['SigIgn'], masks['SigCgt']


class TerminalProgram(Program):
    """The program typed into an interactive bash that runs in a pseudo-terminal of its own (bash is the session
    leader, the program its foreground job). This process becomes a subreaper, so that the program, orphaned when
    the shell ends, is its child and its exit status can be read."""

    def start(self, arguments, env):
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise SystemExit('prctl(PR_SET_CHILD_SUBREAPER) failed')
        self.process = None
        self.status = None
        self.shell, self.master = pty.fork()
        if self.shell == 0:
            try:
                os.execve('/bin/bash', ['bash', '--norc', '--noprofile', '-i'], dict(env, HISTFILE='/dev/null'))
            finally:
                os._exit(127)
        line = ' '.join(shlex.quote(a) for a in [self.app] + arguments)
        os.write(self.master, ('%s >>%s 2>&1\n' % (line, shlex.quote(self.log_path))).encode())
        self.pid = wait_for('the program started by the shell', self.started)

    def started(self):
        try:
            with open('/proc/%d/task/%d/children' % (self.shell, self.shell)) as f:
                children = [int(pid) for pid in f.read().split()]
        except OSError:
            return None
        for pid in children:
            try:
                if os.readlink('/proc/%d/exe' % pid) == os.path.realpath(self.app):
                    return pid
            except OSError:
                pass
        return None

    def close_terminal(self):
        os.close(self.master)
        self.master = None

    def alive(self):
        if self.status is not None:
            return False
        try:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            # Still the shell's child (or reaped by it: then gone from /proc).
            return os.path.exists('/proc/%d' % self.pid)
        if pid == 0:
            return True
        self.status = os.waitstatus_to_exitcode(status)
        return False

    def wait(self):
        wait_for('the program to end', lambda: not self.alive())
        return self.status

    def close(self):
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
            wait_for('the killed program', lambda: not self.alive())
            self.remove_socket()
        if self.master is not None:
            os.close(self.master)
        os.waitpid(self.shell, 0)
        self.process = None
        Program.close(self)


def expect(condition, message):
    if not condition:
        raise SystemExit(message)


def edit_document(program, document, title):
    """Pastes a copy of the artboard's content; answers the layer names saved before. The window shows the change
    (its title is marked) before the autosave delay has passed."""
    wid = wait_for('the document window', lambda: window_named(program.pid, title))
    before = layers_in(document)
    saved = os.stat(document).st_mtime_ns
    for combo in ('ctrl+a', 'ctrl+c', 'ctrl+v'):
        press(wid, combo)
    wait_for('the edit', lambda: names_of(program.pid).get(wid, '').endswith('*'))
    if os.stat(document).st_mtime_ns != saved:
        # Only a very slow machine gets here (the delay is 5 s): the case then proves less, but nothing is wrong.
        print('note: the autosave ran before the case could act', flush=True)
    return wid, before


def expect_edit_saved(document, before):
    names = layers_in(document)
    expect(len(names) == len(before) + 1 and 'Red 2' in names, 'the edit was not saved: %s' % names)


def quit_with_ctrl_q(program, wid):
    def quit_sent():
        if not program.alive():
            return True
        press(wid, 'ctrl+q')
        try:
            program.process.wait(timeout=5)
            return True
        except subprocess.TimeoutExpired:
            return False
    wait_for('the program to quit', quit_sent)


def new_window(pid, before, name):
    """A window named `name` that was not among `before`."""
    return next((wid for wid, title in names_of(pid).items() if title == name and wid not in before), None)


def case_handover(app, work, document):
    folder = os.path.join(work, 'A Folder.fmd')
    os.makedirs(folder)
    program = Program(app, work, [folder])
    try:
        alert = wait_for('the start-up alert', lambda: new_window(program.pid, set(), 'Fablemark'))
        status = program.launch_again([document])
        expect(status == 0, 'the second launch did not hand its document over (status %d)' % status)
        # The running program opens it once its start-up (the alert) is over.
        press(alert, 'Return')
        wid = wait_for('the handed-over document', lambda: window_named(program.pid, 'Smoke.fmd'))
        expect(alert not in windows_of(program.pid), 'the start-up alert is still there')

        # A file that cannot be opened, handed over: its alert's OK must not take the program down.
        before = set(windows_of(program.pid))
        status = program.launch_again([folder])
        expect(status == 0, 'the third launch ended with status %d' % status)
        alert = wait_for('the alert for the folder', lambda: new_window(program.pid, before, 'Fablemark'))
        press(alert, 'Return')
        wait_for('the alert to close', lambda: not program.alive() or alert not in windows_of(program.pid))
        expect(program.alive(), 'the program ended after OK (status %s)' % program.process.poll())
        quit_with_ctrl_q(program, wid)
        status = program.wait()
        expect(status == 0, 'quit ended with status %d' % status)
    finally:
        program.close()


def expect_saved_at_signals(program, document, before, *signals):
    """Each signal after the gap (seconds) before it: the sender's own pattern, not a wait for the program. The
    program ends with status 0, the edit saved."""
    for gap, number in signals:
        if gap:
            time.sleep(gap)
        program.process.send_signal(number)
    status = program.wait()
    expect(status == 0, 'the signals ended the program with status %d' % status)
    expect_edit_saved(document, before)


def case_signal(app, work, document, *signals):
    program = Program(app, work, [document])
    try:
        _, before = edit_document(program, document, 'Smoke.fmd')
        expect_saved_at_signals(program, document, before, *signals)
    finally:
        program.close()


def case_terminal_closed(app, work, document):
    program = TerminalProgram(app, work, [document])
    try:
        _, before = edit_document(program, document, 'Smoke.fmd')
        program.close_terminal()
        status = program.wait()
        expect_edit_saved(document, before)
        # None: the shell reaped the program before it was handed to this process (the status is then unknown).
        expect(status in (0, None), 'closing the terminal ended the program with status %d' % (status or 0))
    finally:
        program.close()


def case_menu_quit(app, work, document):
    # A sanitizer build checks every allocation itself, and its runtime must be the first library loaded (GCC links
    # libasan; clang links the runtime into the program, which then exports its __asan_ functions).
    sanitized = (b'libasan' in subprocess.run(['ldd', app], capture_output=True).stdout or
                 b'__asan_init' in subprocess.run(['nm', '-D', app], capture_output=True).stdout)
    checking = {'MALLOC_CHECK_': '3', 'LD_PRELOAD': MALLOC_DEBUG} if os.path.exists(MALLOC_DEBUG) and not sanitized else {}
    if checking:
        # The checking allocator locks an arena of its own, which fork does not take: a child forked while another
        # thread allocates stays stuck on that lock before it can exec. Without a session bus libdbus forks to
        # autolaunch one (at the window's first accessible text, seen once in a busy run), so here the program is
        # given a session bus address with nothing behind it, as on a desktop whose bus is gone: no fork.
        checking['DBUS_SESSION_BUS_ADDRESS'] = 'unix:path=' + os.path.join(work, 'no-session-bus')
    program = Program(app, work, [document], checking)
    try:
        wid, before = edit_document(program, document, 'Smoke.fmd')
        x, y, _, _ = geometry(wid)
        shown = set(windows_of(program.pid))
        click(x + 20, y + 10)  # "File", the first menu of the menu bar
        menu = wait_for('the File menu', lambda: next(iter(set(windows_of(program.pid)) - shown), None))
        mx, my, mw, mh = wait_for('the menu\'s frame', lambda: geometry(menu))
        click(mx + mw // 2, my + mh - 12)  # "Quit", its last item
        status = program.wait()
        expect(status == 0, 'File > Quit ended with status %d' % status)
        expect_edit_saved(document, before)
    finally:
        program.close()


def new_windows(pid, before):
    return [wid for wid in windows_of(pid) if wid not in before]


def expect_ended_in_order(program, what):
    try:
        status = program.process.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        raise SystemExit('the program did not end after %s' % what)
    expect(status == 0, '%s ended the program with status %d' % (what, status))


def case_failed_save(app, work, document, read_only=False):
    folder = os.path.join(work, 'Documents')
    os.makedirs(folder)
    inside = os.path.join(folder, 'Smoke.fmd')
    shutil.move(document, inside)
    program = Program(app, work, [inside])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        before = layers_in(inside)
        if read_only:
            # The user makes the file read-only; its folder can still be written.
            os.chmod(inside, 0o444)
        else:
            # The folder goes away (a removed disk, a gone share): every save of the document fails from now on.
            os.rename(folder, folder + ' (gone)')
            inside = os.path.join(folder + ' (gone)', 'Smoke.fmd')
        shown = set(windows_of(program.pid))
        for combo in ('ctrl+a', 'ctrl+c', 'ctrl+v'):
            press(wid, combo)
        wait_for('the alert of the failed autosave', lambda: new_windows(program.pid, shown))
        program.process.send_signal(signal.SIGTERM)
        expect_ended_in_order(program, 'SIGTERM after a failed save')
        kept = glob.glob(os.path.join(program.env['XDG_DATA_HOME'], 'fablemark', 'Autosave', '*.fmd'))
        expect(len(kept) == 1, 'the autosave folder holds %s' % kept)
        expect_edit_saved(kept[0], before)
        expect(layers_in(inside) == before, 'the document itself changed')
        if read_only:
            expect(os.stat(inside).st_mode & 0o7777 == 0o444, 'the read-only file\'s mode changed')
    finally:
        program.close()
    # The next launch reopens the kept copy, its window naming the document and the place it came from.
    again = Program(app, work, [])
    try:
        wait_for('the recovered document', lambda: window_named(again.pid, 'Smoke.fmd (Recovered from %s)' % folder))
        again.process.send_signal(signal.SIGTERM)
        expect_ended_in_order(again, 'SIGTERM with the recovered document open')
    finally:
        again.close()


def case_startup_alert_signal(app, work, document):
    folder = os.path.join(work, 'A Folder.fmd')
    os.makedirs(folder)
    program = Program(app, work, [folder])
    try:
        wait_for('the start-up alert', lambda: new_window(program.pid, set(), 'Fablemark'))
        program.process.send_signal(signal.SIGTERM)
        expect_ended_in_order(program, 'SIGTERM during the start-up alert')
    finally:
        program.close()


def case_display_gone(app, work, document):
    # The program gets an X server of its own, which the case kills as a crashing server would die.
    xvfb, name = start_xvfb(['-screen', '0', '1600x1000x24'])
    outer = os.environ.get('DISPLAY')
    os.environ['DISPLAY'] = name
    program = None
    try:
        program = Program(app, work, [document])
        _, before = edit_document(program, document, 'Smoke.fmd')
        xvfb.kill()
        xvfb.wait()
        try:
            status = program.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise SystemExit('the program did not end when its X server went away')
        expect(status == 1, 'the program ended with status %d when its X server went away' % status)
        expect_edit_saved(document, before)
        socket = program.socket_path()
        expect(not os.path.exists(socket), 'the program left its socket %s behind' % socket)
        expect(not (program.stand_in() and os.path.exists(program.stand_in())),
               'the program left its stand-in folder behind')
    finally:
        if program:
            program.close()
        stop(xvfb)
        if outer is not None:
            os.environ['DISPLAY'] = outer


class TestDisplay:
    """An X display of the test's own at the abstract socket of a display number nobody uses, which answers each
    connection's setup with `reply` (never, when it is None)."""

    def __init__(self, reply):
        self.reply = reply
        self.held = []
        for number in range(5000 + os.getpid() % 2000, 9000):
            if os.path.exists('/tmp/.X11-unix/X%d' % number):
                continue
            listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                listening.bind('\0/tmp/.X11-unix/X%d' % number)
            except OSError:
                listening.close()
                continue
            listening.listen(8)
            self.listening, self.name = listening, ':%d' % number
            break
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                client, _ = self.listening.accept()
            except OSError:
                return
            self.held.append(client)
            if self.reply is not None:
                client.recv(512)  # the client's setup request
                client.sendall(self.reply)

    def close(self):
        self.listening.shutdown(socket.SHUT_RDWR)
        self.listening.close()
        for client in self.held:
            client.close()


def refused(reason):
    """An X server's setup reply refusing the connection for `reason`."""
    words = (len(reason) + 3) // 4
    return struct.pack('<BBHHH', 0, len(reason), 11, 0, words) + reason.encode().ljust(words * 4, b'\0')


def case_display_refused(app, work, document):
    # The program started on displays that take no connection: it names the display and the reason on standard error
    # and ends with status 1, at once, or after waiting 15 s for one that never answers (Qt advised reinstalling the
    # program, or waited without end). A screen the X server does not have (this test's Xvfb has screen 0 alone) is
    # named (the check at start passed it, and Qt's refusal a moment later was told as a refusal to start again after).
    full = TestDisplay(refused('Maximum number of clients reached'))
    silent = TestDisplay(None)
    gone = TestDisplay(None)
    gone.close()
    env = Program.environment(work)
    no_screen = re.sub(r'\.\d+$', '', os.environ['DISPLAY']) + '.7'
    missing_screen = 'the X server there has no screen 7, only screen 0'
    try:
        for display, reason in ((gone.name, 'no X server is running there'),
                                (full.name, 'it refused the connection: Maximum number of clients reached'),
                                (no_screen, missing_screen),
                                (silent.name, 'it did not answer within 15 seconds')):
            started = time.monotonic()
            ended = subprocess.run([app, document], env=dict(env, DISPLAY=display), capture_output=True, text=True,
                                   timeout=DEADLINE)
            line = 'fablemark: could not connect to the X display "%s" (DISPLAY): %s.\n' % (display, reason)
            expect(ended.returncode == 1 and ended.stderr == line,
                   'on %s the program ended with status %d and said %r' % (display, ended.returncode, ended.stderr))
            print('%s: %.1f s' % (reason, time.monotonic() - started))
        # The exported viewer application says the same of its display.
        viewer = os.environ.get('FABLEMARK_VIEWER')
        for display, reason in ((gone.name, 'no X server is running there'),
                                (full.name, 'it refused the connection: Maximum number of clients reached'),
                                (no_screen, missing_screen)):
            if not viewer:
                break
            ended = subprocess.run([viewer, document], env=dict(env, DISPLAY=display), capture_output=True,
                                   text=True, timeout=DEADLINE)
            line = 'fablemark-viewer: could not connect to the X display "%s" (DISPLAY): %s.\n' % (display, reason)
            expect(ended.returncode == 1 and ended.stderr == line,
                   'on %s the viewer ended with status %d and said %r' % (display, ended.returncode, ended.stderr))
        # DISPLAY set but empty (as a desktop launch may leave it), no other variable naming a display: each program
        # says it has none, as where none is set, and Qt never starts (the viewer printed Qt's lines and a refusal).
        unnamed = dict(env, DISPLAY='')
        for variable in ('QT_QPA_PLATFORM', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE'):
            unnamed.pop(variable, None)
        for program, name, first_line in ((app, 'fablemark', 'fablemark: no display to open windows on ('),
                                          (viewer, 'fablemark-viewer', 'fablemark-viewer needs a graphical display (')):
            if not program:
                continue
            ended = subprocess.run([program, document], env=unnamed, capture_output=True, text=True,
                                   timeout=DEADLINE)
            expect(ended.returncode == 1 and ended.stderr.startswith(first_line) and 'qt.qpa' not in ended.stderr,
                   'with DISPLAY empty %s ended with status %d and said %r' % (program, ended.returncode, ended.stderr))
            # WAYLAND_DISPLAY naming a display that is not there: Qt falls back to X all the same, and is refused.
            ended = subprocess.run([program, document], env=dict(unnamed, WAYLAND_DISPLAY='nowhere'),
                                   capture_output=True, text=True, timeout=DEADLINE)
            line = '%s: could not connect to the X display "" (DISPLAY): no display is named (DISPLAY is empty).\n' % name
            expect(ended.returncode == 1 and ended.stderr.endswith(line),
                   'with DISPLAY empty beside WAYLAND_DISPLAY %s ended with status %d and said %r' % (
                       program, ended.returncode, ended.stderr))
    finally:
        full.close()
        silent.close()


def open_export_menu(pid, wid):
    """Opens the menu bar's Export menu with Alt+X (its first item, "Share Version to Web", highlighted), again if
    it has not shown within a few seconds (a key typed before the window takes input is lost); answers the menu
    and the windows shown before it."""
    shown = set(windows_of(pid))

    def opened():
        run('xdotool', 'windowfocus', '--sync', str(wid), check=False)
        run('xdotool', 'key', 'alt+x')
        end = time.monotonic() + 5
        while time.monotonic() < end:
            menu = next(iter(new_windows(pid, shown)), None)
            if menu:
                return menu
            time.sleep(0.2)
        return None
    return wait_for('the Export menu', opened), shown


def case_export_error_signal(app, work, document):
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        run('xdotool', 'windowfocus', '--sync', str(wid), check=False)
        menu, shown = open_export_menu(program.pid, wid)
        run('xdotool', 'key', 'Return')  # "Share Version to Web", its first item
        sheet = wait_for('the Shared Versions sheet',
                         lambda: next(iter(set(new_windows(program.pid, shown)) - {menu}), None))
        run('xdotool', 'windowfocus', '--sync', str(sheet), check=False)
        run('xdotool', 'key', 'Return')  # "Create New Version", its default button
        wait_for('the share\'s error panel',
                 lambda: next(iter(set(new_windows(program.pid, shown)) - {menu, sheet}), None))
        program.process.send_signal(signal.SIGTERM)
        expect_ended_in_order(program, 'SIGTERM with the export\'s error panel open')
    finally:
        program.close()


FAULT_SIGNALS = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP)


def gl_workers(pid):
    """The GL driver's worker threads of the process: {thread id: the signals it blocks}."""
    workers = {}
    for task in glob.glob('/proc/%d/task/*' % pid):
        try:
            with open(os.path.join(task, 'comm')) as comm:
                if not comm.read().startswith('llvmpipe-'):
                    continue
            with open(os.path.join(task, 'status')) as status:
                bits = int(next(line for line in status if line.startswith('SigBlk:')).split(':')[1], 16)
        except (OSError, StopIteration):
            continue  # the thread ended meanwhile
        workers[int(os.path.basename(task))] = {n for n in range(1, 65) if bits & (1 << (n - 1))}
    return workers


def case_gl_thread_fault(app, work, document):
    program = Program(app, work, [document])
    try:
        # Crash capture is on before a document window is made (the delegate's launch comes first).
        wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        workers = wait_for('the GL driver\'s worker threads', lambda: gl_workers(program.pid))
        for tid, blocked in workers.items():
            held = sorted(signal.Signals(n).name for n in blocked if n in FAULT_SIGNALS)
            expect(not held, 'GL worker %d blocks %s' % (tid, ', '.join(held)))
        tid = min(workers)
        libc = ctypes.CDLL(None, use_errno=True)
        SYS_tgkill = 234  # x86-64
        expect(libc.syscall(SYS_tgkill, program.pid, tid, signal.SIGBUS) == 0, 'tgkill failed')
        try:
            status = program.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise SystemExit('a SIGBUS on GL worker %d did not end the program' % tid)
        expect(status == -signal.SIGBUS, 'the program ended with status %d, not by SIGBUS' % status)
        report = os.path.join(program.env['XDG_CACHE_HOME'], 'com.tarnwick.crashcapture.data', 'com.tarnwick.fablemark',
                              'live_report.fmcrash')
        expect(os.path.exists(report), 'no crash report')
        with open(report, 'rb') as f:
            data = f.read()
        expect(data.startswith(b'fmcrash\x01') and b'SIGBUS' in data, 'the report does not name SIGBUS')
    finally:
        program.close()


def case_nohup(app, work, document):
    program = NohupProgram(app, work, [document])
    try:
        wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        ignored, caught = signal_masks(program.pid)
        expect(signal.SIGHUP in ignored and signal.SIGHUP not in caught, 'SIGHUP is not left ignored')
        expect(signal.SIGTERM in caught, 'SIGTERM is not handled')
        program.process.send_signal(signal.SIGHUP)
        # Still there, and answering: an edit made after the hang-up shows and is saved at the end.
        _, before = edit_document(program, document, 'Smoke.fmd')
        expect_saved_at_signals(program, document, before, (0, signal.SIGTERM))
    finally:
        program.close()


def clipboard_holds(kind):
    return kind in run('xclip', '-o', '-selection', 'clipboard', '-t', 'TARGETS', check=False).stdout


@contextlib.contextmanager
def picture_on_clipboard(path):
    """xclip owns the clipboard with the PNG at `path` until the block ends; yields the owner's process."""
    owner = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for('the clipboard', lambda: clipboard_holds('image/png'))
        yield owner
    finally:
        owner.terminate()
        owner.wait()


def main_thread_cpu(pid):
    """CPU seconds (user and system) the program's main thread has used so far."""
    with open('/proc/%d/task/%d/stat' % (pid, pid)) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def case_paste_slow_clipboard(app, work, document):
    picture = write_file(os.path.join(work, 'noisy.png'), noisy_png(1000, 1000))
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        before = picture_sizes_in(document)
        with picture_on_clipboard(picture) as owner:
            owner.send_signal(signal.SIGSTOP)
            try:
                press(wid, 'ctrl+v')
                time.sleep(8)
                expect(program.launch_again([document]) == 0, 'the window did not answer while the clipboard was read')
            finally:
                owner.send_signal(signal.SIGCONT)
            wait_for('the paste', lambda: marked(program.pid, wid), deadline=120)
        press(wid, 'ctrl+s')
        wait_for('the paste saved', lambda: len(picture_sizes_in(document)) == len(before) + 1, deadline=120)
        expect(sorted(picture_sizes_in(document)) == sorted(before + [(1000, 1000)]),
               'the pictures are %s' % picture_sizes_in(document))
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def picture_xs(path):
    """The saved horizontal position of each picture layer ("Picture n"), in name order."""
    with open(path, 'rb') as f:
        objects = plistlib.load(f)['$objects']
    def value(v):
        return objects[v.data] if isinstance(v, plistlib.UID) else v
    return [x for _, x in sorted((value(o.get('name')), o.get('position.x')) for o in objects
                                 if isinstance(o, dict) and str(value(o.get('name'))).startswith('Picture '))]


def output_of(program):
    """What the program wrote on standard output and error."""
    with open(program.log_path, errors='replace') as f:
        return f.read()


def expect_nothing_lost_silently(program, status, document, original, name):
    """The edit reached the file, or a copy aside (which the next launch reopens), or standard error names the
    document as lost and the status is not 0."""
    kept = glob.glob(os.path.join(program.env['XDG_DATA_HOME'], 'fablemark', 'Autosave', '*.fmd'))
    if open(document, 'rb').read() != original or kept:
        return
    told = 'the latest changes of “%s”' % name in output_of(program)
    expect(told and status != 0, 'the edit was lost silently (status %d, standard error: %r)' %
           (status, output_of(program)[-400:]))


class LimitedProgram(Program):
    """The program started under a file-size limit of `limit` bytes, with SIGXFSZ's default action."""

    limit = 0

    def start(self, arguments, env):
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, self.limit))
        self.process = subprocess.Popen([self.app] + arguments, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=limited)
        self.pid = self.process.pid


def temporaries_under(folder):
    """The temporaries of atomic writes (".<name>.fablemark-XXXXXX") anywhere under the folder."""
    return [os.path.join(at, name) for at, _, names in os.walk(folder) for name in names if '.fablemark-' in name]


def case_file_size_limit(app, work, _):
    # A document of a noisy picture (its PNG as large as its pixels: 9.7 MB) under a limit of 8 MiB, which what the
    # program writes as it starts (its settings, log, font cache) stays below.
    document = write_file(os.path.join(work, 'Large.fmd'), fmd_fixtures.document([noisy_png(1800, 1800)]))
    original = open(document, 'rb').read()
    LimitedProgram.limit = 8 << 20
    program = LimitedProgram(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Large.fmd'))
        shown = set(windows_of(program.pid))
        for combo in ('ctrl+a', 'ctrl+c', 'ctrl+v'):
            press(wid, combo)
        wait_for('the alert of the failed autosave',
                 lambda: new_windows(program.pid, shown) or not program.alive(), deadline=120)
        expect(program.alive(), 'the program died at the save (status %s)' % program.process.poll())
        expect(marked(program.pid, wid), 'the window lost its edit')
        expect(open(document, 'rb').read() == original, 'the document changed')
        expect(not temporaries_under(work), 'partial temporaries were left: %s' % temporaries_under(work))
        # The end cannot keep the edit anywhere either (every copy aside is as large): it ends telling so.
        program.process.send_signal(signal.SIGTERM)
        status = program.wait()
        expect_nothing_lost_silently(program, status, document, original, 'Large')
        expect(status == 1 and 'File too large' in output_of(program),
               'SIGTERM ended the program with status %d, telling %r' % (status, output_of(program)[-400:]))
        expect(open(document, 'rb').read() == original, 'the document changed at the end')
        expect(not temporaries_under(work), 'partial temporaries were left: %s' % temporaries_under(work))
    finally:
        program.close()


def processor_seconds(pid):
    """The processor time the process has taken so far (user and system), in seconds."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def settled(pid):
    """Whether the process took (next to) no processor time over the last half second: its window is drawn, its
    pictures decoded."""
    before = processor_seconds(pid)
    time.sleep(0.5)
    return processor_seconds(pid) - before < 0.05


def vm_size(pid):
    with open('/proc/%d/status' % pid) as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith('VmSize:'))


def logged(program, text):
    log = program.log_file()
    return os.path.exists(log) and text in open(log, errors='replace').read()


# What a save short of memory says: memory for the file's bytes refused, or, where the limit leaves no room for its
# thread's stack, the thread that would write it.
SAVE_SHORT_OF_MEMORY = ('There was not enough memory to write it.',
                        'Fablemark could not start a thread to write it: the system is short of memory or of threads.')


def logged_line(program, text):
    """What follows `text` on the last line of the program's log that holds it ('' where none does)."""
    log = program.log_file()
    lines = open(log, errors='replace').read().splitlines() if os.path.exists(log) else []
    return next((line.split(text, 1)[1].strip() for line in reversed(lines) if text in line), '')


def case_memory_limit(app, work, _, quit_at_once=False):
    # A 48 MB document (three noisy 2300 x 2300 pictures) opened and drawn; then the program's address space limited
    # to 24 MB more than it holds (`prlimit --pid`, as a service's LimitAS= or `ulimit -v` leave a program), too
    # little for the file's bytes of a save. The edit's automatic save (or, with `quit_at_once`, the save of the
    # Ctrl+Q pressed right after the edit) fails and says so; the program lives on with the edit, the file stays as
    # it was and no partial temporary is left; a quit asks whether to quit anyway. With the limit lifted, Ctrl+Q
    # saves the edit and ends the program (status 0).
    pictures = [noisy_png(2300, 2300) for _ in range(3)]
    document = write_file(os.path.join(work, 'Large.fmd'), fmd_fixtures.document(pictures))
    original = open(document, 'rb').read()
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Large.fmd'))
        wait_for('the program to settle', lambda: settled(program.pid), deadline=240)
        limit = vm_size(program.pid) + (24 << 20)
        resource.prlimit(program.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        shown = set(windows_of(program.pid))
        for combo in ('ctrl+a', 'Right'):
            press(wid, combo)
        wait_for('the edit', lambda: marked(program.pid, wid) or not program.alive())
        if quit_at_once:
            press(wid, 'ctrl+q')
        # The failed save's alert (a sheet), and with Ctrl+Q the question whether to quit anyway above it.
        wait_for('the alert of the failed save', lambda: not program.alive() or (
            len(new_windows(program.pid, shown)) >= (2 if quit_at_once else 1) and
            any(logged(program, reason) for reason in SAVE_SHORT_OF_MEMORY)), deadline=120)
        expect(program.alive(), 'the program died at the save (status %s)' % program.process.poll())
        expect(marked(program.pid, wid), 'the window lost its edit')
        expect(open(document, 'rb').read() == original, 'the document changed')
        expect(not temporaries_under(work), 'partial temporaries were left: %s' % temporaries_under(work))
        if not quit_at_once:
            # The alert answered; Ctrl+Q saves again, which fails again (told once already), and asks.
            for alert in new_windows(program.pid, shown):
                press(alert, 'Return')
            wait_for('the alert to close', lambda: not new_windows(program.pid, shown))
            press(wid, 'ctrl+q')
            wait_for('the question whether to quit anyway',
                     lambda: not program.alive() or new_windows(program.pid, shown), deadline=120)
            expect(program.alive(), 'the quit went on (status %s)' % program.process.poll())
        # Cancel (the question's default button), and the alert below it (which takes no keys while the question is
        # up).
        def answered():
            if not program.alive():
                return True
            for dialog in new_windows(program.pid, shown):
                press(dialog, 'Return')
            return not new_windows(program.pid, shown)
        wait_for('the questions answered', answered)
        expect(program.alive() and marked(program.pid, wid), 'Cancel did not keep the program and its edit')
        resource.prlimit(program.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        quit_with_ctrl_q(program, wid)
        expect(program.process.returncode == 0, 'Ctrl+Q ended the program with status %s' % program.process.returncode)
        expect(open(document, 'rb').read() != original, 'the edit was not saved')
        expect(pictures_in(document) == pictures, 'the pictures were not kept whole')
        expect(not temporaries_under(work), 'partial temporaries were left: %s' % temporaries_under(work))
    finally:
        program.close()


def case_memory_limit_signal(app, work, _):
    pictures = [noisy_png(4000, 4000) for _ in range(3)]
    document = write_file(os.path.join(work, 'Big.fmd'), fmd_fixtures.document(pictures))
    original = open(document, 'rb').read()
    before = picture_xs(document)
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Big.fmd'))
        wait_for('the program to settle', lambda: settled(program.pid), deadline=240)
        limit = vm_size(program.pid) + (24 << 20)
        resource.prlimit(program.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        for combo in ('ctrl+a', 'Right'):
            press(wid, combo)
        wait_for('the edit', lambda: marked(program.pid, wid) or not program.alive())
        program.process.send_signal(signal.SIGTERM)
        status = program.wait()
        expect_nothing_lost_silently(program, status, document, original, 'Big')
        # Here the end writes the edit where it belongs once it no longer needs the file's bytes whole.
        expect(status == 0, 'SIGTERM ended the program with status %d' % status)
        expect(picture_xs(document) == [x + 1 for x in before], 'the edit was not saved: %s' % picture_xs(document))
        expect(pictures_in(document) == pictures, 'the pictures were not kept whole')
        expect(logged(program, 'writes again, piece by piece'), 'the file\'s bytes could be had whole after all')
        expect(not temporaries_under(work), 'partial temporaries were left: %s' % temporaries_under(work))
    finally:
        program.close()


def case_nowhere_signal(app, work, document):
    program = Program(app, work, [document])
    try:
        wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        original = open(document, 'rb').read()
        os.chmod(document, 0o444)
        # Every folder a copy aside could go to is a file (as root too, nothing can be made inside it).
        for folder in (os.path.join(program.env['XDG_DATA_HOME'], 'fablemark', 'Autosave'),
                       os.path.join(program.env['TMPDIR'], 'fablemark-%d' % os.geteuid()),
                       os.path.join(program.env['XDG_RUNTIME_DIR'], 'fablemark', 'Autosave')):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            write_file(folder, b'')
        _, before = edit_document(program, document, 'Smoke.fmd')
        program.process.send_signal(signal.SIGTERM)
        status = program.wait()
        expect_nothing_lost_silently(program, status, document, original, 'Smoke')
        expect(status == 1, 'SIGTERM ended the program with status %d' % status)
        said = output_of(program)
        expect('The file is read-only.' in said and '%s holds it as it was last saved' % document in said,
               'standard error does not say why, or where the document is: %r' % said[-400:])
        expect(layers_in(document) == before, 'the document itself changed')
    finally:
        program.close()


def pixels_of_colour(wid, rgb):
    """How many pixels of the window show exactly the colour `rgb` (a screenshot of the screen)."""
    x0, y0, w, h = geometry(wid)
    width, height, pixels = screenshot()
    colour = bytes(rgb)
    count = 0
    for y in range(max(0, y0), min(height, y0 + h)):
        row = pixels[(y * width + max(0, x0)) * 3:(y * width + min(width, x0 + w)) * 3]
        at = row.find(colour)
        while at >= 0:
            if at % 3 == 0:
                count += 1
            at = row.find(colour, at + 1)
    return count


def exported_picture(page):
    """The width, height and byte length of the first picture (PNG) of the viewer document a web page embeds."""
    with open(page, 'rb') as f:
        text = f.read()
    start = text.index(b"WA.embeded_document='") + len(b"WA.embeded_document='")
    binary = base64.b64decode(text[start:text.index(b"'", start)])
    at = binary.index(b'\x89PNG\r\n\x1a\n')
    length = struct.unpack('<I', binary[at - 4:at])[0]
    return struct.unpack('>II', binary[at + 16:at + 24]) + (length,)


def export_web_page(program, wid):
    menu, _ = open_export_menu(program.pid, wid)
    run('xdotool', 'key', 'Down', 'Return')  # "Export Local HTML file", its second item
    wait_for('the Export menu to close', lambda: menu not in windows_of(program.pid))


def case_export_memory_limit(app, work, _):
    # The picture's PNG is as large as its pixels (48 MB); decoded whole (64 MB) it is scaled to 600 x 600, three
    # times the size it is shown at, for the page. Drawn on the canvas it is a level of 250 x 250 pixels.
    document = write_file(os.path.join(work, 'Big.fmd'), fmd_fixtures.document([noisy_png(4000, 4000)]))
    page = os.path.join(work, 'Big.html')
    grey = (127, 127, 127)  # a picture that does not decode
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Big.fmd'))
        # The picture drawn (its layer's magenta fill no longer shows), before the limit: Qt draws it with threads of
        # its own that it cannot start under the limit.
        wait_for('the picture drawn', lambda: settled(program.pid) and not pixels_of_colour(wid, (255, 0, 255)),
                 deadline=240)
        grey_before = pixels_of_colour(wid, grey)
        limit = vm_size(program.pid) + (16 << 20)
        resource.prlimit(program.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        shown = set(windows_of(program.pid))
        export_web_page(program, wid)
        wait_for('the export to end', lambda: not program.alive() or os.path.exists(page) or
                 logged(program, 'There was not enough memory to export it.'), deadline=120)
        expect(program.alive(), 'the program died at the export (status %s)' % program.process.poll())
        expect(not os.path.exists(page), 'a page was written without the memory for its picture')
        # The export's panel says why; closed, the window is free again.
        panel = wait_for('the export\'s panel', lambda: next(iter(new_windows(program.pid, shown)), None))
        press(panel, 'Escape')
        wait_for('the panel to close', lambda: not new_windows(program.pid, shown))
        resource.prlimit(program.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        export_web_page(program, wid)
        wait_for('the page', lambda: os.path.exists(page), deadline=120)
        width, height, length = exported_picture(page)
        # A grey picture scaled up would take a few kilobytes.
        expect((width, height) == (600, 600) and length > 200000,
               'the page holds a picture of %d x %d pixels in %d bytes' % (width, height, length))
        # Zoomed in, the canvas asks for a larger level of the picture.
        press(wid, 'ctrl+equal')
        wait_for('the program to settle', lambda: settled(program.pid), deadline=240)
        grey_after = pixels_of_colour(wid, grey)
        expect(grey_after <= grey_before + 100,
               'the canvas draws the picture grey (%d grey pixels, %d before)' % (grey_after, grey_before))
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def noisy_jpeg(width, height):
    """A JPEG of random pixels, as a photograph comes (ffmpeg)."""
    return subprocess.run(['ffmpeg', '-v', 'error', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', '%dx%d' % (width, height),
                           '-i', '-', '-frames:v', '1', '-q:v', '5', '-f', 'mjpeg', '-'],
                          input=os.urandom(width * height * 3), stdout=subprocess.PIPE, check=True).stdout


def case_copy_memory_limit(app, work, _):
    # The copy archives the picture as PNG, made from its 64 MB of pixels: under the limit it cannot be.
    document = write_file(os.path.join(work, 'Photo.fmd'), fmd_fixtures.document([noisy_jpeg(4000, 4000)]))
    program = Program(app, work, [document])
    owner = None
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Photo.fmd'))
        wait_for('the picture drawn', lambda: settled(program.pid) and not pixels_of_colour(wid, (255, 0, 255)),
                 deadline=240)
        owner = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-i'], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(b'kept')
        owner.stdin.close()
        wait_for('the text on the clipboard', lambda: clipboard_holds('UTF8_STRING') or clipboard_holds('STRING'))
        limit = vm_size(program.pid) + (16 << 20)
        resource.prlimit(program.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        press(wid, 'ctrl+a')
        for combo, told in (('ctrl+c', 1), ('ctrl+x', 2)):
            shown = set(windows_of(program.pid))
            press(wid, combo)
            alert = wait_for('the alert of %s' % combo, lambda: not program.alive() or
                             next(iter(new_windows(program.pid, shown)), None))
            expect(program.alive(), 'the program died at %s (status %s)' % (combo, program.process.poll()))
            log = open(program.log_file(), errors='replace').read() if os.path.exists(program.log_file()) else ''
            expect(log.count('There was not enough memory to copy them.') == told,
                   'the alert of %s did not say that memory was short' % combo)
            press(alert, 'Return')
            wait_for('the alert to close', lambda: not new_windows(program.pid, shown))
            clipboard = run('xclip', '-o', '-selection', 'clipboard', check=False).stdout
            expect(clipboard == 'kept', 'the clipboard holds %r after %s' % (clipboard[:40], combo))
        expect(not marked(program.pid, wid), 'the cut that failed changed the document')
        resource.prlimit(program.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        press(wid, 'ctrl+c')
        wait_for('the layer on the clipboard', lambda: clipboard_holds('application/x-fablemark-layer'))
        quit_with_ctrl_q(program, wid)
        expect(sorted(layers_in(document)) == ['Picture 1', 'Screen'], 'the document holds %s' % layers_in(document))
    finally:
        if owner:
            owner.kill()
            owner.wait()
        program.close()


def quiet_opener(work):
    """A folder holding an xdg-open that only notes what it was asked to open (the export shows its page with it),
    to put first on the program's PATH."""
    tools = os.path.join(work, 'tools')
    os.makedirs(tools, exist_ok=True)
    opener = os.path.join(tools, 'xdg-open')
    with open(opener, 'w') as f:
        f.write('#!/bin/sh\nprintf \'%%s\\n\' "$*" >> %s\n' % shlex.quote(os.path.join(work, 'opened.txt')))
    os.chmod(opener, 0o755)
    return tools + os.pathsep + os.environ.get('PATH', '')


def media_whole(path):
    """ffprobe's view of a finished movie: (format, codec, frames), or None while it is not a whole one."""
    if not os.path.exists(path):
        return None
    probe = run('ffprobe', '-v', 'error', '-select_streams', 'v:0', '-count_packets', '-show_entries',
                'format=format_name:stream=codec_name,nb_read_packets', '-of', 'default=noprint_wrappers=1', path,
                check=False)
    values = dict(line.split('=', 1) for line in probe.stdout.splitlines() if '=' in line)
    try:
        return values['format_name'], values['codec_name'], int(values['nb_read_packets'])
    except (KeyError, ValueError):
        return None


def export_recording(program, sheet, shown, path, named=lambda: None):
    """Export in the open export sheet (its default button), the movie's file named in the save panel; `named` runs
    once the name is typed, before Return confirms it."""
    press(sheet, 'Return')
    panel = wait_for('the save panel', lambda: next(iter(set(new_windows(program.pid, shown)) - {sheet}), None))
    press(panel, 'ctrl+a')
    run('xdotool', 'type', '--delay', '20', path)
    # The typed name taken in before `named` runs: on a busy machine the keys may wait in the program's queue, and the
    # threads the panel starts as it completes them would then start after (under a limit `named` sets, never).
    wait_for('the typed name taken in', lambda: settled(program.pid))
    named()
    run('xdotool', 'key', 'Return')
    wait_for('the save panel to close', lambda: panel not in windows_of(program.pid))


def case_recording_memory_limit(app, work, document):
    # The program's address space limited to 16 MB more than it holds, as for the saves above: the export sheet's
    # Export of a recording, to an MP4 (H.264) and to a MOV (ProRes, its format's segment clicked), ends in the
    # failure alert with its reason (whichever of the render's threads could not be had first: its own, its encoder's,
    # its report queue's), not in an endless wait; with the limit lifted, the same export writes a whole movie, and
    # SIGTERM ends the program in order, without its watchdog. The limit comes as the movie's name is confirmed: Qt's
    # save panel starts threads of its own as it lists folders and completes the typed name, and where one cannot start
    # it may never close (a limit of Qt's, README).
    program = Program(app, work, [document], {'PATH': quiet_opener(work)})
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        wait_for('the program to settle', lambda: settled(program.pid), deadline=240)
        shown = set(windows_of(program.pid))
        press(wid, 'ctrl+shift+e')  # Prototype > Record, and again to stop: the export sheet opens
        press(wid, 'ctrl+shift+e')
        sheet = wait_for('the export sheet', lambda: next(iter(new_windows(program.pid, shown)), None))
        for segment, extension, codec_name in ((None, 'mp4', 'h264'), (2, 'mov', 'prores')):
            if segment is not None:
                # The format's segments share x 101 to 316 of the sheet, 15 to 37 down: "Video", "Gif", "ProRes".
                sx, sy, _, _ = geometry(sheet)
                click(sx + 101 + 215 * (2 * segment + 1) // 6, sy + 26)
            movie = os.path.join(work, 'Run.' + extension)
            export_recording(program, sheet, shown, movie, named=lambda: resource.prlimit(
                program.pid, resource.RLIMIT_AS, (vm_size(program.pid) + (16 << 20), resource.RLIM_INFINITY)))
            alert = wait_for('the alert of the failed export', lambda: not program.alive() or next(
                iter(set(new_windows(program.pid, shown)) - {sheet}), None), deadline=120)
            expect(program.alive(), 'the program died at the export (status %s)' % program.process.poll())
            reason = logged_line(program, 'Recording export failed: ')
            # Memory, or a thread it could not start, in the program's words: never only x264's "Generic error in an
            # external library." or ProRes's "Resource temporarily unavailable.".
            expect(('short of memory' in reason or 'not enough memory' in reason) and 'Generic error' not in reason
                   and 'temporarily unavailable' not in reason,
                   'the %s export\'s failure was not told with its reason: %r' % (codec_name, reason))
            print('the %s export failed: %s' % (codec_name, reason), flush=True)
            expect(not os.path.exists(movie), 'the failed export left a file')
            resource.prlimit(program.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            press(alert, 'Return')
            wait_for('the alert to close', lambda: alert not in windows_of(program.pid))
            export_recording(program, sheet, shown, movie)
            format_name, codec, frames = wait_for('the exported movie', lambda: media_whole(movie), deadline=300)
            expect(extension in format_name and codec == codec_name and frames > 0,
                   'the movie is %s/%s with %d frames' % (format_name, codec, frames))
        program.process.send_signal(signal.SIGTERM)
        expect_ended_in_order(program, 'SIGTERM after the exports')
        expect(not logged(program, 'did not end within'), 'the end waited for its watchdog')
    finally:
        program.close()


def end_by_sigterm(program, deadline=DEADLINE):
    """SIGTERM now: the program ends in order (status 0) or, when a command still runs after the signal waited for
    it, by the signal once it has written what the documents' finished commands left."""
    program.process.send_signal(signal.SIGTERM)
    try:
        status = program.process.wait(timeout=deadline)
    except subprocess.TimeoutExpired:
        raise SystemExit('the program did not end after SIGTERM')
    expect(status in (0, -signal.SIGTERM), 'SIGTERM ended the program with status %d' % status)


def case_paste_pictures_signal(app, work, _):
    document = os.path.join(work, 'Pictures.fmd')
    with open(document, 'wb') as f:
        # 4500 x 4500 pixels claim 81 MB (4 bytes a pixel): work enough to count as a long command.
        f.write(fmd_fixtures.document([fmd_fixtures.one_colour_png(4500, 4500)]))
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Pictures.fmd'))
        expect(sorted(layers_in(document)) == ['Picture 1', 'Screen'], 'the fixture holds %s' % layers_in(document))
        for combo in ('ctrl+a', 'ctrl+c', 'Delete'):
            press(wid, combo)
        wait_for('the deletion', lambda: names_of(program.pid).get(wid, '').endswith('*'))
        press(wid, 'ctrl+v')
        # Before the paste runs, the deletion is saved; the autosave would write the file only 5 s after the paste,
        # with the picture back in it.
        wait_for('the deletion saved before the paste', lambda: layers_in(document) == ['Screen'])
        end_by_sigterm(program)
        names = sorted(layers_in(document))
        expect(names in (['Screen'], ['Picture 1', 'Screen']), 'the document holds %s' % names)
    finally:
        program.close()


_twelve = []


def twelve_pictures():
    """12 different flat 10000 x 10000 pictures (a few kilobytes each, 4.8 GB of pixels in all)."""
    if not _twelve:
        _twelve.extend(fmd_fixtures.striped_png(10000, 10000, n) for n in range(12))
    return _twelve


PICTURE_NAMES = ['Picture %d' % (n + 1) for n in range(12)]


def write_file(path, data):
    with open(path, 'wb') as f:
        f.write(data)
    return path


def marked(pid, wid):
    return names_of(pid).get(wid, '').endswith('*')


def signal_while_busy(program):
    """SIGTERM a second after the last key: the sender's pattern, not a wait for the program."""
    time.sleep(1)
    end_by_sigterm(program)


def case_busy_command_signal(app, work, document, keys):
    pictures = write_file(os.path.join(work, 'Pictures.fmd'), fmd_fixtures.document(twelve_pictures()))
    program = Program(app, work, [document, pictures])
    try:
        _, before = edit_document(program, document, 'Smoke.fmd')  # the clipboard holds A's layer
        b = wait_for('the pictures\' window', lambda: window_named(program.pid, 'Pictures.fmd'))
        press(b, 'ctrl+v')
        wait_for('the paste in B', lambda: marked(program.pid, b), deadline=600)
        for combo in keys:
            press(b, combo)
        signal_while_busy(program)
        expect_edit_saved(document, before)
        names = sorted(layers_in(pictures))
        expect(names == sorted(['Screen', 'Red'] + PICTURE_NAMES), 'B holds %s' % names)
    finally:
        program.close()


def case_delete_paste_signal(app, work, _):
    source = write_file(os.path.join(work, 'Source.fmd'), fmd_fixtures.document(twelve_pictures()))
    target = write_file(os.path.join(work, 'Pictures.fmd'), fmd_fixtures.document(twelve_pictures(), depth=1))
    program = Program(app, work, [source, target])
    try:
        expect(sorted(layers_in(target)) == sorted(['Screen', 'Level 0'] + PICTURE_NAMES),
               'the fixture holds %s' % layers_in(target))
        c = wait_for('the source\'s window', lambda: window_named(program.pid, 'Source.fmd'))
        b = wait_for('the target\'s window', lambda: window_named(program.pid, 'Pictures.fmd'))
        for combo in ('ctrl+a', 'ctrl+c'):
            press(c, combo)
        for combo in ('ctrl+a', 'Delete'):
            press(b, combo)
        wait_for('the deletion', lambda: marked(program.pid, b), deadline=600)
        press(b, 'ctrl+v')
        signal_while_busy(program)
        names = sorted(layers_in(target))
        expect(names in (['Screen'], sorted(['Screen'] + PICTURE_NAMES)), 'the deletion was lost: B holds %s' % names)
        expect(sorted(layers_in(source)) == sorted(['Screen'] + PICTURE_NAMES), 'C changed')
    finally:
        program.close()


def noisy_png(width, height):
    """An RGB PNG of random pixels (deflated fast: it is as large as its pixels), slow to encode again."""
    packer = zlib.compressobj(1)
    idat = b''.join(packer.compress(b'\0' + os.urandom(width * 3)) for _ in range(height)) + packer.flush()
    return fmd_fixtures.png(width, height, idat)


def pictures_in(path):
    """The bytes every picture of a saved document stores ("jpegData"), in archive order."""
    with open(path, 'rb') as f:
        objects = plistlib.load(f)['$objects']
    stored = []
    for o in objects:
        if isinstance(o, dict) and '$class' in o and objects[o['$class'].data].get('$classname') == 'FMImage':
            data = o.get('jpegData')
            stored.append(objects[data.data] if isinstance(data, plistlib.UID) else data)
    return stored


def picture_sizes_in(path):
    """The width and height of every PNG picture a saved document holds (plistlib reads it)."""
    sizes = []
    for data in pictures_in(path):
        if isinstance(data, dict):
            data = data.get('NS.data')
        if isinstance(data, bytes) and data.startswith(b'\x89PNG'):
            sizes.append(struct.unpack('>II', data[16:24]))
    return sizes


def case_redo_save_signal(app, work, document):
    picture = write_file(os.path.join(work, 'noisy.png'), noisy_png(4000, 4000))
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        before = picture_sizes_in(document)
        with picture_on_clipboard(picture):
            press(wid, 'ctrl+v')
            wait_for('the paste', lambda: marked(program.pid, wid), deadline=300)
            press(wid, 'ctrl+z')
            press(wid, 'ctrl+s')
            wait_for('the undo saved', lambda: not marked(program.pid, wid), deadline=300)
            press(wid, 'ctrl+shift+z')
            wait_for('the redo', lambda: marked(program.pid, wid), deadline=300)
            press(wid, 'ctrl+s')
            end_by_sigterm(program, 300)
        after = picture_sizes_in(document)
        expect(sorted(after) == sorted(before + [(4000, 4000)]), 'the redo was lost: the pictures are %s' % after)
    finally:
        program.close()


def main():
    app, fixture, case = sys.argv[1], sys.argv[2], sys.argv[3]
    repeat = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    cases = {
        'handover': case_handover,
        'sigterm': lambda a, w, d: case_signal(a, w, d, (0, signal.SIGTERM)),
        'sighup': lambda a, w, d: case_signal(a, w, d, (0, signal.SIGHUP)),
        'menu-quit': case_menu_quit,
        'sigint': lambda a, w, d: case_signal(a, w, d, (0, signal.SIGINT)),
        'sighup-twice': lambda a, w, d: case_signal(a, w, d, (0, signal.SIGHUP), (0.005, signal.SIGHUP)),
        'sigterm-then-sighup': lambda a, w, d: case_signal(a, w, d, (0, signal.SIGTERM), (0.05, signal.SIGHUP)),
        'terminal-closed': case_terminal_closed,
        'failed-save-sigterm': case_failed_save,
        'read-only-sigterm': lambda a, w, d: case_failed_save(a, w, d, read_only=True),
        'startup-alert-sigterm': case_startup_alert_signal,
        'display-gone': case_display_gone,
        'display-refused': case_display_refused,
        'export-error-sigterm': case_export_error_signal,
        'nohup': case_nohup,
        'paste-pictures-sigterm': case_paste_pictures_signal,
        'busy-select-sigterm': lambda a, w, d: case_busy_command_signal(a, w, d, ['ctrl+a']),
        'busy-copy-sigterm': lambda a, w, d: case_busy_command_signal(a, w, d, ['ctrl+a', 'ctrl+c']),
        'delete-paste-sigterm': case_delete_paste_signal,
        'redo-save-sigterm': case_redo_save_signal,
        'file-size-limit': case_file_size_limit,
        'memory-limit': case_memory_limit,
        'memory-limit-quit': lambda a, w, d: case_memory_limit(a, w, d, quit_at_once=True),
        'memory-limit-sigterm': case_memory_limit_signal,
        'nowhere-sigterm': case_nowhere_signal,
        'export-memory-limit': case_export_memory_limit,
        'recording-memory-limit': case_recording_memory_limit,
        'copy-memory-limit': case_copy_memory_limit,
        'gl-thread-fault': case_gl_thread_fault,
        'paste-slow-clipboard': case_paste_slow_clipboard,
    }
    for attempt in range(repeat):
        work = tempfile.mkdtemp(prefix='fablemark-life-')
        try:
            document = os.path.join(work, 'Smoke.fmd')
            shutil.copyfile(fixture, document)
            cases[case](app, work, document)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print('%s passed (%d of %d)' % (case, attempt + 1, repeat), flush=True)


if __name__ == '__main__':
    main()
