"""What the end-to-end tests drive the program with: a private X server (Xvfb, its display chosen by the server
through -displayfd), an optional window manager (openbox), the program in a clean home with telemetry off, real
X input through xdotool, and screenshots taken by ImageMagick's import.

Every wait polls for its condition with a generous deadline (the tests run on loaded two-core machines); no step
waits for a fixed time. Drags move the pointer in small steps and wait, where the program shows it, for what the
step does on screen before the next.
"""
import ctypes
import ctypes.util
import os
import plistlib
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from xvfb_run import start_xvfb, stop  # noqa: E402

DEADLINE = float(os.environ.get('FABLEMARK_E2E_DEADLINE', 120))  # seconds for any one condition


class Failure(Exception):
    pass


def wait_for(what, condition, deadline=DEADLINE, interval=0.2):
    end = time.monotonic() + deadline
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > end:
            raise Failure('timed out waiting for ' + what)
        time.sleep(interval)


def run(args, env=None, check=True, timeout=DEADLINE):
    result = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise Failure('%s failed (%d): %s' % (' '.join(args), result.returncode, result.stderr.strip()))
    return result


# ---- the X server and the window manager ----------------------------------------------------------------------

def xlib():
    """libX11 through ctypes, for `Display.pixel` (loaded once, on first use)."""
    if XLIB:
        return XLIB[0]
    xlib = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XGetImage.restype = ctypes.c_void_p
    xlib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    xlib.XGetPixel.restype = ctypes.c_ulong
    xlib.XDestroyImage.argtypes = [ctypes.c_void_p]
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    XLIB.append(xlib)
    return xlib


XLIB = []


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [('xclient', XClientMessageEvent), ('pad', ctypes.c_long * 24)]


class XImage(ctypes.Structure):
    """The head of Xlib's XImage: enough to read a ZPixmap's rows."""
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int), ('format', ctypes.c_int),
                ('data', ctypes.POINTER(ctypes.c_uint8)), ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
                ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]


def sample_column(display_name, x, y, height, colour, seconds, out):
    """Reads the column of `height` pixels from (x, y) of the screen again and again for `seconds`, as fast as the X
    server answers, and writes one line per look to `out`: the time of the look (time.monotonic) and the first and
    last row of the column in `colour` (within 12 a channel), -1 -1 without one. "ready" goes to standard output
    after the first look. Run in a process of its own (`Display.sample_column`), so that the looks keep coming
    while the test waits."""
    x11 = xlib()
    connection = x11.XOpenDisplay(display_name.encode())
    if not connection:
        raise Failure('no connection to the X server ' + display_name)
    root = x11.XDefaultRootWindow(connection)
    end = time.monotonic() + seconds
    first = True
    while time.monotonic() < end:
        at = time.monotonic()
        image = x11.XGetImage(connection, root, x, y, 1, height, 0xFFFFFFFF, 2)  # all planes, ZPixmap
        if not image:
            raise Failure('the X server gave no column at (%d, %d)' % (x, y))
        head = ctypes.cast(image, ctypes.POINTER(XImage)).contents
        stride = head.bytes_per_line
        raw = ctypes.string_at(head.data, stride * height)
        x11.XDestroyImage(image)
        rows = [r for r in range(height)  # the 24-bit TrueColor screen of Xvfb: B, G, R, pad
                if all(abs(raw[r * stride + 2 - c] - colour[c]) <= 12 for c in range(3))]
        out.write('%.4f %d %d\n' % (at, rows[0] if rows else -1, rows[-1] if rows else -1))
        if first:
            print('ready', flush=True)
            first = False
    x11.XCloseDisplay(connection)


