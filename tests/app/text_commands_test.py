#!/usr/bin/env python3
"""Text on the canvas and the Edit commands in the running program, on a real X server without a window manager (run
under tests/support/xvfb_run.py), one case per run:

  typing-silent-owner  another program owns the clipboard and never answers (tests/support/clipboard_owner.cpp,
                       silent): a text layer is edited in place (Ctrl+A, Return, Return), keys are typed, the Edit
                       menu and the editor's context menu are opened and closed, Escape commits and Ctrl+S saves.
                       The window answers throughout (tests/support/window_ping.cpp: no ping waits 2 s), and the
                       saved document holds the typed text.
  long-text-document   a document whose text layer holds 20 MB of text opens, drawn, with the window answering; an
                       edit in place of that layer is refused with an alert, and after a move of the layer and Ctrl+S
                       the saved document still holds the whole text.
  long-text-paste      a text longer than a text layer takes, on another program's clipboard (xclip), is refused with
                       an alert, nothing pasted, the window answering; a text of exactly the limit then pastes and
                       is saved whole.

Usage: tests/support/xvfb_run.py -s "-screen 0 1600x1000x24" python3 text_commands_test.py <fablemark>
       <clipboard_owner> <window_ping> <case>
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke_test import run, wait_for, windows_of  # noqa: E402
from lifecycle_test import (Program, expect, main_thread_cpu, marked, press, quit_with_ctrl_q, window_named,  # noqa: E402
                            write_file)
from documents_test import answer, dialogs_of  # noqa: E402
from clipboard_test import Owner, Ping, logged, texts_in  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import fmd_fixtures  # noqa: E402

LONGEST_STALL_MS = 2000  # a second's aim, with a margin for a loaded machine
MOST_TEXT_BYTES = 200000  # what a text layer takes (platform/text's mostLaidOutTextBytes)
EDIT_REFUSED = 'edit: a text of'
PASTE_REFUSED = 'paste: '


def prose(size, seed=1):
    """`size` bytes of words and line breaks, ASCII."""
    rnd = random.Random(seed)
    words = 'layer screen spring tap prototype animate ease artboard component driver'.split()
    parts, total = [], 0
    while total < size:
        word = rnd.choice(words) + ('\n' if rnd.random() < 0.05 else ' ')
        parts.append(word)
        total += len(word)
    return ''.join(parts)[:size]


def text_document(work, name, text):
    return write_file(os.path.join(work, name), fmd_fixtures.text_document(text))


def settle(program, quiet=1.0, deadline=300):
    """Waits until the main thread has used no CPU for `quiet` seconds."""
    end = time.monotonic() + deadline
    last, since = main_thread_cpu(program.pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = main_thread_cpu(program.pid)
        if now - last > 0.02:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
    raise SystemExit('the program did not come to rest')


def new_dialog(program, shown):
    expect(program.alive(), 'the program died (status %s)' % program.process.poll())
    return next((d for d in dialogs_of(program.pid) if d not in shown), None)


def edit_in_place(wid):
    """Select All (the document opens with its screen selected: the screen's layers, the text), Return (edits it in
    place)."""
    for key in ('ctrl+a', 'Return'):
        press(wid, key)


def window_position(wid):
    """The top-left corner of the window's inside on the screen."""
    out = run('xdotool', 'getwindowgeometry', '--shell', str(wid)).stdout
    fields = dict(line.split('=', 1) for line in out.split())
    return int(fields['X']), int(fields['Y'])


def saved_texts(program, wid, document):
    press(wid, 'ctrl+s')
    wait_for('the save', lambda: not marked(program.pid, wid))
    return texts_in(document)


