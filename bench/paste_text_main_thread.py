#!/usr/bin/env python3
"""What a text of growing size costs the running program's main thread: pasted with Ctrl+V from another program's
clipboard (xclip serving plain text, or HTML as a browser writes it: styled paragraphs and spans, about a fifth of
its bytes text), and opened in a document that holds it in one text layer. Run under tests/support/xvfb_run.py; not a
test.

For each size and kind it prints the longest wait for the window's answer to a ping (tests/support/window_ping: the
longest main-thread stall) and the main thread's CPU seconds from Ctrl+V until the paste has settled (the window
marked changed, or the alert shown, and the main thread idle again); for the document, the main thread's CPU seconds
from the launch until the window is drawn and idle, and the longest stall once the window is there. A paste the
program refuses says so. The load (`uptime`) is printed first: compare figures of one run only.

Usage: xvfb_run.py -s "-screen 0 1600x1000x24" python3 paste_text_main_thread.py <fablemark> <window_ping>
       [<kilobytes> ...]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'app'))
from lifecycle_test import Program, main_thread_cpu, marked, press, window_named  # noqa: E402
from paste_picture_main_thread import settled_cpu  # noqa: E402
from smoke_test import wait_for  # noqa: E402
from documents_test import dialogs_of  # noqa: E402
import fmd_fixtures  # noqa: E402 (tests/support, on the path lifecycle_test sets)

SMOKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'app', 'Smoke.fmd')
WORDS = ('the quick brown fox jumps over a lazy dog while designers build animated prototypes of screens and '
         'layers that move between states with eased and spring transitions').split()


def prose(size, seed=1):
    """About `size` bytes of English-like prose in paragraphs of a few sentences."""
    rnd = random.Random(seed)
    parts, total = [], 0
    while total < size:
        sentence = ' '.join(rnd.choice(WORDS) for _ in range(rnd.randint(6, 18))).capitalize() + '. '
        if rnd.random() < 0.15:
            sentence += '\n'
        parts.append(sentence)
        total += len(sentence)
    return ''.join(parts)[:size]


def browser_html(size, seed=1):
    """At most `size` bytes of HTML as a browser puts a selection of a page on the clipboard."""
    rnd = random.Random(seed)
    parts = ['<meta charset="utf-8"><div style="color: rgb(32, 33, 36); font-family: Roboto, Arial, sans-serif; '
             'font-size: 16px; font-style: normal; font-weight: 400; letter-spacing: normal;">']
    total = len(parts[0]) + len('</div>')
    while True:
        words = ' '.join(rnd.choice(WORDS) for _ in range(rnd.randint(6, 18)))
        piece = ('<p style="margin: 0px 0px 12px; padding: 0px; line-height: 1.5;"><span style="font-weight: 400; '
                 'color: rgb(60, 64, 67);">%s</span> <a href="https://example.org/%d" style="color: rgb(26, 115, '
                 '232); text-decoration: none;">%s</a>.</p>' % (words.capitalize(), rnd.randint(0, 99999),
                                                                rnd.choice(WORDS)))
        if total + len(piece) > size:
            break
        parts.append(piece)
        total += len(piece)
    parts.append('</div>')
    return ''.join(parts)


def longest_of(ping):
    out, _ = ping.communicate(timeout=120)
    return float(out.split()[0]) / 1000


def paste_run(app, ping_binary, work, kind, data):
    document = os.path.join(work, 'Smoke.fmd')
    shutil.copyfile(SMOKE, document)
    program = Program(app, work, [document])
    source = os.path.join(work, 'clip')
    with open(source, 'wb') as f:
        f.write(data)
    owner = None
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        settled_cpu(program.pid, quiet=1.0)
        owner = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-t',
                                  'text/html' if kind == 'html' else 'UTF8_STRING', '-i', source],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for('the clipboard', lambda: owner.poll() is None and subprocess.run(
            ['xclip', '-o', '-selection', 'clipboard', '-t', 'TARGETS'], capture_output=True).returncode == 0)
        before = main_thread_cpu(program.pid)
        ping = subprocess.Popen([ping_binary, str(wid)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        press(wid, 'ctrl+v')
        refused = wait_for('the paste', lambda: 'refused' if dialogs_of(program.pid) else
                           ('pasted' if marked(program.pid, wid) else None), deadline=600)
        spent = settled_cpu(program.pid) - before
        return refused, spent, longest_of(ping)
    finally:
        if owner:
            owner.kill()
            owner.wait()
        program.close()


def open_run(app, ping_binary, work, text):
    document = os.path.join(work, 'Text.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.text_document(text))
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Text.fmd'), deadline=600)
        ping = subprocess.Popen([ping_binary, str(wid)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        spent = settled_cpu(program.pid)
        return spent, longest_of(ping)
    finally:
        program.close()


def main():
    app, ping_binary = sys.argv[1], sys.argv[2]
    sizes = [int(k) * 1000 for k in sys.argv[3:]] or [50, 100, 200, 400]
    print('load: %s' % open('/proc/loadavg').read().strip(), flush=True)
    for size in sizes:
        for kind in ('plain', 'html'):
            work = tempfile.mkdtemp(prefix='fablemark-text-')
            try:
                data = (prose(size) if kind == 'plain' else browser_html(size)).encode()
                outcome, spent, longest = paste_run(app, ping_binary, work, kind, data)
                print('paste %s %d KB: %s; main thread %.2f s of CPU; longest stall %.2f s (load %s)'
                      % (kind, size // 1000, outcome, spent, longest, open('/proc/loadavg').read().split()[0]),
                      flush=True)
            finally:
                shutil.rmtree(work, ignore_errors=True)
        work = tempfile.mkdtemp(prefix='fablemark-text-')
        try:
            spent, longest = open_run(app, ping_binary, work, prose(size))
            print('open a document of %d KB of text: main thread %.2f s of CPU to idle; longest stall after the window '
                  'showed %.2f s (load %s)' % (size // 1000, spent, longest, open('/proc/loadavg').read().split()[0]),
                  flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
