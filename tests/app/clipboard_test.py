#!/usr/bin/env python3
"""Ctrl+V in the running program from another program's clipboard, on a real X server without a window manager (run
under tests/support/xvfb_run.py), the clipboard owned by tests/support/clipboard_owner.cpp in a mode of its own per
case:

  picture-beside-text   a PNG that does not decode (its header says 10,000 x 10,000 pixels, its data holds 10 rows)
                        offered with text: the text is pasted (saved as a text layer holding it), no picture, no alert.
  withheld-beside-text  a picture the owner lists and never sends, offered with text: once the picture is given up
                        (after 60 s without an answer), the text is pasted; no alert.
  undecodable-picture   the PNG alone: "The picture could not be read", nothing pasted.
  never-answers         an owner that answers nothing, not even what it holds: "The clipboard could not be read" once
                        it is given up (after 60 s).
  endless               a picture sent in pieces without end: "The Picture Is Too Large" once they pass what a paste
                        reads (512 MiB); the program's memory grows by no more than that and a few pieces (32 MB).
  huge                  a transfer of 0xFFFFFFFF bytes announced, the program under an address-space limit 2 GiB above
                        what it holds (RLIMIT_AS, as `ulimit -v` sets it): "The Picture Is Too Large" at once.
  dies                  the owner ends in the middle of its pieces: "The clipboard could not be read" at once, not
                        after 60 s, saying the owner did not send it.
  mistyped              a piece of another type among the picture's: "The clipboard could not be read" at once,
                        saying the owner sent it garbled.
  breaks                the owner has the X server close the program's connection that asks for the picture: "The
                        clipboard could not be read" at once, saying the connection to the display failed; the program
                        goes on (its own connection to the display is another).
  refuses               the owner lists a picture and text and refuses to send either: "The clipboard could not be
                        read" at once, saying the owner refused to send it (the paste did nothing, without a word).
  many-kinds            the owner lists more kinds of data than a paste reads: "The clipboard could not be read" at
                        once, saying so (the alert said the owner did not send it).

Throughout, the window answers (tests/support/window_ping.cpp pings it as a window manager does: the longest wait for
an answer stays under 2 s, a second's aim with a margin for a loaded machine); at the end the program is alive and
quits with Ctrl+Q. Which alert came is read from the line the program logs with it.

Usage: tests/support/xvfb_run.py -s "-screen 0 1600x1000x24" python3 clipboard_test.py <fablemark> <fixture.fmd>
       <clipboard_owner> <window_ping> <case>
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep.
"""
import os
import plistlib
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke_test import DEADLINE, layers_in, wait_for, windows_of  # noqa: E402
from lifecycle_test import Program, expect, marked, press, quit_with_ctrl_q, window_named, write_file  # noqa: E402
from documents_test import answer, dialogs_of, peak_mb  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import fmd_fixtures  # noqa: E402

PATIENCE = 60  # seconds the program waits for a piece
LONGEST_STALL_MS = 2000
MOST_PICTURE_MB = 512  # what a paste reads of a picture

UNREADABLE = 'paste: the clipboard could not be read'
NOT_SENT = UNREADABLE + ': its owner did not send it'
GARBLED = UNREADABLE + ': its owner sent part of it as another type of data'
CONNECTION = UNREADABLE + ': the connection to the display failed'
REFUSED = UNREADABLE + ': its owner refused to send it'
MANY_KINDS = UNREADABLE + ': its owner offers more kinds of data than a paste reads'
UNDECODABLE = 'paste: the clipboard\'s picture could not be read'
TOO_LARGE = 'is larger than a paste reads'


class Owner:
    """tests/support/clipboard_owner in `mode`, owning the clipboard from the start of the block."""

    def __init__(self, binary, mode, picture=None, text=None):
        arguments = [binary, mode, picture or '-'] + ([text] if text else [])
        self.process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.mode, self.said = mode, b''
        self.wait_said(b'owning', 1, 60)

    def wait_said(self, word, count, deadline=DEADLINE):
        """Waits until the owner has said `word` `count` times (held: the requests it holds)."""
        end = time.monotonic() + deadline
        while self.said.split().count(word) < count:
            ready, _, _ = select.select([self.process.stdout], [], [], max(0, end - time.monotonic()))
            chunk = self.process.stdout.read1(64) if ready else b''
            if not chunk:
                raise SystemExit('the clipboard owner (%s) did not say "%s"' % (self.mode, word.decode()))
            self.said += chunk

    def release(self):
        """Held: answers the requests held so far."""
        self.process.stdin.write(b'send\n')
        self.process.stdin.flush()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.wait()