def case_typing_silent_owner(app, work, owner, ping):
    document = text_document(work, 'Typing.fmd', 'Hello')
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Typing.fmd'))
        settle(program)
        with Owner(owner, 'silent'):
            pinger = Ping(ping, wid)
            edit_in_place(wid)
            # Keys go where the keyboard is (a menu while one is open), the window's focus left as it is.
            run('xdotool', 'type', '--delay', '100', 'typed')
            menus_before = set(windows_of(program.pid))
            x, y = window_position(wid)
            # The editor's context menu (the Menu key; Escape closes it), then the Edit menu (a click on its title in
            # the menu bar, and another: Escape would leave the menu bar holding the keyboard).
            edit_title = ('mousemove', str(x + 57), str(y + 9), 'click', '1')
            for what, opening, closing in (('context menu', ('key', 'Menu'), ('key', 'Escape')),
                                           ('Edit menu', edit_title, edit_title)):
                run('xdotool', *opening)
                wait_for('the ' + what, lambda: set(windows_of(program.pid)) - menus_before)
                run('xdotool', *closing)
                wait_for('the %s to close' % what, lambda: not set(windows_of(program.pid)) - menus_before)
            run('xdotool', 'type', '--delay', '100', ' in place')
            run('xdotool', 'key', 'Escape')  # commits
            wait_for('the commit', lambda: marked(program.pid, wid))
            texts = saved_texts(program, wid, document)
            longest, answers = pinger.longest()
        print('typed in place: the window answered %d pings, the longest after %.0f ms' % (answers, longest))
        expect(texts == ['typed in place'], 'the saved texts are %s' % texts)
        expect(answers > 0 and longest < LONGEST_STALL_MS,
               'the window left a ping unanswered for %.0f ms (%d answers)' % (longest, answers))
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def case_long_text_document(app, work, ping):
    text = prose(20 * 1000 * 1000)
    document = text_document(work, 'Long.fmd', text)
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Long.fmd'))
        pinger = Ping(ping, wid)
        settle(program)
        shown = set(dialogs_of(program.pid))
        edit_in_place(wid)
        alert = wait_for('the alert', lambda: new_dialog(program, shown))
        longest, answers = pinger.longest()
        print('a document of 20 MB of text: the window answered %d pings, the longest after %.0f ms'
              % (answers, longest))
        # Laid out whole, its first drawing alone held the window for over a minute.
        expect(answers > 0 and longest < 15000,
               'the window left a ping unanswered for %.0f ms (%d answers)' % (longest, answers))
        expect(EDIT_REFUSED in logged(program), 'the program did not log "%s"' % EDIT_REFUSED)
        answer(program, alert)
        press(wid, 'Right')  # moves the layer: something to save
        wait_for('the move', lambda: marked(program.pid, wid))
        texts = saved_texts(program, wid, document)
        expect(texts == [text], 'the saved text is not the whole text (%s)' % [len(t) for t in texts])
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def serve_text(work, text):
    """xclip owning the clipboard with `text` as UTF8_STRING."""
    source = write_file(os.path.join(work, 'clip.txt'), text.encode())
    owner = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-t', 'UTF8_STRING', '-i', source],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for('the clipboard', lambda: 'UTF8_STRING' in subprocess.run(
        ['xclip', '-o', '-selection', 'clipboard', '-t', 'TARGETS'], capture_output=True, text=True).stdout)
    return owner


def case_long_text_paste(app, work, ping):
    document = os.path.join(work, 'Smoke.fmd')
    shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'Smoke.fmd'), document)
    program = Program(app, work, [document])
    owner = None
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, 'Smoke.fmd'))
        settle(program)
        owner = serve_text(work, prose(MOST_TEXT_BYTES + 1))
        pinger = Ping(ping, wid)
        shown = set(dialogs_of(program.pid))
        press(wid, 'ctrl+v')
        alert = wait_for('the alert', lambda: new_dialog(program, shown))
        longest, answers = pinger.longest()
        print('a text past the limit pasted: the window answered %d pings, the longest after %.0f ms'
              % (answers, longest))
        expect(answers > 0 and longest < LONGEST_STALL_MS,
               'the window left a ping unanswered for %.0f ms (%d answers)' % (longest, answers))
        expect(PASTE_REFUSED in logged(program), 'the program did not log "%s"' % PASTE_REFUSED)
        answer(program, alert)
        expect(not marked(program.pid, wid), 'something was pasted')
        owner.kill()
        owner.wait()

        text = prose(MOST_TEXT_BYTES, seed=2)
        owner = serve_text(work, text)
        press(wid, 'ctrl+v')
        wait_for('the paste', lambda: marked(program.pid, wid), deadline=300)
        expect(not dialogs_of(program.pid), 'an alert came')
        expect(text in saved_texts(program, wid, document), 'the text at the limit was not saved whole')
        quit_with_ctrl_q(program, wid)
    finally:
        if owner:
            owner.kill()
            owner.wait()
        program.close()


def main():
    app, owner, ping, name = sys.argv[1:5]
    work = tempfile.mkdtemp(prefix='fablemark-text-')
    try:
        if name == 'typing-silent-owner':
            case_typing_silent_owner(app, work, owner, ping)
        elif name == 'long-text-document':
            case_long_text_document(app, work, ping)
        elif name == 'long-text-paste':
            case_long_text_paste(app, work, ping)
        else:
            raise SystemExit('no case %s' % name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('%s passed' % name, flush=True)


if __name__ == '__main__':
    main()