class Display:
    """Xvfb on a display number it picks itself, and openbox on it when `window_manager` is true."""

    def __init__(self, work, window_manager, size=(1600, 1000)):
        self.work = work
        self.processes = []
        self.connection = None  # to the X server, for reading single pixels (`pixel`) and closing windows
        try:
            self.xvfb, self.name = start_xvfb(['-screen', '0', '%dx%dx24' % size])
        except RuntimeError as e:
            raise Failure(str(e))
        self.processes.append(self.xvfb)
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop('WAYLAND_DISPLAY', None)
        self.window_manager = window_manager
        if window_manager:
            ready = os.path.join(work, 'openbox-ready')
            home = os.path.join(work, 'openbox-home')
            os.makedirs(home, exist_ok=True)
            wm_env = dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
            self.processes.append(subprocess.Popen(
                ['openbox', '--sm-disable', '--startup', 'touch ' + shlex.quote(ready)], env=wm_env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for('the window manager', lambda: os.path.exists(ready))

    def xdotool(self, *args, check=True):
        return run(['xdotool'] + [str(a) for a in args], env=self.env, check=check)

    def close(self):
        if self.connection:
            xlib().XCloseDisplay(self.connection)
            self.connection = None
        for process in reversed(self.processes):
            stop(process)

    # ---- windows ----

    def geometry(self, wid):
        """(x, y, width, height) of a window's inside on the root window, or None once it is gone."""
        result = run(['xwininfo', '-id', str(wid)], env=self.env, check=False)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            key, _, value = line.strip().partition(':')
            values[key] = value.strip()
        try:
            return (int(values['Absolute upper-left X']), int(values['Absolute upper-left Y']),
                    int(values['Width']), int(values['Height']))
        except (KeyError, ValueError):
            return None

    def frame(self, wid):
        """(x, y, width, height) of a window's whole frame, decorations included (the window manager's
        _NET_FRAME_EXTENTS around its inside; none without a window manager), or None once it is gone."""
        inside = self.geometry(wid)
        if not inside:
            return None
        extents = run(['xprop', '-id', str(wid), '_NET_FRAME_EXTENTS'], env=self.env, check=False).stdout
        left = right = top = bottom = 0
        if '=' in extents:
            left, right, top, bottom = (int(v) for v in extents.split('=', 1)[1].split(','))
        x, y, w, h = inside
        return x - left, y - top, w + left + right, h + top + bottom

    def stacking(self):
        """The windows from the top down: the window manager's _NET_CLIENT_LIST_STACKING (which it lists from the
        bottom up), else the root window's children as X stacks them (xwininfo lists them from the top down)."""
        if self.window_manager:
            stack = run(['xprop', '-root', '_NET_CLIENT_LIST_STACKING'], env=self.env, check=False).stdout
            if '#' not in stack:
                return []
            return [int(w, 16) for w in reversed(stack.split('#', 1)[1].replace(' ', '').strip().split(','))]
        tree = run(['xwininfo', '-root', '-children'], env=self.env).stdout
        return [int(line.split()[0], 16) for line in tree.splitlines() if line.strip().startswith('0x')]

    def work_area(self):
        """The screen's area for windows: the window manager's _NET_WORKAREA, else the whole screen."""
        area = run(['xprop', '-root', '_NET_WORKAREA'], env=self.env, check=False).stdout
        if '=' in area:
            return tuple(int(v) for v in area.split('=', 1)[1].split(',')[:4])
        root = run(['xwininfo', '-root'], env=self.env).stdout
        size = dict(line.strip().split(':', 1) for line in root.splitlines() if ':' in line)
        return 0, 0, int(size['Width']), int(size['Height'])

    def close_window(self, wid):
        """Closes a window as its user does: a click on the close button of the window manager's frame (the title
        bar's right end), or, without a window manager, the request one sends for it (WM_DELETE_WINDOW)."""
        if self.window_manager:
            fx, fy, fw, _ = self.frame(wid)
            title = self.geometry(wid)[1] - fy
            self.click(fx + fw - title // 2 - 2, fy + title // 2)
            return
        x11 = xlib()
        connection = self.connect()
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(connection, b'WM_PROTOCOLS', 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(connection, b'WM_DELETE_WINDOW', 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(connection, wid, 0, 0, ctypes.byref(event)):
            raise Failure('the close request could not be sent')
        x11.XFlush(connection)

    def active_window(self):
        """The window with the keyboard: the window manager's active window, or the X input focus without one."""
        result = self.xdotool('getactivewindow' if self.window_manager else 'getwindowfocus', check=False)
        return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else None

    def give_keyboard(self, wid):
        """Activates a window as a click on its frame would (through the window manager where there is one)."""
        self.xdotool('windowactivate' if self.window_manager else 'windowfocus', '--sync', wid, check=False)
        return self.active_window() == wid

    # ---- input ----

    def key(self, *combos):
        self.xdotool('key', '--delay', 40, *combos)

    def type(self, text):
        self.xdotool('type', '--delay', 40, text)

    def move(self, x, y):
        self.xdotool('mousemove', int(x), int(y))

    def click(self, x, y, button=1):
        self.move(x, y)
        self.xdotool('click', button)

    def double_click(self, x, y):
        self.move(x, y)
        self.xdotool('click', '--repeat', 2, '--delay', 80, 1)

    def press(self, x, y):
        self.move(x, y)
        self.xdotool('mousedown', 1)

    def release(self):
        self.xdotool('mouseup', 1)

    def drag_through(self, points, steps=8):
        """Moves the held pointer along straight lines through `points`, a few pixels per motion event."""
        for (x0, y0), (x1, y1) in zip(points, points[1:]):
            for i in range(1, steps + 1):
                self.move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps)
                time.sleep(0.02)  # pacing of the motion events, as a hand gives them

    # ---- the screen ----

    def shot(self, box=None):
        """The screen, or the box (x, y, w, h) of it, as an Image."""
        args = ['import', '-window', 'root']
        if box:
            x, y, w, h = (int(v) for v in box)
            args += ['-crop', '%dx%d+%d+%d' % (w, h, x, y), '+repage']
        args += ['-depth', '8', 'ppm:-']
        data = subprocess.run(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              check=True, timeout=DEADLINE).stdout
        image = Image.from_ppm(data)
        image.x0, image.y0 = (int(box[0]), int(box[1])) if box else (0, 0)
        return image

    def pixel(self, x, y):
        """The colour of one pixel of the screen, read straight from the X server: a few milliseconds, where a
        screenshot (the whole screen, cropped) takes a good part of a second on a loaded machine."""
        x11 = xlib()
        connection = self.connect()
        image = x11.XGetImage(connection, x11.XDefaultRootWindow(connection), x, y, 1, 1, 0xFFFFFFFF,
                              2)  # all planes, ZPixmap
        if not image:
            raise Failure('the X server gave no pixel at (%d, %d)' % (x, y))
        value = x11.XGetPixel(image, 0, 0)
        x11.XDestroyImage(image)
        return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF  # the 24-bit TrueColor screen of Xvfb

    def connect(self):
        """The test's own connection to the X server (made on first use)."""
        if not self.connection:
            self.connection = xlib().XOpenDisplay(self.name.encode())
            if not self.connection:
                raise Failure('no connection to the X server ' + self.name)
        return self.connection

    def sample_column(self, x, y, height, colour, seconds, out_path):
        """Starts `sample_column` in a process of its own and waits for its first look; answers the process. The looks
        are in `out_path` once it has ended."""
        sampler = subprocess.Popen([sys.executable, os.path.abspath(__file__), 'sample-column', self.name, str(x),
                                    str(y), str(height), ','.join(str(c) for c in colour), str(seconds), out_path],
                                   stdout=subprocess.PIPE, text=True)
        if sampler.stdout.readline().strip() != 'ready':
            sampler.wait()
            raise Failure('the pixel sampler did not start (status %s)' % sampler.returncode)
        return sampler

    def save_shot(self, path):
        subprocess.run(['import', '-window', 'root', path], env=self.env, check=False, timeout=DEADLINE)


class Image:
    """RGB pixels of a part of the screen; coordinates are the screen's."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels
        self.x0 = self.y0 = 0

    @staticmethod
    def from_ppm(data):
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b'#':
                pos = data.index(b'\n', pos) + 1
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        pos += 1
        if fields[0] != b'P6':
            raise Failure('import gave no PPM picture')
        width, height = int(fields[1]), int(fields[2])
        return Image(width, height, data[pos:pos + width * height * 3])

    def pixel(self, x, y):
        i = ((y - self.y0) * self.width + (x - self.x0)) * 3
        return tuple(self.pixels[i:i + 3])

    def contains(self, x, y):
        return self.x0 <= x < self.x0 + self.width and self.y0 <= y < self.y0 + self.height

    def box(self, matches, region=None, step=1):
        """The bounding box (x, y, w, h) of the pixels for which `matches(rgb)` holds, or None."""
        x0, y0, w, h = region or (self.x0, self.y0, self.width, self.height)
        xs = range(max(x0, self.x0), min(x0 + w, self.x0 + self.width), step)
        left = top = 1 << 30
        right = bottom = -1
        pixels, width = self.pixels, self.width
        for y in range(max(y0, self.y0), min(y0 + h, self.y0 + self.height), step):
            row = (y - self.y0) * width
            for x in xs:
                i = (row + x - self.x0) * 3
                if matches(pixels[i], pixels[i + 1], pixels[i + 2]):
                    left, right = min(left, x), max(right, x)
                    top, bottom = min(top, y), max(bottom, y)
        if right < 0:
            return None
        return left, top, right - left + 1, bottom - top + 1

    def count(self, matches, region=None, step=1):
        x0, y0, w, h = region or (self.x0, self.y0, self.width, self.height)
        n = 0
        for y in range(max(y0, self.y0), min(y0 + h, self.y0 + self.height), step):
            for x in range(max(x0, self.x0), min(x0 + w, self.x0 + self.width), step):
                if matches(*self.pixel(x, y)):
                    n += 1
        return n


def near(colour, tolerance=24):
    cr, cg, cb = colour
    return lambda r, g, b: abs(r - cr) <= tolerance and abs(g - cg) <= tolerance and abs(b - cb) <= tolerance


def centre(box):
    x, y, w, h = box
    return x + w // 2, y + h // 2


def inside(box, margin):
    x, y, w, h = box
    return x + margin, y + margin, w - 2 * margin, h - 2 * margin


# ---- the program ---------------------------------------------------------------------------------------------

class SessionBus:
    """A private D-Bus session bus (its socket in the abstract namespace, so no path length or quoting matters) with
    nothing on it but what a test starts: `file_manager` starts the stand-in file manager, which notes what it is
    asked to show."""

    def __init__(self, work):
        self.work = work
        self.processes = []
        config = os.path.join(work, 'session-bus.conf')
        with open(config, 'w') as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    '<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>'
                    '<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/>'
                    '<allow own="*"/></policy>'
                    '</busconfig>\n')
        read_end, write_end = os.pipe()
        daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork',
                                   '--print-address=%d' % write_end], pass_fds=(write_end,),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.processes.append(daemon)
        with os.fdopen(read_end) as pipe:
            self.address = pipe.readline().strip()
        if not self.address:
            self.close()
            raise Failure('the session bus did not start')

    def file_manager(self, tool):
        """Starts the stand-in file manager `tool`; answers the file where it notes its ShowItems calls."""
        calls, ready = os.path.join(self.work, 'shown-items.txt'), os.path.join(self.work, 'file-manager-ready')
        manager = subprocess.Popen([tool, calls, ready], env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address),
                                   stdout=subprocess.DEVNULL)
        self.processes.append(manager)

        def owns_the_name():
            if manager.poll() is not None:
                raise Failure('the file manager ended (status %d)' % manager.returncode)
            return os.path.exists(ready)
        wait_for('the file manager on the session bus', owns_the_name)
        return calls

    def close(self):
        for process in reversed(self.processes):
            stop(process)


TERMINATION_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


def desktop_signals():
    """Run in the program about to start (preexec_fn): its termination signals as a desktop launch gives them, at
    their default actions and unblocked, whatever the flows run under. nohup ignores SIGHUP and a shell script's
    background job SIGINT; the program leaves a signal it was started with ignored (as it should), so a flow's SIGHUP
    would go by unseen and the program run on. (subprocess gives SIGPIPE and SIGXFSZ, which python ignores, their
    defaults itself.)"""
    for number in TERMINATION_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, TERMINATION_SIGNALS)


class App:
    """One run of the program on a display, in the test's private home (with `session_bus`, on that bus; without,
    on none)."""

    def __init__(self, binary, display, home, args=(), log_name='app', opener_fails=False, session_bus=None,
                 count_frames=False, frame_log=False):
        self.binary, self.display, self.home = binary, display, home
        self.env = app_environment(display, home, opener_fails)
        if session_bus:
            self.env['DBUS_SESSION_BUS_ADDRESS'] = session_bus.address
        self.log_path = os.path.join(home, '%s.log' % log_name)
        self.log = open(self.log_path, 'a')
        # With `count_frames`, the program writes a byte on a pipe for each frame its preview shows
        # (FABLEMARK_FRAMES_FD): waiting for it to be still takes no screenshot, which would hold the X server.
        env, keep, self.frames = self.env, (), None
        if count_frames:
            self.frames, write = os.pipe()
            env, keep = dict(self.env, FABLEMARK_FRAMES_FD=str(write)), (write,)
        # With `frame_log`, a line for each of those frames in frames.log in the home (FABLEMARK_FRAME_LOG_FD): when
        # it was painted, the simulation time it shows, when it was flushed and taken by the X server.
        self.frame_log = os.path.join(home, 'frames.log') if frame_log else None
        if frame_log:
            log_fd = os.open(self.frame_log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            env, keep = dict(env, FABLEMARK_FRAME_LOG_FD=str(log_fd)), keep + (log_fd,)
        self.process = subprocess.Popen([binary] + list(args), env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        pass_fds=keep, preexec_fn=desktop_signals)
        for fd in keep:
            os.close(fd)
        self.pid = self.process.pid

    def launch(self, *args, timeout=DEADLINE):
        """A later launch of the program with `args` (it hands them to this one); its exit status."""
        return subprocess.run([self.binary] + list(args), env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                              timeout=timeout, preexec_fn=desktop_signals).returncode

    def alive(self):
        return self.process.poll() is None

    def frames_within(self, seconds):
        """How many frames the preview shows in the next `seconds` (count_frames)."""
        end, shown = time.monotonic() + seconds, 0
        while time.monotonic() < end:
            ready, _, _ = select.select([self.frames], [], [], max(0.0, end - time.monotonic()))
            if ready:
                came = len(os.read(self.frames, 4096))
                if not came:  # the program ended
                    raise Failure('the program ended (status %s)' % self.process.poll())
                shown += came
        return shown

    def frames_logged(self, since):
        """The preview's frames painted from `since` (time.monotonic) on, as the program logged them (frame_log):
        see `frames_in_log`."""
        return frames_in_log(self.frame_log, since)

    def preview_still(self, seconds, what):
        """Waits until the preview has shown no new frame for `seconds` (count_frames)."""
        wait_for('%s: no new frame in the preview for %g s' % (what, seconds),
                 lambda: self.frames_within(seconds) == 0, interval=0)

    def windows(self):
        """The program's shown windows as {id: (name, geometry)}."""
        if not self.alive():
            raise Failure('the program ended (status %s); its output:\n%s' % (self.process.returncode, self.output()))
        found = self.display.xdotool('search', '--onlyvisible', '--pid', self.pid, check=False).stdout.split()
        windows = {}
        for wid in (int(w) for w in found):
            name = self.display.xdotool('getwindowname', wid, check=False).stdout.strip()
            box = self.display.geometry(wid)
            if box and box[2] > 1 and box[3] > 1:
                windows[wid] = (name, box)
        return windows

    def window_named(self, text):
        return wait_for('a window named "%s"' % text,
                        lambda: next((w for w, (name, _) in self.windows().items() if text in name), None))

    def new_window(self, before, what, where=None):
        """A shown window that was not among `before`, and for which `where(name, box)` holds."""
        def found():
            for wid, (name, box) in self.windows().items():
                if wid not in before and (where is None or where(name, box)):
                    return wid
            return None
        return wait_for(what, found)

    def wait_gone(self, wid, what):
        wait_for(what, lambda: wid not in self.windows())

    def wait_exit(self, timeout=DEADLINE, what='the program to end'):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure('timed out waiting for ' + what)

    def while_stopped(self, action):
        """Runs `action` while the program is stopped (SIGSTOP, until it has stopped), then lets it go on (SIGCONT):
        what X sends it meanwhile reaches it together."""
        def state():
            with open('/proc/%d/stat' % self.pid) as f:
                return f.read().rsplit(')', 1)[1].split()[0]
        os.kill(self.pid, signal.SIGSTOP)
        try:
            wait_for('the program stopped', lambda: state() == 'T', interval=0.01)
            action()
        finally:
            os.kill(self.pid, signal.SIGCONT)

    def stop(self):
        """Ends the program if it still runs; while a failure unwinds, the screen is kept first."""
        if sys.exc_info()[0] is not None and self.alive():
            self.display.save_shot(os.path.join(self.home, 'failure-%d.png' % self.pid))
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.log.close()
        if self.frames is not None:
            os.close(self.frames)
            self.frames = None

    def terminal(self):
        """What the program wrote to its standard output and error (the terminal a user started it from)."""
        self.log.flush()
        with open(self.log_path, errors='replace') as f:
            return f.read()

    def opened(self):
        """What the desktop's opener was asked to open, in order, a file URL as the path it names."""
        path = os.path.join(self.home, 'opened.txt')
        if not os.path.exists(path):
            return []
        with open(path, errors='replace') as f:
            return [urllib.parse.unquote(urllib.parse.urlsplit(line).path) if line.startswith('file://') else line
                    for line in f.read().splitlines()]

    def output(self):
        """What the program printed, then its log (diagnostics and Qt's messages, shared by the runs of one home)."""
        self.log.flush()
        text = ''
        for path in (self.log_path, os.path.join(self.env['XDG_STATE_HOME'], 'fablemark', 'fablemark.log')):
            if os.path.exists(path):
                with open(path, errors='replace') as f:
                    text += f.read()
        return text


# What the failing opener writes, as xdg-open and the browser it tries write on a desktop that has none.
OPENER_COMPLAINT = 'xdg-open: no method available for opening'


def frames_in_log(path, since):
    """The frames a player painted from `since` (time.monotonic) on, as its frame log at `path` has them
    (FABLEMARK_FRAME_LOG_FD): (painted, simulation time shown, flushed, taken by the X server, simulation time at which
    the frame's animation that began last began: nan with none), times from `since`."""
    frames = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 6 and fields[0] == 'frame' and float(fields[1]) >= since:
                painted, shown, flushed, taken, began = (float(v) for v in fields[1:])
                frames.append((painted - since, shown, flushed - since, taken - since, began))
    return frames


def app_environment(display, home, opener_fails=False):
    env = dict(display.env)
    for name in ('HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR'):
        env[name] = os.path.join(home, name.lower())
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    # The desktop's opener (revealing an exported file) only notes what it was asked to open; with `opener_fails`
    # nothing can show it: it complains on both outputs and fails, as xdg-open does without a file manager.
    tools = os.path.join(home, 'bin')
    os.makedirs(tools, exist_ok=True)
    opener = os.path.join(tools, 'xdg-open')
    with open(opener, 'w') as f:
        f.write('#!/bin/sh\nprintf \'%%s\\n\' "$*" >> %s\n' % shlex.quote(os.path.join(home, 'opened.txt')))
        if opener_fails:
            f.write('echo "%s \'$1\'"\necho "%s \'$1\'" >&2\nexit 3\n' % (OPENER_COMPLAINT, OPENER_COMPLAINT))
    os.chmod(opener, 0o755)
    env['PATH'] = tools + os.pathsep + env.get('PATH', '/usr/bin:/bin')
    env.pop('DBUS_SESSION_BUS_ADDRESS', None)
    env.update(QT_QPA_PLATFORM='xcb', TELEMETRY_DISABLE='All', SDL_AUDIODRIVER='dummy', LC_ALL='C.UTF-8')
    for name in ('QT_QPA_PLATFORMTHEME', 'QT_STYLE_OVERRIDE', 'QT_SCALE_FACTOR', 'SESSION_MANAGER'):
        env.pop(name, None)
    return env


# ---- saved files ---------------------------------------------------------------------------------------------

def read_archive(path):
    """The objects of a saved document, each a dict with its class name under '$class' and references resolved
    lazily through `resolve`."""
    with open(path, 'rb') as f:
        archive = plistlib.load(f)
    objects = archive['$objects']

    def resolve(value):
        return objects[value.data] if isinstance(value, plistlib.UID) else value

    found = []
    for o in objects:
        if isinstance(o, dict) and '$class' in o:
            found.append(dict(o, **{'$class': resolve(o['$class'])['$classname']}))
    return found, resolve


def probe(path):
    """ffprobe's view of a media file: (format name, codec, width, height, duration in seconds), or None."""
    result = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-count_packets',
                             '-show_entries', 'format=format_name,duration:stream=codec_name,width,height,nb_read_packets',
                             '-of', 'default=noprint_wrappers=1', path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
    if result.returncode != 0:
        return None
    values = dict(line.split('=', 1) for line in result.stdout.splitlines() if '=' in line)
    try:
        return {'format': values['format_name'], 'codec': values['codec_name'], 'width': int(values['width']),
                'height': int(values['height']), 'duration': float(values.get('duration', 'nan')),
                'frames': int(values.get('nb_read_packets', 0))}
    except (KeyError, ValueError):
        return None


def media_complete(path, kind):
    """ffprobe's view of a finished export (a GIF ends with its trailer byte), or None while it is written."""
    if kind == 'gif':
        try:
            with open(path, 'rb') as f:
                f.seek(-1, os.SEEK_END)
                if f.read(1) != b';':
                    return None
        except OSError:
            return None
    return probe(path)


def last_frame(path, work):
    """The last frame of a video as an Image (decoded by ffmpeg: every frame, each written over the one before; a
    seek from the end finds nothing in a GIF whose last picture starts earlier than the seek)."""
    out = os.path.join(work, os.path.basename(path) + '.last.ppm')
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-i', path, '-update', '1', out], check=True, timeout=DEADLINE,
                   stdout=subprocess.DEVNULL)
    with open(out, 'rb') as f:
        return Image.from_ppm(f.read())


def frame_at(path, seconds, work):
    out = os.path.join(work, os.path.basename(path) + '.%g.ppm' % seconds)
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-ss', str(seconds), '-i', path, '-frames:v', '1', out],
                   check=True, timeout=DEADLINE, stdout=subprocess.DEVNULL)
    with open(out, 'rb') as f:
        return Image.from_ppm(f.read())


class Workdir:
    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.keep = bool(os.environ.get('FABLEMARK_E2E_KEEP'))

    def close(self, failed):
        if failed or self.keep:
            print('kept the run\'s files in', self.path, file=sys.stderr)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def make_opener_slow(app):
    """Turns the program's stand-in opener into one that takes its time, as xdg-open does on a desktop without a file
    manager while it tries one browser after another: it notes what it was asked to open (`opened.txt` in the home),
    then waits until `release_slow_opener` (or until the run's home is gone, at most ten minutes) before it
    complains and fails."""
    import shlex
    home = app.home
    opener = os.path.join(home, 'bin', 'xdg-open')
    with open(opener, 'w') as f:
        f.write('#!/bin/sh\n'
                'printf \'%%s\\n\' "$*" >> %s\n'
                'i=0\n'
                'while [ "$i" -lt 6000 ] && [ -d %s ] && [ ! -e %s ]; do sleep 0.1; i=$((i + 1)); done\n'
                'echo "%s \'$1\'" >&2\n'
                'exit 3\n' % (shlex.quote(os.path.join(home, 'opened.txt')), shlex.quote(home),
                              shlex.quote(os.path.join(home, 'opener-released')), OPENER_COMPLAINT))
    os.chmod(opener, 0o755)


def release_slow_opener(app):
    """Lets the openers `make_opener_slow` made wait end (and fail)."""
    open(os.path.join(app.home, 'opener-released'), 'w').close()


if __name__ == '__main__' and sys.argv[1:2] == ['sample-column']:
    _, _, name, sx, sy, sh, scolour, sseconds, path = sys.argv
    with open(path, 'w') as f:
        sample_column(name, int(sx), int(sy), int(sh), tuple(int(c) for c in scolour.split(',')), float(sseconds), f)
