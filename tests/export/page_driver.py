#!/usr/bin/env python3
"""Plays a web viewer page in headless chromium (WebGL 2 on SwiftShader) and drives it over the DevTools protocol
(--remote-debugging-pipe): once the page plays and has come to rest (it asks for no frame while nothing moves), it
takes what the canvas shows from a screenshot, taps the middle of the canvas with real mouse input
(Input.dispatchMouseEvent), waits for the page to draw the tap and to come to rest again (its transition played to
the end), and takes the canvas again. Then it counts the frames the page draws while 30 of the browser's animation frames
pass. Prints two lines "<width> <height> <hex RGBA, rows top first>", a line "frames at rest: <n>", and the page's
console messages on stderr.

With --no-webgl2 the browser has no WebGL 2: once the page has given up, it prints the message the page shows and
"visible" when the message lies on the screen, in front of everything else ("hidden" otherwise).

With --gestures the page's clock is the driver's (CLOCK: it moves a refresh interval with each of the browser's
animation frames, as far as the driver moves it, and as long as the page is kept busy; an event's own time on it lies
as far before its now as the event was made before the page got it): a drag from 80 % of the canvas's width to 47 %
along its middle row, held still 1 s of that clock and released; then, after 3 s more without input, one turn of the
wheel towards the right (100 pixels); then a flick from 20 % to 60 % (four moves 20 ms apart, and the release) made
while the page is busy, which it gets together once it is free. Once the page rests after each, it prints what the
canvas shows as "hold ...", "wheel ..." and "busy ..." lines.

Usage: page_driver.py <page.html> <width> <height> [--no-webgl2 | --gestures]
Every wait is for a condition of the page or a reply of the browser, each with a deadline of its own, generous for a
busy machine (a browser on a machine at a load of 45 takes four times as long as on a quiet one). When the browser
ends by itself, the driver says with what status and what the browser said last.
"""
import base64
import json
import os
import pathlib
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

DEADLINE = 180  # seconds for each condition of the page, and for each reply of the browser

# The page's clock, installed before its script runs: seconds that move 1/60 with each animation frame of the browser
# and as far as window.advanceClock(seconds) says, so that the page's rests last as long as the driver wants.
CLOCK = '''(function () {
  var seconds = 1000, frameSeen = null;
  var realNow = performance.now.bind(performance);
  performance.now = function () { return seconds * 1000; };
  var stamp = Object.getOwnPropertyDescriptor(Event.prototype, 'timeStamp').get;
  Object.defineProperty(Event.prototype, 'timeStamp', {
    configurable: true,
    get: function () { return seconds * 1000 - (realNow() - stamp.call(this)); }
  });
  // The page's main thread busy for `ms` (its clock moves on as far).
  window.busy = function (ms) {
    var start = realNow();
    while (realNow() - start < ms) {}
    seconds += (realNow() - start) / 1000;
  };
  var request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = function (callback) {
    return request(function (stamp) {
      if (stamp !== frameSeen) { frameSeen = stamp; seconds += 1 / 60; }
      callback(seconds * 1000);
    });
  };
  window.advanceClock = function (by) { seconds += by; };
})();'''

# The frames the page draws while the browser runs `count` animation frames of its own.
FRAMES_WHILE = '''(function (count) {
  return new Promise(function (resolve) {
    var before = WA.frames;
    var next = function () { if (--count <= 0) resolve(WA.frames - before); else requestAnimationFrame(next); };
    requestAnimationFrame(next);
  });
})(%d)'''


def png_rgba(data):
    """The pixels of an 8-bit, non-interlaced RGB or RGBA PNG (what the browser's screenshots are): width, height
    and RGBA bytes, rows top first."""
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    at, idat, header = 8, b'', None
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and not interlace, 'an unexpected PNG: %r' % (header,)
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    rgba = bytearray()
    for line in rows:
        if channels == 4:
            rgba += line
        else:
            for i in range(0, stride, 3):
                rgba += line[i:i + 3] + b'\xff'
    return width, height, bytes(rgba)


