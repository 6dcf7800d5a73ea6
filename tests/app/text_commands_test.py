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
  field-paste-silent-owner  another program owns the clipboard and never answers: Ctrl+V in the in-place text editor
                       (then typing there), Ctrl+V in the inspector's X field and a right-click on it (the field's
                       menu opens, Escape closes it), Escape out of the field and Escape again, which cancels the
                       paste still waiting. The window answers throughout, and the saved document holds the typed text.
  field-paste-served   another program's text pastes into the field it was asked in: into the in-place text editor
                       (xclip), saved; a text that would make the layer's text longer than a text layer takes is refused
                       there by the editor ("The Text Is Too Long", an alert); one longer than a field's paste reads
                       is refused in the Y field ("The Text Is Too Large"); into the inspector's X field while the
                       owner holds the text back (tests/support/clipboard_owner.cpp, held), the keyboard moved on to
                       the W field before it comes: it lands after the 1 typed there before, the layer's left edge
                       at 142.

Usage: tests/support/xvfb_run.py -s "-screen 0 1600x1000x24" python3 text_commands_test.py <fablemark>
       <clipboard_owner> <window_ping> <case>
Every wait polls for its condition with a generous deadline; nothing relies on a fixed sleep.
"""
import os
import plistlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke_test import run, screenshot, wait_for, windows_of  # noqa: E402
from lifecycle_test import (Program, click, expect, main_thread_cpu, marked, press, quit_with_ctrl_q,  # noqa: E402
                            window_named, write_file)
from documents_test import answer, dialogs_of  # noqa: E402
from clipboard_test import Owner, Ping, logged, texts_in  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import fmd_fixtures  # noqa: E402

LONGEST_STALL_MS = 2000  # a second's aim, with a margin for a loaded machine
MOST_TEXT_BYTES = 200000  # what a text layer takes (platform/text's mostLaidOutTextBytes)
EDIT_REFUSED = 'edit: a text of'
PASTE_REFUSED = 'paste: '
FIELD_REFUSED = 'a text field takes at most'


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


def open_text_document(app, work, name, text='Hello'):
    """The program on a new document `name` of one text layer holding `text`, come to rest: (program, its window,
    the document's path)."""
    document = text_document(work, name, text)
    program = Program(app, work, [document])
    try:
        wid = wait_for('the document window', lambda: window_named(program.pid, name))
        settle(program)
    except BaseException:
        program.close()
        raise
    return program, wid, document


def expect_saved_and_quit(program, wid, document, pinger, what, texts):
    """Ctrl+S: the document saved holds the text layers' `texts`, the window answered `pinger` throughout; Ctrl+Q."""
    saved = saved_texts(program, wid, document)
    expect_answering(what, pinger.longest())
    expect(saved == texts, 'the saved texts are %s' % saved)
    quit_with_ctrl_q(program, wid)


def expect_answering(what, pings, most=LONGEST_STALL_MS):
    """The window answered the pings (Ping.longest's answer), none waiting `most` ms or more."""
    longest, answers = pings
    print('%s: the window answered %d pings, the longest after %.0f ms' % (what, answers, longest))
    expect(answers > 0 and longest < most,
           'the window left a ping unanswered for %.0f ms (%d answers)' % (longest, answers))


def case_typing_silent_owner(app, work, owner, ping):
    program, wid, document = open_text_document(app, work, 'Typing.fmd')
    try:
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
            expect_saved_and_quit(program, wid, document, pinger, 'typed in place', ['typed in place'])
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
        # Laid out whole, its first drawing alone held the window for over a minute.
        expect_answering('a document of 20 MB of text', pinger.longest(), most=15000)
        expect(EDIT_REFUSED in logged(program), 'the program did not log "%s"' % EDIT_REFUSED)
        answer(program, alert)
        press(wid, 'Right')  # moves the layer: something to save
        wait_for('the move', lambda: marked(program.pid, wid))
        texts = saved_texts(program, wid, document)
        expect(texts == [text], 'the saved text is not the whole text (%s)' % [len(t) for t in texts])
        quit_with_ctrl_q(program, wid)
    finally:
        program.close()


def end(process):
    """Kills a helper that still runs (xclip owning the clipboard) and reaps it."""
    if process:
        process.kill()
        process.wait()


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
        expect_answering('a text past the limit pasted', pinger.longest())
        expect(PASTE_REFUSED in logged(program), 'the program did not log "%s"' % PASTE_REFUSED)
        answer(program, alert)
        expect(not marked(program.pid, wid), 'something was pasted')
        end(owner)

        text = prose(MOST_TEXT_BYTES, seed=2)
        owner = serve_text(work, text)
        press(wid, 'ctrl+v')
        wait_for('the paste', lambda: marked(program.pid, wid), deadline=300)
        expect(not dialogs_of(program.pid), 'an alert came')
        expect(text in saved_texts(program, wid, document), 'the text at the limit was not saved whole')
        quit_with_ctrl_q(program, wid)
    finally:
        end(owner)
        program.close()


def inspector_field(wid, row, column=0):
    """The middle of the inspector's number field in `row` (0: X and Y, 1: W and H) and `column` (0: X, W), found
    below the top of the inspector's white panel."""
    x, y = window_position(wid)
    width, _, pixels = screenshot()

    def white(yy):
        at = (yy * width + x + 220) * 3
        return pixels[at:at + 3] == b'\xff\xff\xff'
    top = next(yy for yy in range(y, y + 300) if white(yy))
    return x + 45 + 138 * column, top + 9 + 28 * row


def text_layer_frame(path):
    """The centre and width of the text layer in a saved document: (position.x, size.width)."""
    with open(path, 'rb') as f:
        objects = plistlib.load(f)['$objects']
    layer = next(o for o in objects if isinstance(o, dict) and '$class' in o and 'text' in o)
    return layer.get('position.x'), layer.get('size.width')


def case_field_paste_silent_owner(app, work, owner, ping):
    program, wid, document = open_text_document(app, work, 'Fields.fmd')
    try:
        x_field = inspector_field(wid, 0)
        with Owner(owner, 'silent'):
            pinger = Ping(ping, wid)
            edit_in_place(wid)
            run('xdotool', 'key', 'ctrl+v')
            run('xdotool', 'type', '--delay', '100', 'typed')
            run('xdotool', 'key', 'Escape')  # commits
            wait_for('the commit', lambda: marked(program.pid, wid))
            click(*x_field)
            run('xdotool', 'key', 'ctrl+v')  # replaces the paste still waiting
            menus_before = set(windows_of(program.pid))
            run('xdotool', 'click', '3')
            wait_for('the field\'s context menu', lambda: set(windows_of(program.pid)) - menus_before)
            run('xdotool', 'key', 'Escape')
            wait_for('the menu to close', lambda: not set(windows_of(program.pid)) - menus_before)
            # Escape leaves the field; outside a text field Escape cancels the waiting paste.
            run('xdotool', 'key', 'Escape', 'Escape')
            wait_for('the paste cancelled', lambda: 'paste: cancelled' in logged(program))
            expect_saved_and_quit(program, wid, document, pinger, 'pasted into fields from a silent owner', ['typed'])
    finally:
        program.close()


def case_field_paste_served(app, work, owner_binary, ping):
    program, wid, document = open_text_document(app, work, 'Fields.fmd')
    owner = None
    try:
        pinger = Ping(ping, wid)
        # The in-place text editor (its text all selected) takes the text pasted.
        owner = serve_text(work, 'Pasted text')
        edit_in_place(wid)
        run('xdotool', 'key', 'ctrl+v')
        wait_for('the paste', lambda: 'paste: 11 bytes of text into a text field' in logged(program))
        run('xdotool', 'key', 'Escape')  # commits
        wait_for('the commit', lambda: marked(program.pid, wid))
        end(owner)
        # A text the reader takes whole, but the editor refuses: beside the text kept it passes what a layer takes.
        owner = serve_text(work, prose(MOST_TEXT_BYTES - 3))
        edit_in_place(wid)
        run('xdotool', 'key', 'ctrl+End')
        shown = set(dialogs_of(program.pid))
        run('xdotool', 'key', 'ctrl+v')
        alert = wait_for('the editor\'s alert', lambda: new_dialog(program, shown))
        answer(program, alert)
        expect(FIELD_REFUSED not in logged(program), 'the reader refused the text, not the editor')
        end(owner)
        # A text longer than a field's paste reads, into the Y field: refused by the reader, with an alert.
        owner = serve_text(work, prose(MOST_TEXT_BYTES + 1))
        click(*inspector_field(wid, 0, 1))
        shown = set(dialogs_of(program.pid))
        run('xdotool', 'key', 'ctrl+v')
        alert = wait_for('the reader\'s alert', lambda: new_dialog(program, shown))
        answer(program, alert)
        expect(FIELD_REFUSED in logged(program), 'the program did not log "%s"' % FIELD_REFUSED)
        end(owner)
        owner = None
        # The X field, set to 1, asks for "42", which the owner holds back until the keyboard is in the W field: it
        # lands after the 1, where the cursor is once the field has lost the keyboard (and its selection).
        with Owner(owner_binary, 'held', text='42') as held:
            click(*inspector_field(wid, 0))
            run('xdotool', 'key', 'ctrl+a', '1', 'Return', 'ctrl+a', 'ctrl+v')
            held.wait_said(b'held', 1)
            click(*inspector_field(wid, 1))
            held.release()
            wait_for('the X field\'s paste', lambda: 'paste: 2 bytes of text into a text field' in logged(program))
            saved = saved_texts(program, wid, document)
        expect_answering('pasted into fields', pinger.longest())
        x, width = text_layer_frame(document)
        expect(saved == ['Pasted text'], 'the saved texts are %s' % saved)
        expect(x - width / 2 == 142, 'the layer\'s left edge is at %s' % (x - width / 2))
        quit_with_ctrl_q(program, wid)
    finally:
        end(owner)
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
        elif name == 'field-paste-silent-owner':
            case_field_paste_silent_owner(app, work, owner, ping)
        elif name == 'field-paste-served':
            case_field_paste_served(app, work, owner, ping)
        else:
            raise SystemExit('no case %s' % name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('%s passed' % name, flush=True)


if __name__ == '__main__':
    main()