class Ping:
    """tests/support/window_ping on the window until `longest` is asked."""

    def __init__(self, binary, wid):
        self.process = subprocess.Popen([binary, str(wid)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def longest(self):
        """The longest wait for an answer, in ms, and the number of answers."""
        out, _ = self.process.communicate(timeout=60)
        longest, answers = out.split()
        return float(longest), int(answers)


def logged(program):
    text = ''
    for path in (program.log_path, program.log_file()):
        if os.path.exists(path):
            with open(path, errors='replace') as f:
                text += f.read()
    return text


def texts_in(path):
    """The texts of the text layers of a saved document."""
    with open(path, 'rb') as f:
        objects = plistlib.load(f)['$objects']
    held = [o['text'] for o in objects if isinstance(o, dict) and '$class' in o and 'text' in o]
    return [objects[t.data] if isinstance(t, plistlib.UID) else t for t in held]


def vm_size(pid):
    with open('/proc/%d/status' % pid) as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith('VmSize:'))


def paste(app, work, document, owner, ping, mode, picture=None, text=None, told=None, after=(0, 0),
          address_space=None):
    """Ctrl+V while `owner` in `mode` holds the clipboard. With `told` (the line logged with the alert), waits for the
    alert `after` seconds (at least, below) after Ctrl+V and answers it; else waits for the window to be marked
    changed. With `address_space`, the program's address space is limited to that many bytes more than it holds
    before the paste (RLIMIT_AS, as `ulimit -v` sets it). Answers the program, its window and the program's peak
    memory (MB) before the paste."""
    program = Program(app, work, [document])
    try:
        return paste_into(program, owner, ping, mode, picture, text, told, after, address_space)
    except BaseException:
        program.close()
        raise


def paste_into(program, owner, ping, mode, picture, text, told, after, address_space):
    wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
    before = peak_mb(program.pid)
    if address_space:
        limit = vm_size(program.pid) + address_space
        resource.prlimit(program.pid, resource.RLIMIT_AS, (limit, limit))
    shown = set(dialogs_of(program.pid))
    with Owner(owner, mode, picture, text):
        pinger = Ping(ping, wid)
        press(wid, 'ctrl+v')
        start = time.monotonic()
        if told:
            def alert():
                expect(program.alive(), 'the program died (status %s)' % program.process.poll())
                return next((d for d in dialogs_of(program.pid) if d not in shown), None)
            found = wait_for('the alert', alert, deadline=after[1] + 60)
        else:
            found = None
            wait_for('the paste', lambda: marked(program.pid, wid) or not program.alive(), deadline=after[1] + 60)
        took = time.monotonic() - start
        longest, answers = pinger.longest()
        print('%s: after %.1f s; the window answered %d pings, the longest after %.0f ms; peak %d MB (%d MB before)'
              % (mode, took, answers, longest, peak_mb(program.pid), before), flush=True)
        expect(program.alive(), 'the program died (status %s)' % program.process.poll())
        expect(answers > 0 and longest < LONGEST_STALL_MS,
               'the window left a ping unanswered for %.0f ms (%d answers)' % (longest, answers))
        expect(after[0] <= took < after[1], 'it took %.1f s, not between %s and %s s' % (took, after[0], after[1]))
        if told:
            expect(told in logged(program), 'the program did not log "%s"' % told)
            answer(program, found)
    return program, wid, before


def expect_text_pasted(program, wid, document, text):
    expect(not dialogs_of(program.pid), 'an alert came')
    layers = layers_in(document)
    press(wid, 'ctrl+s')
    wait_for('the save', lambda: len(layers_in(document)) == len(layers) + 1)
    expect(text in texts_in(document), 'the text was not pasted: the texts are %s' % texts_in(document))
    expect(not [n for n in layers_in(document) if n.startswith('Picture') or n.startswith('Image')],
           'a picture was pasted: %s' % layers_in(document))


def case(app, work, document, owner, ping, name):
    damaged = write_file(os.path.join(work, 'damaged.png'), fmd_fixtures.cut_short_png(10000, 10000, 10))
    noisy = write_file(os.path.join(work, 'noisy.png'), os.urandom(1 << 22))  # pieces to break off
    text = 'Pasted beside the picture'
    if name == 'picture-beside-text':
        program, wid, _ = paste(app, work, document, owner, ping, 'serve', damaged, text, after=(0, 30))
        expect_text_pasted(program, wid, document, text)
    elif name == 'withheld-beside-text':
        program, wid, _ = paste(app, work, document, owner, ping, 'withhold-picture', damaged, text,
                                after=(PATIENCE - 5, PATIENCE + 60))
        expect_text_pasted(program, wid, document, text)
    elif name == 'undecodable-picture':
        program, wid, _ = paste(app, work, document, owner, ping, 'serve', damaged, told=UNDECODABLE, after=(0, 30))
    elif name == 'never-answers':
        program, wid, _ = paste(app, work, document, owner, ping, 'silent', told=NOT_SENT,
                                after=(PATIENCE - 5, PATIENCE + 60))
    elif name == 'endless':
        program, wid, before = paste(app, work, document, owner, ping, 'endless', told=TOO_LARGE, after=(0, 120))
        grown = peak_mb(program.pid) - before
        expect(grown < MOST_PICTURE_MB + 32, 'the paste took %d MB more than before' % grown)
    elif name == 'huge':
        # Room for the paste's work (a thread, a picture), not for what the owner announces.
        program, wid, _ = paste(app, work, document, owner, ping, 'huge', told=TOO_LARGE, after=(0, 30),
                                address_space=2 << 30)
    elif name in ('dies', 'mistyped', 'breaks'):
        told = {'dies': NOT_SENT, 'mistyped': GARBLED, 'breaks': CONNECTION}[name]
        program, wid, _ = paste(app, work, document, owner, ping, name, noisy, told=told, after=(0, 30))
    elif name in ('refuses', 'many-kinds'):
        told = {'refuses': REFUSED, 'many-kinds': MANY_KINDS}[name]
        program, wid, _ = paste(app, work, document, owner, ping, name, noisy, text, told=told, after=(0, 30))
    else:
        raise SystemExit('no case %s' % name)
    try:
        if name not in ('picture-beside-text', 'withheld-beside-text'):
            expect(not marked(program.pid, wid), 'something was pasted')
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def main():
    app, fixture, owner, ping, name = sys.argv[1:6]
    work = tempfile.mkdtemp(prefix='fablemark-clip-')
    try:
        document = os.path.join(work, 'Smoke.fmd')
        shutil.copyfile(fixture, document)
        case(app, work, document, owner, ping, name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('%s passed' % name, flush=True)


if __name__ == '__main__':
    main()