class Browser:
    def __init__(self, width, height, extra=()):
        # The browser's temporary files go into its profile folder too, among them the socket that keeps one browser
        # per profile, whose path may have at most 107 bytes: under a temporary folder too long for it, the profile
        # is a private folder (0700, a random name) in /tmp.
        base = tempfile.gettempdir()
        if len(base) + len('/fablemark-page-XXXXXXXX/org.chromium.Chromium.XXXXXX/SingletonSocket') > 107:
            base = '/tmp'
        self.profile = tempfile.mkdtemp(prefix='fablemark-page-', dir=base)
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        env = dict(os.environ, HOME=self.profile, TMPDIR=self.profile)
        # What the browser says of itself, for a browser that ends by itself.
        self.log_path = os.path.join(self.profile, 'chromium.log')
        self.log = open(self.log_path, 'wb')
        self.process = subprocess.Popen(
            # On a busy machine the GPU process (SwiftShader on the processor) may take longer over a frame than the
            # watchdog that ends a hung one allows, and a browser whose GPU process ended too often gives up and
            # ends: neither happens to a slow page.
            ['chromium', '--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
             '--disable-gpu-watchdog', '--disable-gpu-process-crash-limit',
             '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
             '--user-data-dir=' + os.path.join(self.profile, 'p'), '--window-size=%d,%d' % (width, height),
             '--remote-debugging-pipe'] + list(extra) + ['about:blank'],
            close_fds=False, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.log, env=env,
            preexec_fn=lambda: self.pipe_fds(to_browser_r, from_browser_w))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b''
        self.next_id = 0
        self.pending = {}
        self.console = []

    @staticmethod
    def pipe_fds(read_end, write_end):
        # The browser reads commands on descriptor 3 and writes replies on 4.
        high_read, high_write = os.dup(read_end), os.dup(write_end)
        os.dup2(high_read, 3)
        os.dup2(high_write, 4)

    def send(self, method, params=None, session=None):
        return self.replies([self.post(method, params, session)])[0]

    def post(self, method, params=None, session=None):
        """Sends a command without waiting for its reply; its id."""
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self.to_browser, json.dumps(message).encode() + b'\0')
        self.pending[self.next_id] = method
        return self.next_id

    def replies(self, ids):
        """The results of the commands posted as `ids`, once all have come."""
        results = {}
        while len(results) < len(ids):
            reply = self.receive()
            if reply.get('id') in ids:
                method = self.pending.pop(reply['id'])
                if 'error' in reply:
                    raise SystemExit('%s failed: %s' % (method, reply['error']))
                results[reply['id']] = reply.get('result', {})
        return [results[i] for i in ids]

    def receive(self):
        end = time.monotonic() + DEADLINE
        while b'\0' not in self.buffer:
            ready, _, _ = select.select([self.from_browser], [], [], max(0, end - time.monotonic()))
            if not ready:
                raise SystemExit('chromium did not answer within %d s' % DEADLINE)
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                try:
                    status = self.process.wait(10)
                except subprocess.TimeoutExpired:
                    status = None
                with open(self.log_path, errors='replace') as f:
                    said = f.read()[-4000:]
                raise SystemExit('chromium ended (status %s); it said:\n%s' % (status, said))
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b'\0', 1)
        message = json.loads(text)
        if message.get('method') == 'Runtime.consoleAPICalled':
            self.console.append(' '.join(str(a.get('value', a.get('description', ''))) for a in message['params']['args']))
        if message.get('method') == 'Runtime.exceptionThrown':
            self.console.append('Uncaught ' + json.dumps(message['params']['exceptionDetails'])[:500])
        return message

    def close(self):
        try:
            self.send('Browser.close')
        except (SystemExit, OSError):
            pass
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def main():
    page, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    no_webgl2 = '--no-webgl2' in sys.argv[4:]
    gestures = '--gestures' in sys.argv[4:]
    browser = Browser(width, height, ['--disable-webgl2'] if no_webgl2 else [])
    try:
        targets = browser.send('Target.getTargets')['targetInfos']
        target = next(t['targetId'] for t in targets if t['type'] == 'page')
        session = browser.send('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        browser.send('Runtime.enable', session=session)
        browser.send('Emulation.setDeviceMetricsOverride', {'width': width, 'height': height, 'deviceScaleFactor': 1,
                                                           'mobile': False}, session=session)
        if gestures:
            browser.send('Page.enable', session=session)
            browser.send('Page.addScriptToEvaluateOnNewDocument', {'source': CLOCK}, session=session)
        browser.send('Page.navigate', {'url': pathlib.Path(os.path.abspath(page)).as_uri()}, session=session)

        def evaluate(expression, wait=False):
            result = browser.send('Runtime.evaluate', {'expression': expression, 'returnByValue': True,
                                                       'awaitPromise': wait}, session=session)
            if 'exceptionDetails' in result:
                raise SystemExit('the page failed: %s' % json.dumps(result['exceptionDetails'])[:500])
            return result['result'].get('value')

        def wait_for(condition, what, interval=0.05):
            """Until the page's `condition` holds, DEADLINE seconds at most."""
            end = time.monotonic() + DEADLINE
            while not evaluate(condition):
                if time.monotonic() > end:
                    raise SystemExit('the page did not %s\n' % (what() if callable(what) else what) +
                                     '\n'.join(browser.console))
                time.sleep(interval)

        if no_webgl2:
            wait_for("!!document.getElementById('error') && !document.getElementById('error').hidden",
                     'show a message', 0.1)
            print(evaluate("document.getElementById('error').textContent"))
            print(evaluate("(function () { var e = document.getElementById('error'), r = e.getBoundingClientRect();"
                           " var at = document.elementFromPoint(r.left + 5, r.top + 5);"
                           " return r.width > 0 && r.height > 0 && r.bottom <= innerHeight && e.contains(at)"
                           " ? 'visible' : 'hidden'; })()"))
            return
        wait_for("typeof WA == 'object' && !!WA.module && document.getElementById('viewer').width > 0 && "
                 "!!document.getElementById('error').hidden",
                 lambda: 'start playing: %s' % evaluate("document.getElementById('error').textContent"), 0.1)

        # What the canvas shows, from the screen: the page draws nothing for it.
        def shot():
            box = evaluate("(function () { var r = document.getElementById('viewer').getBoundingClientRect();"
                           " return [r.left, r.top, r.width, r.height]; })()")
            clip = {'x': box[0], 'y': box[1], 'width': box[2], 'height': box[3], 'scale': 1}
            png = base64.b64decode(browser.send('Page.captureScreenshot', {'format': 'png', 'clip': clip},
                                                session=session)['data'])
            w, h, rgba = png_rgba(png)
            return '%d %d %s' % (w, h, rgba.hex())

        wait_for('WA.frames > 0 && WA.resting()', 'come to rest after its first frame')
        if gestures:
            def mouse(kind, x, **more):
                drawn = evaluate('WA.frames')
                browser.send('Input.dispatchMouseEvent', dict({'type': kind, 'x': x, 'y': height / 2}, **more),
                             session=session)
                wait_for('WA.frames > %d && WA.resting()' % drawn, 'draw the %s at %d and rest' % (kind, x))
            pressed, released = width * 0.8, width * 0.47
            mouse('mousePressed', pressed, button='left', buttons=1, clickCount=1)
            for i in range(1, 7):
                mouse('mouseMoved', pressed + (released - pressed) * i / 6, button='left', buttons=1)
            evaluate('advanceClock(1)')
            mouse('mouseReleased', released, button='left', buttons=0, clickCount=1)
            print('hold ' + shot())
            evaluate('advanceClock(3)')
            mouse('mouseWheel', width / 2, deltaX=100, deltaY=0)
            print('wheel ' + shot())
            # The flick while the page is busy: posted, the moves paced as a hand makes them, the browser stamping each
            # as it comes.
            pressed, flicked = width * 0.2, width * 0.6
            drawn = evaluate('WA.frames')
            posted = [browser.post('Runtime.evaluate', {'expression': 'busy(1500)'}, session=session)]
            def post_mouse(kind, x, **more):
                posted.append(browser.post('Input.dispatchMouseEvent', dict({'type': kind, 'x': x, 'y': height / 2},
                                                                            **more), session=session))
            post_mouse('mousePressed', pressed, button='left', buttons=1, clickCount=1)
            for i in range(1, 5):
                time.sleep(0.02)  # pacing of the motion events, as a hand gives them
                post_mouse('mouseMoved', pressed + (flicked - pressed) * i / 4, button='left', buttons=1)
            post_mouse('mouseReleased', flicked, button='left', buttons=0, clickCount=1)
            browser.replies(posted)
            wait_for('WA.frames > %d && WA.resting()' % drawn, 'draw the flick and rest')
            print('busy ' + shot())
            return
        first = shot()
        drawn = evaluate('WA.frames')
        for kind in ('mousePressed', 'mouseReleased'):
            browser.send('Input.dispatchMouseEvent', {'type': kind, 'x': width / 2, 'y': height / 2,
                                                      'button': 'left', 'clickCount': 1}, session=session)
        wait_for('WA.frames > %d' % drawn, 'draw the tap')
        wait_for('WA.resting()', 'come to rest after the tap')
        second = shot()
        print(first)
        print(second)
        print('frames at rest: %d' % evaluate(FRAMES_WHILE % 30, wait=True))
    finally:
        for line in browser.console:
            print(line, file=sys.stderr)
        browser.close()


if __name__ == '__main__':
    main()
