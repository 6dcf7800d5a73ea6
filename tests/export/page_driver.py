#!/usr/bin/env python3
"""Plays a web viewer page in headless chromium (WebGL 2 on SwiftShader) and drives it over the DevTools protocol
(--remote-debugging-pipe): once the page plays, it takes the canvas's pixels, taps the middle of the canvas with
real mouse input (Input.dispatchMouseEvent), and takes the pixels again from the first frame drawn 1.5 s after the
tap. Prints two lines "<width> <height> <hex RGBA, rows top first>" and the page's console messages on stderr.

With --no-webgl2 the browser has no WebGL 2: once the page has given up, it prints the message the page shows and
"visible" when the message lies on the screen, in front of everything else ("hidden" otherwise).

Usage: page_driver.py <page.html> <width> <height> [--no-webgl2]
Every wait is for a condition of the page, with a deadline.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

DEADLINE = 90

GRAB = '''(function (after) {
  return new Promise(function (resolve) {
    var start = performance.now(), frames = 0;
    WA.onframe = function (canvas) {
      if (++frames < 3 || performance.now() - start < after) return;
      WA.onframe = null;
      var c = document.createElement('canvas');
      c.width = canvas.width; c.height = canvas.height;
      var x = c.getContext('2d');
      x.drawImage(canvas, 0, 0);
      var d = x.getImageData(0, 0, c.width, c.height).data, hex = [];
      for (var i = 0; i < d.length; ++i) hex.push((d[i] < 16 ? '0' : '') + d[i].toString(16));
      resolve(c.width + ' ' + c.height + ' ' + hex.join(''));
    };
  });
})(%d)'''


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
        self.process = subprocess.Popen(
            ['chromium', '--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
             '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
             '--user-data-dir=' + os.path.join(self.profile, 'p'), '--window-size=%d,%d' % (width, height),
             '--remote-debugging-pipe'] + list(extra) + ['about:blank'],
            close_fds=False, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=env,
            preexec_fn=lambda: self.pipe_fds(to_browser_r, from_browser_w))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b''
        self.next_id = 0
        self.console = []

    @staticmethod
    def pipe_fds(read_end, write_end):
        # The browser reads commands on descriptor 3 and writes replies on 4.
        high_read, high_write = os.dup(read_end), os.dup(write_end)
        os.dup2(high_read, 3)
        os.dup2(high_write, 4)

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self.to_browser, json.dumps(message).encode() + b'\0')
        while True:
            reply = self.receive()
            if reply.get('id') == self.next_id:
                if 'error' in reply:
                    raise SystemExit('%s failed: %s' % (method, reply['error']))
                return reply.get('result', {})

    def receive(self):
        while b'\0' not in self.buffer:
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise SystemExit('chromium ended')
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
        shutil.rmtree(self.profile, ignore_errors=True)


def main():
    page, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    no_webgl2 = '--no-webgl2' in sys.argv[4:]
    browser = Browser(width, height, ['--disable-webgl2'] if no_webgl2 else [])
    try:
        targets = browser.send('Target.getTargets')['targetInfos']
        target = next(t['targetId'] for t in targets if t['type'] == 'page')
        session = browser.send('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        browser.send('Runtime.enable', session=session)
        browser.send('Emulation.setDeviceMetricsOverride', {'width': width, 'height': height, 'deviceScaleFactor': 1,
                                                           'mobile': False}, session=session)
        browser.send('Page.navigate', {'url': pathlib.Path(os.path.abspath(page)).as_uri()}, session=session)

        def evaluate(expression, wait=False):
            result = browser.send('Runtime.evaluate', {'expression': expression, 'returnByValue': True,
                                                       'awaitPromise': wait}, session=session)
            if 'exceptionDetails' in result:
                raise SystemExit('the page failed: %s' % json.dumps(result['exceptionDetails'])[:500])
            return result['result'].get('value')

        end = time.monotonic() + DEADLINE
        if no_webgl2:
            while not evaluate("!!document.getElementById('error') && !document.getElementById('error').hidden"):
                if time.monotonic() > end:
                    raise SystemExit('the page showed no message:\n' + '\n'.join(browser.console))
                time.sleep(0.1)
            print(evaluate("document.getElementById('error').textContent"))
            print(evaluate("(function () { var e = document.getElementById('error'), r = e.getBoundingClientRect();"
                           " var at = document.elementFromPoint(r.left + 5, r.top + 5);"
                           " return r.width > 0 && r.height > 0 && r.bottom <= innerHeight && e.contains(at)"
                           " ? 'visible' : 'hidden'; })()"))
            return
        while not evaluate("typeof WA == 'object' && !!WA.module && document.getElementById('viewer').width > 0 && "
                           "!!document.getElementById('error').hidden"):
            if time.monotonic() > end:
                raise SystemExit('the page did not start playing: %s' % evaluate(
                    "document.getElementById('error').textContent") + '\n' + '\n'.join(browser.console))
            time.sleep(0.1)
        first = evaluate(GRAB % 0, wait=True)
        for kind in ('mousePressed', 'mouseReleased'):
            browser.send('Input.dispatchMouseEvent', {'type': kind, 'x': width / 2, 'y': height / 2,
                                                      'button': 'left', 'clickCount': 1}, session=session)
        second = evaluate(GRAB % 1500, wait=True)
        print(first)
        print(second)
    finally:
        for line in browser.console:
            print(line, file=sys.stderr)
        browser.close()


if __name__ == '__main__':
    main()
