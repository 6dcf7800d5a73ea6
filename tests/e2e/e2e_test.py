#!/usr/bin/env python3
"""The program driven as a user drives it, on a private X server with real X input, its results read from saved
files, exported media and screenshots.

Usage: e2e_test.py <fablemark> [--no-window-manager] [--only NAME[,NAME...]] [--folder-prefix TEXT]
                   [--file-manager build/tests/e2e/fablemark-e2e-file-manager]

Flows:
  editing       a new document; a rectangle and a text layer drawn; an inspector edit undone and redone; a second
                screen; a tap event made at the canvas's event button; a spring set in the curve popover; the
                preview played and tapped; MP4 and GIF recordings; Save As, quit, reopen clear of the attached
                preview; a damaged file handed to the running program; copies of the saved document whose screens'
                list is damaged handed over, refused, and left as they were by a save and the quit.
  detached      Side by Side leaves the keyboard with the document window; a recording with the preview in a
                window of its own lasts until the user stops it; the keyboard is back after its sheet.
  startup       later launches while the first one shows a start-up alert hand their files over to it; after a
                start-up alert, and after a chain of them, the keyboard is on a document window.
  viewer_app    the viewer application exported from the Export menu, moved, started from its launcher and played.
  canvas_keys   every key of the canvas pressed on the keyboard: an event arrow just clicked removed with Delete, and
                with Backspace; Tab and Shift+Tab make the next and the previous screen current; Return and keypad
                Enter select a screen's topmost layer; a digit sets its opacity; Space held hides the hover outline;
                Shift+arrows move the layer. A click on a check box or a pop-up, or Alt alone, leaves the keyboard
                with the canvas. Escape closes the trigger picker and leaves the selection; keys pressed while the
                mouse button is held on the attached preview reach nothing. Results read from screenshots and the
                saved document.
  held_keys     z and Space held with Ctrl, Shift or Alt, pressed in either order, zoom and pan on the canvas, the
                timeline and the drivers panel; tapped around a modifier they are let go, and plain clicks select.
  durations     one recording exported as MP4 and as GIF, of equal duration.
  text          text typed in place from a wider selection (Select All then Return, a double click among the
                selected) keeps every layer; undo holds text changes only; a double click and Escape without typing
                commit the text as one step that fits its box; text being typed at quit is saved; a right click in
                the in-place editor opens its menu alone, and after Escape typing goes on.
  component     a drag inside an entered component moves the playing preview before mouse-up; "Back to Parent"
                at the canvas's top-left in an 800-pixel window with both panels open, and it works.
  keys          Ctrl+Z / Ctrl+Shift+Z right after Return in a number field; number fields emptied and left with
                Return, Tab or a click store 0, one step each; hex typed in the colour popover; the
                keyboard after closing a second window; Ctrl+R, Ctrl+Shift+E and Ctrl+Q in the detached preview.
  typed_values  a number typed into the inspector's X field without Return is kept, on its layer, by Ctrl+S, Ctrl+D,
                the preview's Restart, the window's close button (the close request without a window manager) and
                Ctrl+Q.
  screen_row    Ctrl+Right on a screen, a rectangle inserted, Undo all the way: the saved screens stand where they
                were opened; the screens copied and pasted join the row evenly, on the canvas and in the file.
  side_by_side  Side by Side places both windows' whole frames side by side in the screen's work area; Attach
                Preview afterwards keeps everything on the screen.
  draw          a rectangle dragged out at actual size in coarse motion events has exactly the dragged size.
  reveal        with no file manager, an export and Help > Tutorials say where the page is; the opener's
                complaints go to the log, not the terminal.
  export_notice with no file manager and a slow opener, the web page, the viewer application and the selection's
                images each end with a notice of where they went.
  detached_notice  with the preview Side by Side, the web page exported from the toolbar and from the menu bar: its
                notice opens above the document window and the preview's, with the keyboard.
  asset_paste   another program's picture pasted onto the canvas and into the inspector's asset well; a 300 x 300
                H.264 clip chosen as the layer's media plays, and the document holding it opens again; a clip whose
                timestamps start 5 s after 0 loops as one starting at 0, its page gives its duration, its
                recording has its tone.
  loupe         the colour popover's eyedropper on a display without a compositor: the loupe is a circle, its
                corners show the canvas; Escape cancels the pick.
  component_preview  Create Component, Ctrl+Z, Ctrl+Shift+Z, Ctrl+Z: the attached preview as it was, and after
                Restart.
  window_resize the document window resized from outside keeps the attached preview at the canvas's corner.
  component_link inside a component: the picker's "Messages from Parent" clear of its "+"; the parent strip of a
                link drag 20 points in from the canvas's top-left corner, framed, also after the window is resized.
  highlight     the README's prototype (a tapped rectangle with the text "Next" on it) with Highlight Interactive
                Areas on: a click on an empty place of the still preview, attached and Side by Side, flashes the
                rectangle, which fades back to its fill over looks that span more than half a second.
  layer_list    a rectangle made with a click (no drag) shows as its row's icon; the lock mark of a row follows Lock
                and Unlock Layer, undo and redo; a name of blanks typed into the row is a step of its own; a name
                typed and left without Return is saved by Ctrl+S.
  reveal_selection  with a file manager on the session bus (--file-manager, a stand-in that notes what it is asked),
                Export Selection as Images asks it once to show every picture, and no notice follows.
  toolbar       Move Forward and Backward follow clicks, the toolbar's own Move Forward, and after a rest Edit > Undo
                and Ctrl+Shift+Z that only change the layers' order.
  restart_alert another screen clicked on the canvas while the preview records: the "Recording Restarting" alert
                alone, Return closes it, the recording goes on and the keyboard is back; the recording, stopped
                and exported, shows the second screen only.
  pager         in the preview, a horizontal pager flicked two fifths of a page towards the next while the program
                is stopped (SIGSTOP), the pointer entering the preview in that stopped batch, settles on the next page
                once it goes on, and slowly dragged back as far it stays there; dragged a third of a page, held still
                a second and released it settles on a page; one wheel notch after three still seconds moves it to the
                next page.
  font_gone     a user's font cut short in place while its text is typed in place and shown, the canvas zoomed to new
                sizes; another removed and a document in its family handed to the running program: both drawn, the
                typed text saved, nothing lost.
  shift         Shift alone pressed on the keyboard while a tap's transition runs slows it to an eighth of its pace
                while held, and its release restores the pace: in the attached preview and in the exported viewer
                application (each one's frame log).
  spring_after_rest  the README's step 6 (the first screen clicked, Restart, three still seconds, a tap on the
                rectangle in the attached preview), with every core of the program kept busy, with a soft spring and
                with the document's default one: the attached preview's pixels, read from the X server over the first
                frames, show the rectangle springing from its place on the first screen, between its two places, not
                only at its end; the first frame the program painted with the spring running (its frame log) shows it
                at most two refresh intervals into its way, for that tap, for more taps after a rest, and for a tap
                with a move of the pointer after it made while the program was stopped.
"""
import argparse
import base64
import json
import math
import os
import plistlib
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import traceback
import urllib.parse
import zlib

from e2e_support import (DEADLINE, OPENER_COMPLAINT, App, Display, Failure, SessionBus, Workdir, centre,
                         desktop_signals, frame_at, frames_in_log,
                         last_frame, make_opener_slow, media_complete, near, read_archive, release_slow_opener,
                         wait_for)
import fmd_fixtures  # noqa: E402 (tests/support, on the path e2e_support sets)
import viewer_binary  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'app', 'Smoke.fmd')  # a valid document
# Starts a desktop entry as a file manager does.
LAUNCH_DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support',
                                    'launch_desktop_entry.py')
# Writes a font file under another family name (fontTools, with the system's python).
USER_FONT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support', 'user_font.py')
GREEN_BORDER = (40, 205, 65)      # the current screen's border on the canvas
CONNECTOR_BLUE = (47, 151, 255)   # the event button
LINK_TARGET = (204, 228, 255)     # a screen under the link drag
SELECTED_ROW = (48, 140, 198)     # a selected table row
TIMELINE_BAR = (15, 135, 255)     # a selected animation bar
PLAYBACK_TOOLBAR = 41             # the preview panel's toolbar strip above the preview
SETTLED = 1.0                     # seconds a canvas must show the same screens to count as still (a pan: 0.3 s)
SCREEN_SIDE = 300                 # a new screen's width and height
NOTICE_TEXT_LIMIT = 750           # the widest a notice's text grows on a 1600-wide screen before it wraps


def log(*args):
    print(*args, flush=True)


def dark(r, g, b):
    return r + g + b < 300


class DocumentWindow:
    """The document window of a running program and the parts of it found on screen."""

    def __init__(self, app, title, others=()):
        """The window titled `title` and its preview's panel; `others`: the windows shown before it opened."""
        self.app, self.x = app, app.display
        self.wid = app.window_named(title)
        self.activate()
        # The preview's panel: the program's other window at start, over the document window's right side.
        self.panel = self.app.new_window({self.wid} | set(others), 'the preview panel',
                                         lambda name, box: box[0] > self.box()[0] + self.box()[2] // 2)

    def box(self):
        return wait_for('the document window\'s geometry', lambda: self.x.geometry(self.wid))

    def shot(self):
        return self.x.shot(self.box())

    def preview_box(self, panel=None):
        px, py, pw, ph = wait_for('the preview\'s geometry', lambda: self.x.geometry(panel or self.panel))
        return px, py + PLAYBACK_TOOLBAR, pw, ph - PLAYBACK_TOOLBAR

    def canvas_region(self):
        x, y, w, h = self.box()
        return x + 240, y + 60, w - 240, h - 60

    def activate(self):
        wait_for('the document window to take the keyboard',
                 lambda: self.x.active_window() == self.wid or self.x.give_keyboard(self.wid))

    # ---- menus ----

    def menu(self, mnemonic, *keys):
        """Opens a menu of the menu bar with Alt and its letter and walks it with `keys`."""
        before = set(self.app.windows())
        self.x.key('alt+' + mnemonic)
        popup = self.app.new_window(before, 'the menu opened by Alt+' + mnemonic)
        self.x.key(*keys)
        self.app.wait_gone(popup, 'the menu to close')

    def export_menu(self, *keys):
        """Opens the toolbar's Export menu (the item before Tutorials, the toolbar's right-most) and walks it with
        `keys`."""
        x, y, w, h = self.box()
        strip = (x + w - 260, y, 255, 110)  # the menu bar is empty there: the first things down are the items

        def item():
            image = self.x.shot(strip)
            top = image.box(dark)
            if not top:
                return None
            icons = (strip[0], top[1], strip[2], 20)
            columns = [cx for cx in range(strip[0], strip[0] + strip[2]) if image.box(dark, region=(cx, top[1], 1, 20))]
            runs = []  # the icons, left to right
            for cx in columns:
                if runs and cx - runs[-1][1] <= 8:
                    runs[-1][1] = cx
                else:
                    runs.append([cx, cx])
            return len(runs) >= 2 and image.box(dark, region=(runs[-2][0], icons[1], runs[-2][1] - runs[-2][0] + 1, 20))
        item = wait_for('the Export toolbar item', item)
        before = set(self.app.windows())
        self.x.click(*centre(item))
        popup = self.app.new_window(before, 'the Export menu')
        self.x.key(*keys)
        self.app.wait_gone(popup, 'the Export menu to close')

    def keyboard_back(self, after):
        """Once a dialog of the program has closed, this window has the keyboard again by itself (with or without
        a window manager) and a typed key reaches it: Alt+E opens the Edit menu."""
        wait_for('the keyboard back on the document window after ' + after,
                 lambda: self.x.active_window() == self.wid)
        self.menu('e', 'Escape')

    def side_by_side(self):
        """Prototype > Side by Side: answers the preview's own window."""
        before = set(self.app.windows())
        self.menu('p', 'Down', 'Down', 'Return')
        return self.app.new_window(before, 'the preview\'s own window')

    def save_as(self, path):
        """File > Save As (Ctrl+Shift+S) to `path`, typed into the panel; the keyboard comes back here; waits
        for the saved file."""
        self.activate()
        before = set(self.app.windows())
        self.x.key('ctrl+shift+s')
        panel = self.app.new_window(before, 'the Save As panel')
        self.x.key('ctrl+a')
        self.x.type(path)
        self.x.key('Return')
        self.app.wait_gone(panel, 'the Save As panel to close')
        self.keyboard_back('the Save As panel')
        wait_for('the saved file', lambda: os.path.exists(path) and os.path.getsize(path) > 0)

    def quit(self, from_menu=False):
        """Ctrl+Q, or File > Quit (the menu's last item): the program ends with status 0."""
        self.activate()
        if from_menu:
            self.x.key('alt+f')
            self.app.new_window({self.wid, self.panel}, 'the File menu')
            self.x.key('Up', 'Return')
        else:
            self.x.key('ctrl+q')
        status = self.app.wait_exit()
        if status != 0:
            raise Failure('quit ended with status %d' % status)

    # ---- the canvas ----

    def draw_rectangle(self, screen, eighths=(1, 3)):
        """Insert > Rectangle, dragged over the screen's upper left quarter (from and to these eighths of the screen
        across and down); the new layer's fill."""
        self.menu('i', 'Return')
        start = (screen[0] + screen[2] * eighths[0] // 8, screen[1] + screen[3] * eighths[0] // 8)
        end = (screen[0] + screen[2] * eighths[1] // 8, screen[1] + screen[3] * eighths[1] // 8)
        self.x.press(*start)
        self.x.drag_through([start, end])
        fill = wait_for('the rectangle to follow the drag', lambda: drawn_fill(self.x, start, end))
        self.x.release()
        rectangle = wait_for('the rectangle', lambda: self.shot().box(near(fill, 6), region=screen))
        log('rectangle drawn: fill', fill, 'on screen at', rectangle)
        return fill

    def make_current(self, screen):
        """Clicks a screen's empty lower right corner, and waits for its green border."""
        self.activate()
        self.x.click(screen[0] + screen[2] * 7 // 8, screen[1] + screen[3] * 7 // 8)
        wait_for('the screen to be current', lambda: (lambda b: b and abs(b[0] - screen[0]) < 10)(
            self.current_screen()))

    def actual_size(self):
        """View > Actual Size (Ctrl+0, a point a pixel): the current screen's box once it is shown so."""
        self.x.key('ctrl+0')
        return wait_for('the screen at actual size',
                        lambda: (lambda b: b if b and abs(b[2] - SCREEN_SIDE) <= 16 else None)(self.current_screen()))

    def current_screen(self):
        """The box of the current screen (its green border) on the canvas, or None."""
        image = self.x.shot(self.canvas_region())
        green = near(GREEN_BORDER, 30)
        columns = {}
        for x in range(image.x0, image.x0 + image.width):
            n = 0
            for y in range(image.y0, image.y0 + image.height, 2):
                if green(*image.pixel(x, y)):
                    n += 1
            if n >= 15:
                columns[x] = n
        if not columns:
            return None
        left, right = min(columns), max(columns)
        ys = [y for y in range(image.y0, image.y0 + image.height) if green(*image.pixel(left, y))]
        return left, min(ys), right - left + 1, max(ys) - min(ys) + 1

    def screens(self):
        """The boxes of the screens side by side on the canvas, left to right: the white runs, as wide as the
        current screen, along the line through its middle (where the flows put no layers)."""
        current = self.current_screen()
        if not current:
            return None
        cx, cy, cw, ch = self.canvas_region()
        y = current[1] + current[3] // 2
        row = self.x.shot((cx, y, cw, 1))
        white = near((255, 255, 255), 0)
        runs, start = [], None
        for x in range(cx, cx + cw + 1):
            if x < cx + cw and white(*row.pixel(x, y)):
                start = x if start is None else start
            elif start is not None:
                if x - start >= (current[2] - 8) * 0.9:
                    runs.append((start, current[1] + 4, x - start, current[3] - 8))
                start = None
        return runs

    def settled_screens(self, what, count=2):
        """The screens once the canvas has stopped moving: the same boxes in every look for longer than a pan of
        the canvas lasts (0.3 s; on a loaded machine two looks in a row may both fall inside one)."""
        seen = {'boxes': None, 'since': 0}

        def settled():
            boxes, now = self.screens(), time.monotonic()
            if boxes != seen['boxes']:
                seen.update(boxes=boxes, since=now)
                return None
            return boxes if len(boxes or []) == count and now - seen['since'] >= SETTLED else None
        return wait_for(what, settled)

    def covered_by_preview(self, box):
        px, py, pw, ph = self.x.geometry(self.panel)
        x, y, w, h = box
        return x < px + pw and px < x + w and y < py + ph and py < y + h

    def toolbar_items(self):
        """The toolbar's items left to right, each (its left x, its right x, enabled): the runs of ink (icon and
        label) below the menu bar; an item is enabled where its label is black (a disabled one is grey)."""
        x, y, w, _ = self.box()
        strip = (x, y + 22, w, 50)
        image = self.x.shot(strip)
        ink = lambda r, g, b: max(r, g, b) < 200
        runs = []
        for cx in range(x, x + w):
            if image.box(ink, region=(cx, strip[1], 1, strip[3])):
                if runs and cx - runs[-1][1] <= 10:
                    runs[-1][1] = cx
                else:
                    runs.append([cx, cx])
        labels = strip[1] + strip[3] // 2
        return [(left, right, image.box(lambda r, g, b: max(r, g, b) < 90,
                                        region=(left, labels, right - left + 1, strip[1] + strip[3] - labels)) is not None)
                for left, right in runs]

    def inspector_top(self):
        """The top of the inspector's white panel below the toolbar and the align bar."""
        x, y, w, h = self.box()
        column = self.x.shot((x + 220, y, 1, 300))
        white = near((255, 255, 255), 0)
        return next(yy for yy in range(y, y + 300) if white(*column.pixel(x + 220, yy)))

    def fill_well(self, fill):
        """The inspector's colour well of the selected layer's fill (it shows the fill)."""
        wx, _, _, _ = self.box()
        top = self.inspector_top()
        return wait_for('the fill\'s colour well', lambda: self.x.shot((wx, top, 240, 150)).box(near(fill, 6)))

    def set_field(self, row, value):
        """Types `value` into the inspector's number field in `row` (0: X and Y, 1: W and H), left column."""
        x, _, _, _ = self.box()
        self.x.click(x + 45, self.inspector_top() + 9 + 28 * row)
        self.x.key('ctrl+a')
        self.x.type(str(value))
        self.x.key('Return')

    def trigger_picker(self, layer, at=None):
        """The trigger picker of the layer in box `layer`: the layer selected (a click at `at`, by default its
        centre), a click on its event button. The picker's window and its geometry."""
        x, app = self.x, self.app
        x.click(*(at or centre(layer)))
        button_region = (layer[0] + layer[2], layer[1] - 10, 50, layer[3] + 20)
        button = wait_for('the event button', lambda: self.shot().box(near(CONNECTOR_BLUE, 40), region=button_region))
        before = set(app.windows())
        x.click(*centre(button))
        picker = app.new_window(before, 'the trigger picker')
        return picker, wait_for('the picker\'s geometry', lambda: x.geometry(picker))

    def link_tap(self, layer, screen, at=None):
        """A tap event from the layer in box `layer` to the screen in box `screen`: the layer selected (clicked at
        `at`, by default its centre), its event button, "Tap" in the trigger picker dragged onto the screen."""
        x, app = self.x, self.app
        picker, (px, py, pw, ph) = self.trigger_picker(layer, at)
        tap_row = (px + pw // 4, py + 27)
        x.press(*tap_row)
        target = centre(screen)
        x.drag_through([tap_row, (tap_row[0] + 20, tap_row[1] + 20), target])
        corner = (screen[0] + 10, screen[1] + screen[3] - 10)  # clear of the line's head and label
        wait_for('the screen to light up under the drag',
                 lambda: near(LINK_TARGET, 20)(*x.shot((corner[0], corner[1], 1, 1)).pixel(*corner)))
        x.release()
        app.wait_gone(picker, 'the trigger picker to close')
        self.keyboard_back('the trigger picker')

    def arrow_between(self, first, second, matches=dark):
        """The point on the event arrow drawn above the gap between two screens side by side (dark; green while its
        event is the current one), or None."""
        gap_x = (first[0] + first[2] + second[0]) // 2
        above = (gap_x, first[1] - 80, 1, 78)
        line = self.x.shot(above).box(matches)
        return line and (gap_x, line[1] + line[3] - 1)


# ---- the flows -------------------------------------------------------------------------------------------

def editing_flow(binary, display, work):
    home = os.path.join(work, 'home')
    saved = os.path.join(work, 'Proto.fmd')
    app = App(binary, display, home)
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        log('a new document: window', doc.box())

        # A rectangle drawn with the mouse on the first screen.
        first = wait_for('the first screen on the canvas', doc.current_screen)
        fill = doc.draw_rectangle(first)

        # A text layer typed in place.
        doc.menu('i', 'Down', 'Down', 'Down', 'Return')  # Insert > Text
        text_at = (first[0] + first[2] // 6, first[1] + first[3] * 3 // 4)
        around = (text_at[0] - 10, text_at[1] - 30, 90, 60)
        x.click(*text_at)
        x.type('Hello')
        wait_for('the typed text on the canvas', lambda: x.shot(around).count(dark) > 30)
        x.key('Escape')

        # A second screen, then View > Zoom to Fit: both screens in view, clear of the attached preview.
        x.key('ctrl+shift+n')
        wait_for('the second screen', lambda: (lambda b: b and b != first)(doc.current_screen()))
        x.key('ctrl+1')
        first, second = doc.settled_screens('both screens in view')
        if doc.covered_by_preview(second):
            raise Failure('Zoom to Fit puts the second screen %s under the preview' % (second,))
        scale = second[2] / SCREEN_SIDE
        log('screens at', first, second)

        def rectangle_in(screen):
            return doc.shot().box(near(fill, 6), region=screen)

        # The rectangle copied onto the second screen and moved there in the inspector: undo and redo it.
        on_first = wait_for('the rectangle on the first screen', lambda: rectangle_in(first))
        x.click(*centre(on_first))
        x.key('ctrl+c')
        doc.make_current(second)
        x.key('ctrl+v')
        pasted = wait_for('the pasted rectangle', lambda: rectangle_in(second))
        doc.set_field(0, 180)  # X
        moved = wait_for('the inspector\'s move', lambda: (lambda b: b if b and b[0] > pasted[0] + 100 * scale
                                                             else None)(rectangle_in(second)))
        x.click(second[0] + second[2] // 2, second[1] + second[3] + 40)  # off the field, onto the canvas
        x.key('ctrl+z')
        wait_for('undo to put it back', lambda: (lambda b: b and abs(b[0] - pasted[0]) <= 2)(rectangle_in(second)))
        x.key('ctrl+shift+z')
        wait_for('redo to move it again', lambda: (lambda b: b and abs(b[0] - moved[0]) <= 2)(rectangle_in(second)))
        log('inspector edit, undo and redo seen on the canvas')

        # A tap event: the first screen's rectangle, its event button, "Tap", dragged onto the second screen.
        doc.link_tap(rectangle_in(first), second)

        # The curve popover: the event's arrow selected, its bar in the timeline, Spring picked.
        x.key('ctrl+shift+a')
        x.click(*wait_for('the event\'s arrow', lambda: doc.arrow_between(first, second)))
        dx, dy, dw, dh = doc.box()
        timeline = (dx + 240, dy + dh // 2, dw - 240, dh // 2)
        bar = wait_for('the animation bar in the timeline', lambda: x.shot(timeline).box(near(TIMELINE_BAR, 20)))
        before = set(app.windows())
        x.click(bar[0] + bar[2] // 4, bar[1] + bar[3] // 2)
        popover = app.new_window(before, 'the curve popover')
        selected = wait_for('the curve\'s row', lambda: x.shot(display.geometry(popover)).box(near(SELECTED_ROW, 10)))
        x.click(selected[0] + selected[2] // 2, selected[1] + selected[3] // 2 + 4 * selected[3])  # "Spring"
        wait_for('Spring to be picked', lambda: (lambda b: b and b[1] > selected[1] + 3 * selected[3])(
            x.shot(display.geometry(popover)).box(near(SELECTED_ROW, 10))))
        x.key('Escape')
        app.wait_gone(popover, 'the curve popover to close')
        doc.keyboard_back('the curve popover')
        first, second = doc.settled_screens('the screens above the timeline')

        # The preview played from the start and tapped: after the transition it shows the second screen.
        doc.make_current(first)
        x.key('ctrl+r')
        tap_and_see_second_screen(doc, fill)
        log('the preview went to the second screen')

        # Recordings: Export > Record Video, then Export > Record Animated Gif.
        for name, keys, kind in (('Run.mp4', ('Up', 'Return'), 'mp4'), ('Run.gif', ('Up', 'Up', 'Return'), 'gif')):
            doc.make_current(first)  # recording plays from the current screen
            before = set(app.windows())
            doc.export_menu(*keys)
            wait_for('the recording to restart the preview', lambda: preview_position(doc, fill) == 'left')
            tap_and_see_second_screen(doc, fill)
            x.key('ctrl+shift+e')  # Prototype > Record stops it
            export_recording(app, before, os.path.join(work, name), kind)
            doc.keyboard_back('the export sheet')
            check_transition_recorded(os.path.join(work, name), fill)
        # Recording with the attached preview asks nothing of it that it refuses (it never takes the keyboard).
        if 'WindowDoesNotAcceptFocus' in app.output():
            raise Failure('the recordings warned about the attached preview:\n' + app.output())

        # Save As, quit, reopen.
        doc.save_as(saved)
        app.window_named('Proto')
        doc.quit()
    finally:
        app.stop()

    check_saved_document(saved)
    log('saved document holds both screens, the event and the spring')

    app = App(binary, display, home, [saved], log_name='reopened')
    try:
        doc = DocumentWindow(app, 'Proto')
        wait_for('the reopened rectangle', lambda: doc.shot().box(near(fill, 6), region=doc.canvas_region()))
        reopened_clear_of_the_preview(doc)
        damaged_file_handed_over(app, doc, work)
        left_alone = documents_not_read_whole_handed_over(app, doc, work, saved)
        doc.quit(from_menu=True)
    finally:
        app.stop()
    left_alone('the quit')


def reopened_clear_of_the_preview(doc):
    """A reopened document shows its screens where the attached preview leaves the canvas free, as Zoom to Fit
    does."""
    screens = doc.settled_screens('the reopened screens')
    covered = [box for box in screens if doc.covered_by_preview(box)]
    if covered:
        raise Failure('the reopened document puts screens %s under the attached preview %s' % (
            covered, doc.x.geometry(doc.panel)))
    log('the reopened screens', screens, 'are clear of the attached preview')


def drawn_fill(x, start, end):
    """The fill of a layer being drawn from `start`, once it reaches within a few points of `end`."""
    image = x.shot((start[0], start[1], end[0] - start[0] + 1, end[1] - start[1] + 1))
    fill = image.pixel(start[0] + 6, start[1] + 6)
    if max(fill) - min(fill) < 60:  # new layers get a saturated colour
        return None
    box = image.box(near(fill, 6))
    reached = box and box[0] + box[2] >= end[0] - 12 and box[1] + box[3] >= end[1] - 12
    return fill if reached else None


def preview_position(doc, fill, panel=None):
    """Where the rectangle is in the preview: 'left' on the first screen, 'right' on the second, None between."""
    box = doc.preview_box(panel)
    found = doc.x.shot(box).box(near(fill, 6), step=2)
    if not found:
        return None
    middle = (found[0] + found[2] / 2 - box[0]) / box[2]
    return 'left' if middle < 0.35 else 'right' if middle > 0.65 else None


def tap_and_see_second_screen(doc, fill, panel=None):
    box = doc.preview_box(panel)
    wait_for('the first screen in the preview', lambda: preview_position(doc, fill, panel) == 'left')
    found = doc.x.shot(box).box(near(fill, 6))
    doc.x.click(*centre(found))
    wait_for('the second screen in the preview', lambda: preview_position(doc, fill, panel) == 'right')


def export_recording(app, before, path, kind):
    """The export sheet that stopping a recording opened: Export, the file named in the save panel, the finished
    file as ffprobe reads it, the sheet closed."""
    x = app.display
    sheet = app.new_window(before, 'the export sheet')
    media = export_from_sheet(app, sheet, before, path, kind)
    # The sheet stays open above the document window, its buttons shown (also without a window manager).
    box = wait_for('the export sheet\'s geometry', lambda: x.geometry(sheet))
    wait_for('the export sheet shown after the export', lambda: push_button(x.shot(box), box, 90, 30))
    wait_for('the export sheet to close', lambda: sheet not in app.windows() or close_sheet(x, sheet))
    return media


def export_from_sheet(app, sheet, before, path, kind, min_frames=10):
    """Export in the open export sheet, the file named in the save panel: the finished file as ffprobe reads it."""
    x = app.display
    wait_for('the export sheet to take the keyboard', lambda: x.active_window() == sheet or x.give_keyboard(sheet))
    x.key('Return')  # Export, the sheet's default button
    panel = app.new_window(set(before) | {sheet}, 'the export\'s save panel')
    x.key('ctrl+a')
    x.type(path)
    x.key('Return')
    app.wait_gone(panel, 'the save panel to close')
    media = wait_for('the exported %s' % kind, lambda: media_complete(path, kind))
    log('exported', os.path.basename(path), media)
    expected = {'mp4': ('mp4', 'h264'), 'gif': ('gif', 'gif')}[kind]
    if expected[0] not in media['format'] or media['codec'] != expected[1]:
        raise Failure('%s is %s/%s, not %s/%s' % (path, media['format'], media['codec'], *expected))
    if media['frames'] < min_frames or media['width'] < 100:
        raise Failure('%s is too short or too small: %s' % (path, media))
    return media


def check_transition_recorded(path, fill):
    """The recording starts on the first screen and ends on the second: the rectangle moves from left to right."""
    work = os.path.dirname(path)
    for image, side in ((frame_at(path, 0, work), 'left'), (last_frame(path, work), 'right')):
        found = image.box(near(fill, 16), step=2)
        middle = found and (found[0] + found[2] / 2) / image.width
        if not found or (middle < 0.5) != (side == 'left'):
            raise Failure('%s: the rectangle is not on the %s in the frame (%s)' % (path, side, found))


def close_sheet(x, sheet):
    x.give_keyboard(sheet)
    x.key('Escape')  # the sheet's Close
    return False


def check_saved_document(path):
    """The saved file as python's plistlib reads it: both screens, the text, the moved copy, the tap event onto
    the second screen and its spring."""
    objects, resolve = read_archive(path)
    names = sorted(resolve(o['name']) for o in objects if o['$class'] == 'FMScreen')
    if names != ['Artboard 1', 'Artboard 2']:
        raise Failure('the saved screens are %s' % names)
    texts = [resolve(o['text']) for o in objects if o['$class'] == 'FMLayer' and 'text' in o]
    if texts != ['Hello']:
        raise Failure('the saved text layers are %s' % texts)
    moved = [o for o in objects if o['$class'] == 'FMLayer' and o.get('position.x', 0) > 150 and 'text' not in o]
    if len(moved) != 1:
        raise Failure('the moved copy is not saved')
    events = [o for o in objects if o['$class'] == 'FMEvent']
    taps = [e for e in events if e['type'] == 0 and resolve(resolve(e['action']).get('name')) == 'Artboard 2'
            and resolve(resolve(e['dependent']).get('name')) == 'Layer']
    curves = [o['type'] for o in objects if o['$class'] == 'FMAnimationCurve']
    if (len(taps), len(events), curves) != (1, 1, [5]):
        raise Failure('the saved events are %s and the curves %s' % (events, curves))


def damaged_file_handed_over(app, doc, work, times=3):
    """A damaged file handed to the running program (a second launch, as a file manager does): it says so in an
    alert and goes on after OK. Handed over a few times, as a fault there may not show every time."""
    damaged = os.path.join(work, 'Damaged.fmd')
    with open(damaged, 'wb') as f:
        f.write(b'bplist00' + bytes(range(256)) * 4)
    display = doc.x
    for _ in range(times):
        before = set(app.windows())
        status = app.launch(damaged)
        if status != 0:
            raise Failure('the launch handing over a damaged file ended with status %d' % status)
        alert = app.new_window(before, 'the alert about the damaged file')
        wait_for('the alert to take the keyboard', lambda: display.give_keyboard(alert))
        display.key('Return')
        app.wait_gone(alert, 'the alert to close')
        wait_for('the document window after the alert', lambda: doc.wid in app.windows())
        doc.keyboard_back('the alert')
    log('the damaged file was refused and the program goes on')


def documents_not_read_whole_handed_over(app, doc, work, saved):
    """Copies of the saved document, each with its screens' list damaged one way, handed to the running program: each
    is refused with an alert, never opened short. A nudge and Ctrl+S in the open document then save it and leave
    every copy as it was, byte for byte. Answers the check of the copies, for after the quit (which saves every open
    document) too."""
    with open(saved, 'rb') as f:
        raw = f.read()

    def variant(change):
        d = plistlib.loads(raw)
        objects = d['$objects']
        root = objects[d['$top']['root'].data]
        screens = objects[root['screens'].data]
        first = objects[screens['NS.objects'][0].data]
        layer = next(n for n, o in enumerate(objects) if isinstance(o, dict) and '$class' in o and
                     objects[o['$class'].data]['$classname'] == 'FMLayer')
        change(root, screens, first, plistlib.UID(layer), objects[layer])
        return plistlib.dumps(d, fmt=plistlib.FMT_BINARY)

    # The archive stores its key strings once: one byte changed in "NS.objects" takes every list's members.
    if raw.count(b'NS.objects') != 1:
        raise Failure('the saved document holds "NS.objects" %d times' % raw.count(b'NS.objects'))
    copies = {
        'Without Members': variant(lambda root, screens, *_: screens.pop('NS.objects')),
        'Members Key': raw.replace(b'NS.objects', b'NS.objectz'),
        'Nil Screens': variant(lambda root, *_: root.update(screens=plistlib.UID(0))),
        'One Screen': variant(lambda root, screens, *_: root.update(screens=screens['NS.objects'][0])),
        'Screen As Layer': variant(lambda root, screens, first, uid, layer: first.update({'$class': layer['$class']})),
        'Layers A Layer': variant(lambda root, screens, first, uid, layer: first.update(subPictures=uid)),
    }
    paths = {}
    for name, data in copies.items():
        paths[name] = os.path.join(work, 'Damaged %s.fmd' % name)
        with open(paths[name], 'wb') as f:
            f.write(data)

    def left_alone(after):
        for name, data in copies.items():
            with open(paths[name], 'rb') as f:
                now = f.read()
            if now != data:
                raise Failure('after %s the damaged document "%s" holds %d bytes, not its own %d' % (
                    after, name, len(now), len(data)))

    display = doc.x
    for name, path in paths.items():
        stem = os.path.splitext(os.path.basename(path))[0]
        before = set(app.windows())
        status = app.launch(path)
        if status != 0:
            raise Failure('the launch handing over "%s" ended with status %d' % (stem, status))
        window = app.new_window(before, 'the alert refusing "%s"' % stem,
                                lambda title, box: title == 'Fablemark' or stem in title)
        title = app.windows().get(window, ('',))[0]
        if stem in title:
            raise Failure('"%s" opened as a document ("%s") instead of being refused' % (stem, title))
        wait_for('the alert to take the keyboard', lambda: display.give_keyboard(window))
        display.key('Return')
        app.wait_gone(window, 'the alert refusing "%s" to close' % stem)
        doc.keyboard_back('the alert refusing "%s"' % stem)
    log('the documents that cannot be read whole were refused')

    # The open document nudged and saved: the program writes, but none of the refused files.
    stamp = os.stat(saved).st_mtime_ns
    doc.activate()
    display.key('ctrl+a', 'Right', 'ctrl+s')
    wait_for('the open document saved', lambda: os.stat(saved).st_mtime_ns != stamp)
    left_alone('a nudge and Ctrl+S')
    return left_alone


# ---- a detached preview ----------------------------------------------------------------------------------

def detached_flow(binary, display, work):
    """A recording started from Export > Record Video or Prototype > Record with the preview in its own window
    records until the user stops it with the preview's Record button."""
    home = os.path.join(work, 'home-detached')
    app = App(binary, display, home)
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill = doc.draw_rectangle(wait_for('the first screen on the canvas', doc.current_screen))

        # Prototype > Side by Side puts the preview into a window of its own beside the document window, which
        # keeps the keyboard.
        before = set(app.windows())
        doc.menu('p', 'Down', 'Down', 'Return')
        window = app.new_window(before, 'the detached preview')
        wait_for('the rectangle in the detached preview', lambda: preview_position(doc, fill, window) == 'left')
        doc.keyboard_back('Side by Side')

        starts = (('Export > Record Video', lambda: doc.export_menu('Up', 'Return')),
                  ('Prototype > Record', lambda: x.key('ctrl+shift+e')))
        for number, (how, start) in enumerate(starts):
            doc.activate()
            before = set(app.windows()) | {window}
            start()
            # The preview window comes forward for the recording and takes the keyboard; the document window's
            # losing it must not stop the recording (which would open the export sheet).
            opened = lambda: [w for w in app.windows() if w not in before]
            wait_for('the detached preview to take the keyboard', lambda: x.active_window() == window or opened())
            if opened():
                raise Failure('%s: the recording stopped at once and a window opened' % how)
            # The user plays the prototype (a tap, the same screen: the rectangle has no event) while the record
            # button blinks (4 changes a second): two changes seen after the preview took the keyboard mean the
            # program has handled the document window's deactivation meanwhile.
            x.click(*centre(x.shot(doc.preview_box(window)).box(near(fill, 6))))
            record = (lambda b: (b[0] + b[2] - 90, b[1], 90, PLAYBACK_TOOLBAR))(x.geometry(window))
            wait_for('the record button to blink', record_button_blinks(x, window, or_else=opened), interval=0.05)
            if opened():
                raise Failure('%s: the recording stopped by itself and a window opened' % how)
            # The preview window's Record button stops it; the sheet opens on the document window.
            x.click(*centre(record))
            media = export_recording(app, before, os.path.join(work, 'Detached-%d.mp4' % number), 'mp4')
            if media['duration'] < 0.25:  # at least the blinks seen
                raise Failure('%s: the recording lasted %.2f s' % (how, media['duration']))
            wait_for('the preview window back after the sheet', lambda: window in app.windows())
            doc.keyboard_back('the export sheet of a detached recording')
        doc.quit()
    finally:
        app.stop()


# ---- start-up alerts and later launches ------------------------------------------------------------------

def startup_flow(binary, display, work):
    """Launches made while the first instance shows a start-up alert hand their files to it and end. A launch with
    only damaged files shows a chain of alerts, then a new document whose window has the keyboard: Ctrl+Q quits at
    once."""
    home = os.path.join(work, 'home-startup')
    damaged = []
    for name in ('Startup-Damaged.fmd', 'Startup-Damaged-2.fmd'):
        damaged.append(os.path.join(work, name))
        with open(damaged[-1], 'wb') as f:
            f.write(b'not a document')
    first = App(binary, display, home, damaged[:1])
    later = []
    try:
        alert = wait_for('the start-up alert', lambda: next(iter(first.windows()), None))
        for name in ('Later-A.fmd', 'Later-B.fmd'):
            shutil.copyfile(FIXTURE, os.path.join(work, name))
            later.append(App(binary, display, home, [os.path.join(work, name)], log_name='later'))
        for launch in later:
            status = launch.wait_exit(what='a later launch to hand its file over and end')
            if status != 0:
                raise Failure('a later launch ended with status %d:\n%s' % (status, launch.output()))
        windows = first.windows()
        if alert not in windows or '.fmd' in windows[alert][0]:
            raise Failure('the start-up alert is not up while the later launches end: %s' % windows)
        wait_for('the alert to take the keyboard', lambda: display.give_keyboard(alert))
        display.key('Return')
        first.wait_gone(alert, 'the start-up alert to close')
        documents = [first.window_named(name) for name in ('Later-A', 'Later-B')]
        log('the later launches handed their files to the first instance')
        wait_for('the keyboard on a document window after the alert', lambda: display.active_window() in documents)
        display.key('ctrl+q')
        if first.wait_exit() != 0:
            raise Failure('quit ended with status %d' % first.process.returncode)
    finally:
        for app in [first] + later:
            app.stop()
    alert_chain_then_a_new_document(binary, display, os.path.join(work, 'home-chain'), damaged)


def alert_chain_then_a_new_document(binary, display, home, damaged):
    """Two damaged files at start-up: an alert for each, then a new document, whose window has the keyboard once
    the last alert has closed (without a window manager nothing else gives it)."""
    app = App(binary, display, home, damaged)
    try:
        alert = wait_for('the first start-up alert', lambda: next(iter(app.windows()), None))
        for number in (1, 2):
            wait_for('alert %d to take the keyboard' % number, lambda: display.give_keyboard(alert))
            before = set(app.windows())
            display.key('Return')
            app.wait_gone(alert, 'alert %d to close' % number)
            if number == 1:
                alert = app.new_window(before, 'the second start-up alert')
        document = app.window_named('Untitled')
        wait_for('the keyboard on the new document after the alerts', lambda: display.active_window() == document)
        display.key('ctrl+q')
        if app.wait_exit() != 0:
            raise Failure('quit ended with status %d' % app.process.returncode)
        log('after a chain of start-up alerts the new document had the keyboard')
    finally:
        app.stop()


# ---- the viewer application ------------------------------------------------------------------------------

def two_screens_with_a_tap(doc):
    """A rectangle drawn on the first screen, a second screen, both in view, and a tap event from the rectangle to
    the second screen: the rectangle's fill and the two screens' boxes."""
    x = doc.x
    first = wait_for('the first screen on the canvas', doc.current_screen)
    fill = doc.draw_rectangle(first)
    x.key('ctrl+shift+n')
    wait_for('the second screen', lambda: (lambda b: b and b != first)(doc.current_screen()))
    x.key('ctrl+1')
    first, second = doc.settled_screens('both screens in view')
    doc.link_tap(doc.shot().box(near(fill, 6), region=first), second)
    return fill, first, second


def viewer_app_flow(binary, display, work):
    """Export > Export Viewer Application... beside a document whose name holds a dot: the alert's third choice, a
    progress panel, the folder named after the document, the keyboard back on the document window. The folder,
    moved elsewhere, is started from its launcher on the same display: it shows the first screen and a tap plays
    the transition to the second."""
    home = os.path.join(work, 'home-viewer')
    saved = os.path.join(work, 'v1.2 proto.fmd')
    app = App(binary, display, home)
    viewer = None
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill, _, _ = two_screens_with_a_tap(doc)
        doc.save_as(saved)
        folder = export_viewer_application(doc, os.path.join(work, 'v1.2 proto'))
        launcher = os.path.join(folder, 'v1.2 proto.desktop')
        for name in ('fablemark-viewer', 'Resources/v1.2 proto.fablemark'):
            if not os.path.exists(os.path.join(folder, name)):
                raise Failure('the exported viewer has no %s: %s' % (name, os.listdir(folder)))
        # Shown in the file browser (without the desktop's file manager on D-Bus, its folder is opened).
        wait_for('the export shown in the file browser', lambda: any(work in path for path in app.opened()))
        log('the viewer application exported to', folder)
        doc.quit()

        # Moved elsewhere and started from its launcher, as a file manager does.
        moved = os.path.join(work, 'Elsewhere', 'My viewer')
        os.makedirs(os.path.dirname(moved))
        shutil.move(folder, moved)
        launch = subprocess.run([sys.executable, LAUNCH_DESKTOP_ENTRY, os.path.join(moved, 'v1.2 proto.desktop')],
                                env=app.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=DEADLINE)
        if launch.returncode != 0:
            raise Failure('the moved viewer\'s launcher could not be started')
        wid = wait_for('the viewer\'s window', lambda: viewer_window(x))
        viewer = int(x.xdotool('getwindowpid', wid).stdout.strip())
        box = wait_for('the viewer\'s geometry', lambda: x.geometry(wid))
        rectangle = wait_for('the first screen in the viewer', lambda: x.shot(box).box(near(fill, 6)))
        x.click(*centre(rectangle))
        wait_for('the second screen in the viewer', lambda: not x.shot(box).box(near(fill, 6)))
        log('the moved viewer played the tap to the second screen')
    finally:
        if viewer:
            os.kill(viewer, signal.SIGKILL)
        app.stop()


def export_viewer_application(doc, folder):
    """Export > Export Viewer Application... of the document saved as `folder` + ".fmd": the alert's third choice; the
    folder once its launcher is written, the notice of where it went closed (no file manager here)."""
    app, x = doc.app, doc.x
    before = set(app.windows())
    doc.activate()
    doc.menu('x', 'Down', 'Down', 'Return')
    alert = app.new_window(before, 'the viewer application\'s alert')
    wait_for('the alert to take the keyboard', lambda: x.active_window() == alert or x.give_keyboard(alert))
    x.key('Tab', 'Tab', 'space')  # its third button: "Export Viewer App"
    app.wait_gone(alert, 'the alert to close')
    launcher = os.path.join(folder, os.path.basename(folder) + '.desktop')
    wait_for('the exported viewer', lambda: os.path.exists(launcher))
    close_export_notice(doc, before, folder, 'the viewer application')
    return folder


def viewer_window(x):
    found = x.xdotool('search', '--onlyvisible', '--name', '^v1\\.2 proto$', check=False).stdout.split()
    return int(found[0]) if found else None


# ---- the canvas's keys ---------------------------------------------------------------------------------

HOVER_BLUE = (0, 192, 255)  # the outline of the layer under the pointer


def selection_handles_on(x, box):
    """Whether selection handles (small white squares framed in black) sit on the four corners of the box."""
    left, top, right, bottom = box[0], box[1], box[0] + box[2] - 1, box[1] + box[3] - 1
    image = x.shot((left - 8, top - 8, box[2] + 16, box[3] + 16))
    black = lambda r, g, b: max(r, g, b) < 80  # noqa: E731
    return all(image.count(black, region=(cx - 5, cy - 5, 11, 11)) >= 4
               for cx, cy in ((left, top), (right, top), (left, bottom), (right, bottom)))


def canvas_keys_flow(binary, display, work):
    """The canvas's keys pressed on the keyboard, each seen where a user sees it: an event arrow just clicked goes with
    Delete, and with Backspace; of three screens, Tab makes the next one current and Shift+Tab the previous one,
    round the ends; Return and keypad Enter select the selected screen's topmost layer; 5 shows it at 50 %; Space
    held hides the outline of the layer under the pointer; Shift+arrows move the selected layer 10 points (the
    window's). A click on a control leaves the keyboard with the canvas: Space after a click on "Touchable" is the
    canvas's (the check box stays as the click left it), Shift+Down after a choice in the Horizontal pop-up moves the
    layer; so does Shift+Right after Alt pressed alone. Escape closes the trigger picker and does nothing else: the
    layer stays selected and Shift+Up moves it. While the mouse button is held on the attached preview, Delete, an
    arrow and Ctrl+D reach nothing. The document saved before and after the keys holds the layer (once), its opacity
    and move, and the pop-up's behaviour unchanged."""
    app = App(binary, display, os.path.join(work, 'home-canvas-keys'))
    saved = os.path.join(work, 'Keys.fmd')
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill, first, second = two_screens_with_a_tap(doc)
        green = near(GREEN_BORDER, 40)
        for key in ('Delete', 'BackSpace'):
            first, second = doc.settled_screens('the screens with the event\'s arrow')
            arrow = lambda *c: dark(*c) or green(*c)  # noqa: E731
            at = wait_for('the event\'s arrow', lambda: doc.arrow_between(first, second, arrow))
            around = (at[0] - 40, at[1] - 6, 80, 12)
            if x.shot(around).box(green):  # undo made it the current event again: a click on it leaves it
                x.click(*at)
                wait_for('the event left (its arrow dark)', lambda: not x.shot(around).box(green))
            x.click(*at)
            wait_for('the event picked (its arrow green)', lambda: x.shot(around).box(green))
            x.key(key)
            wait_for('the event to go with ' + key, lambda: not x.shot(around).box(arrow))
            first, second = doc.settled_screens('the screens without the event')
            if doc.arrow_between(first, second):
                raise Failure('%s left the event\'s arrow on the canvas' % key)
            log(key, 'removed the just-selected event')
            x.key('ctrl+z')
        doc.save_as(saved)
        before = layer_archive(saved)

        # A third screen; all three in view.
        x.key('ctrl+shift+n')
        x.key('ctrl+1')
        screens = doc.settled_screens('three screens in view', count=3)
        rect = wait_for('the rectangle', lambda: doc.shot().box(near(fill, 6), region=doc.canvas_region()))
        home = next(s for s in screens if s[0] <= rect[0] < s[0] + s[2])

        def current(box):
            return lambda: (lambda b: b and abs(b[0] - box[0]) < 10)(doc.current_screen())
        doc.make_current(screens[0])  # a click on a screen's empty corner selects it
        for key, then in (('Tab', 1), ('Tab', 2), ('Tab', 0), ('shift+Tab', 2), ('shift+Tab', 1)):
            x.key(key)
            wait_for('%s to make screen %d current' % (key, then + 1), current(screens[then]))
        log('Tab and Shift+Tab made the next and the previous screen current, round the ends')

        doc.make_current(home)
        for key in ('Return', 'KP_Enter'):
            wait_for('the rectangle without selection handles', lambda: not selection_handles_on(x, rect))
            x.key(key)
            wait_for('%s to select the screen\'s topmost layer' % key, lambda: selection_handles_on(x, rect))
            x.key('Escape')  # its screen selected again
        log('Return and keypad Enter selected the screen\'s topmost layer')

        x.key('Return')
        wait_for('the rectangle selected', lambda: selection_handles_on(x, rect))
        half = tuple((v + 255) // 2 for v in fill)
        x.key('5')
        wait_for('5 to show the rectangle at 50 %', lambda: near(half, 8)(*x.shot(rect).pixel(*centre(rect))))
        log('5 set the rectangle\'s opacity to 50 %')

        # The screen selected, the pointer on the rectangle: its outline; gone while Space is held. Then the same after
        # a click on the inspector's "Touchable" check box, which keeps what the click made it.
        x.key('Escape')
        wx, _, _, _ = doc.box()
        top = doc.inspector_top()
        touchable = (wx + 157, top + 181)  # the check box of the switches' row
        ticked = lambda: x.shot((touchable[0] - 6, touchable[1] - 6, 13, 13)).count(  # noqa: E731
            lambda r, g, b: max(r, g, b) < 90) >= 6
        outline = (rect[0] - 4, rect[1] - 4, rect[2] + 8, rect[3] + 8)
        hovered = lambda: x.shot(outline).count(near(HOVER_BLUE, 30)) >= rect[3]  # noqa: E731
        for clicked in (False, True):
            if clicked:
                was = ticked()
                x.click(*touchable)
                wait_for('the click on "Touchable" to change it', lambda: ticked() != was)
            x.move(*centre(rect))
            wait_for('the outline of the layer under the pointer', hovered)
            x.xdotool('keydown', 'space')
            wait_for('Space held to hide the outline' + (' after a click on "Touchable"' if clicked else ''),
                     lambda: not hovered())
            x.xdotool('keyup', 'space')
            wait_for('the outline back once Space is released', hovered)
            if clicked and ticked() == was:
                raise Failure('Space after a click on "Touchable" clicked it again')
        log('Space held hid the hover outline, also after a click on a check box')

        # Shift+Down after the Horizontal pop-up was opened and closed, Shift+Right after Alt alone: the window
        # moves the selected rectangle 10 points each time (its box moves on the canvas).
        x.key('Return')
        wait_for('the rectangle selected again', lambda: selection_handles_on(x, rect))
        popup = (wx + 47, top + 216)

        def open_and_close_popup():
            opened = set(app.windows())
            x.click(*popup)
            menu = app.new_window(opened, 'the Horizontal pop-up\'s list')
            x.key('Escape')
            app.wait_gone(menu, 'the pop-up\'s list to close')
        shown = lambda: x.shot(home).box(near(half, 8))  # noqa: E731
        step = 10 * home[2] / SCREEN_SIDE / 2  # half the move, in pixels at the canvas's zoom
        for prepare, key, axis, what in ((open_and_close_popup, 'shift+Down', 1, 'after the Horizontal pop-up'),
                                         (lambda: x.key('alt'), 'shift+Right', 0, 'after Alt alone')):
            was = wait_for('the rectangle', shown)
            prepare()
            x.key(key)
            wait_for('%s %s to move the rectangle' % (key, what),
                     lambda: (lambda b: b and b[axis] - was[axis] >= step)(shown()))
        log('Shift+Down and Shift+Right moved the rectangle after a pop-up and after Alt alone')

        # Escape closes the trigger picker and nothing else: the rectangle stays selected, and Shift+Up moves it.
        was = wait_for('the rectangle', shown)
        picker, _ = doc.trigger_picker(was)
        x.key('Escape')
        app.wait_gone(picker, 'Escape to close the trigger picker')
        doc.keyboard_back('the trigger picker')
        x.key('shift+Up')
        wait_for('shift+Up after the picker to move the rectangle, still selected',
                 lambda: (lambda b: b and was[1] - b[1] >= step)(shown()))
        log('Escape closed the trigger picker and left the selection')

        # Keys pressed while the mouse button is held on the attached preview beep and reach nothing else: Delete, an
        # arrow and Duplicate's shortcut leave the rectangle as it was.
        px, py, pw, ph = doc.preview_box()
        x.press(px + pw - 20, py + ph - 20)
        x.key('Delete', 'shift+Right', 'ctrl+d')
        x.release()

        x.key('ctrl+s')
        wait_for('the saved document to take the keys', lambda: layer_archive(saved) != before)
        after = layer_archive(saved)
        doc.quit()
    finally:
        app.stop()
    layers = [a for key, a in after.items() if 'screen' not in a]
    drawn = next(a for key, a in before.items() if 'screen' not in a)
    if len(layers) != 1:
        raise Failure('%d rectangles saved after the keys pressed while the mouse button was held on the preview '
                      '(expected 1)' % len(layers))
    layer = layers[0]
    moved = (layer['x'] - drawn['x'], layer['y'] - drawn['y'])
    if layer['opacity'] != 0.5 or moved != (10, 0) or layer['horizontalBehavior'] != 0:
        raise Failure('the rectangle saved after the keys: opacity %s, moved %s, horizontal behaviour %s (expected '
                      '0.5, (10, 0), 0)' % (layer['opacity'], moved, layer['horizontalBehavior']))
    touches = sorted(a['forwardUnusedTouches'] for a in after.values() if 'screen' in a)
    if touches not in ([False, False, True], [False, True, True]):
        raise Failure('"Touchable" clicked once for one of three screens: they are saved with unused touches going on '
                      '%s' % touches)


def layer_archive(path):
    """The layers and screens of a saved document: opacity, place, horizontal behaviour and whether unused touches go
    on, screens marked."""
    objects, resolve = read_archive(path)
    return {at: dict({'screen': True} if o['$class'] == 'FMScreen' else {},
                     opacity=o.get('opacity', 1.0), x=o.get('position.x'), y=o.get('position.y'),
                     horizontalBehavior=o.get('horizontalBehavior'),
                     forwardUnusedTouches=o.get('forwardUnusedTouches'))
            for at, o in enumerate(objects) if o['$class'] in ('FMLayer', 'FMScreen')}


# ---- keys held while the mouse acts: zoom and hand keys -------------------------------------------------------

RECTANGLE_FILL = tuple(int(round(v * 255)) for v in fmd_fixtures.SPRING_FILL[:3])


def held_keys_flow(binary, display, work):
    """A key held counts as held whatever was pressed before it, and counts no more once let go whatever was let go
    before it (real X keys: xdotool keydown and keyup). On the canvas, the timeline and the drivers panel of a
    document with a tap, its animation and a driver: z held with Alt, Shift or Ctrl, pressed before or after the
    modifier, makes a click zoom (the canvas's screens or the driver's bar change); Space held the same ways makes a
    drag pan or zoom (the screens, the timeline's bars or the driver's bar move or change). Then Space tapped around
    Ctrl (Space, Ctrl, Ctrl up, Space up) and z around Alt are let go: the next plain click selects (on the canvas
    and in the timeline's layer column) or empties the selection (the drivers panel). Under a window manager Alt
    with a click or with Space is its own (it moves the window, opens its menu), so those orders run without one
    only. Results read from screenshots."""
    document = os.path.join(work, 'Held.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.spring_tap_document(curve=4, duration=0.3, driven=True))
    app = App(binary, display, os.path.join(work, 'home-held-keys'), [document])
    try:
        doc = DocumentWindow(app, 'Held')
        x = display
        first, second = doc.settled_screens('both screens on the canvas')
        x.click(*wait_for('the tap\'s arrow', lambda: doc.arrow_between(first, second)))  # the timeline shows it
        x.key('ctrl+shift+d')  # View > Show Drivers
        wx, wy, ww, wh = doc.box()
        panel = x.geometry(doc.panel)
        value_left = wx + 240 + 260  # right of the panels' left columns (250 points from the canvas's left)
        drivers = (value_left, wy + 80, ww - (value_left - wx), 180)
        timeline = (value_left, wy + wh - 170, ww - (value_left - wx), 170)
        canvas = (wx + 240, wy + 260, panel[0] - wx - 240, wh - 440)  # between the panels, left of the preview
        blue = near(TIMELINE_BAR, 30)

        def bars(region):
            return lambda: x.shot(region).box(blue, region=region)

        driver_bar = wait_for('the driver\'s bar', bars(drivers))
        timeline_bars = wait_for('the animation\'s bars in the timeline', bars(timeline))
        x.key('ctrl+1')
        still(x, canvas)
        fitted = wait_for('the current screen fitted to the canvas', doc.current_screen)
        rect = wait_for('the rectangle on the first screen', lambda: x.shot(fitted).box(near(RECTANGLE_FILL, 8)))
        # Empty places: left of the screens; below the rows of the timeline and of the drivers panel.
        empty = {'canvas': (canvas[0] + 15, canvas[1] + canvas[3] // 2),
                 'timeline': (timeline[0] + timeline[2] - 200, timeline_bars[1] + timeline_bars[3] + 80),
                 'drivers': (drivers[0] + drivers[2] - 200, driver_bar[1] + 60)}
        if screen_at(fitted, empty['canvas']):
            raise Failure('no empty place on the canvas left of the screens: %s' % (fitted,))
        looks = {'canvas': doc.current_screen, 'timeline': bars(timeline), 'drivers': bars(drivers)}
        turns = {'timeline': 0, 'drivers': 0}

        def gesture(view, key):
            at = empty[view]
            if key == 'z':
                x.click(*at)
                return 'a click to zoom'
            # Drags to and fro by turns (the timeline's pan stops 45 points right of its start; each drag is short
            # enough that zooming by it keeps the bars in view); the canvas is fitted again after each.
            step = -30 if turns.get(view, 0) % 2 == 0 else 30
            turns[view] = turns.get(view, 0) + 1
            x.press(*at)
            x.drag_through([at, (at[0] + step, at[1])], steps=6)
            x.release()
            return 'a drag to pan or zoom'

        modifiers = ('ctrl', 'shift') + (() if x.window_manager else ('alt',))
        for view, keys in (('canvas', ('z', 'space')), ('timeline', ('space',)), ('drivers', ('z', 'space'))):
            for key in keys:
                for modifier in modifiers:
                    for pressed in ((key, modifier), (modifier, key)):
                        before = settled(looks[view], 'the %s still before %s and %s' % (view, key, modifier))
                        x.xdotool('keydown', pressed[0], 'keydown', pressed[1])
                        what = gesture(view, key)
                        wait_for('%s on the %s with %s held, %s pressed first' % (what, view, key, pressed[0]),
                                 lambda: (lambda now: now and not near_box(now, before))(looks[view]()))
                        x.xdotool('keyup', key, 'keyup', modifier)  # the other order: below
                        if view == 'canvas':
                            x.key('ctrl+1')
                            wait_for('the screens fitted again', lambda: near_box(doc.current_screen(), fitted))
            log('the %s: %s held with %s, pressed before or after, made clicks and drags zoom and pan' % (
                view, ' and '.join(keys), ', '.join(modifiers)))

        layer_row = (wx + 240 + 40, timeline_bars[1] + 5)  # the layer column of the rectangle's first row
        corner = (fitted[0] + fitted[2] * 7 // 8, fitted[1] + fitted[3] * 7 // 8)  # the first screen's, empty
        # Each: where the plain click goes, the box whose selection it changes and whether it selects it (a click on
        # a screen selects it, one on the rectangle's row in the timeline the rectangle, one on the drivers panel's
        # empty rows nothing), and the click before the keys that gives the other selection.
        for view, key, modifier, click, box, selects in (('canvas', 'space', 'ctrl', corner, fitted, True),
                                                         ('canvas', 'z', 'alt', corner, fitted, True),
                                                         ('timeline', 'space', 'ctrl', layer_row, rect, True),
                                                         ('drivers', 'space', 'ctrl', empty['drivers'], fitted, False),
                                                         ('drivers', 'z', 'alt', empty['drivers'], fitted, False)):
            x.click(*(empty['canvas'] if selects else corner))
            wait_for('the selection before the keys', lambda: selection_handles_on(x, box) != selects)
            x.xdotool('keydown', key, 'keydown', modifier, 'keyup', modifier, 'keyup', key)
            x.click(*click)
            wait_for('a plain click on the %s after %s, %s, %s up, %s up to change the selection' % (
                view, key, modifier, modifier, key), lambda: selection_handles_on(x, box) == selects)
        log('after Space around Ctrl and z around Alt, plain clicks on the canvas, the timeline and the drivers panel '
            'changed the selection')
        doc.quit()
    finally:
        app.stop()


def settled(look, what):
    """What `look` answers once two looks in a row agree (the last input's effect has come)."""
    seen = {'value': None}

    def same():
        value = look()
        agreed = value is not None and value == seen['value']
        seen['value'] = value
        return value if agreed else None
    return wait_for(what, same)


def near_box(a, b, tolerance=2):
    return a is not None and b is not None and all(abs(p - q) <= tolerance for p, q in zip(a, b))


def screen_at(box, point):
    return box[0] <= point[0] < box[0] + box[2] and box[1] <= point[1] < box[1] + box[3]


# ---- text typed in place on the canvas ------------------------------------------------------------------

TEXT_SELECTION = (165, 205, 253)  # the in-place editor's selected text


KERNED = 'Wave AVATAR To'  # kerned pairs (Wa, AV, VA, AT, TA, To): set tighter than their letters' advances


def text_editing_flow(binary, display, work):
    """In-place text edits started while more than the text layer is selected: Select All then Return, and a
    double click on a text layer among the selected. Every edit shows its editor, the typed text shows on the
    canvas once committed, the saved document keeps every layer, undo steps back through text changes only, and
    text still being typed when the user quits is saved. A right click in the editor opens its menu alone, and
    after Escape the typing goes on in the editor. A kerned label, once committed, shows its words on the canvas
    where the preview shows them, its last letter there (its box is fitted to the text as the preview sets it)."""
    home = os.path.join(work, 'home-text')
    saved = os.path.join(work, 'Texts.fmd')
    app = App(binary, display, home)
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        wait_for('the first screen on the canvas', doc.current_screen)
        screen = doc.actual_size()  # a point a pixel
        doc.draw_rectangle(screen)
        rows = [(screen[0] + screen[2] // 6, screen[1] + screen[3] * k // 8) for k in (5, 6)]

        def around(at):
            return at[0] - 10, at[1] - 20, 120, 40

        def text_shown(at):
            return x.shot(around(at)).count(dark) > 30

        def editor_up(at):
            return x.shot(around(at)).count(near(TEXT_SELECTION, 20)) > 30

        def menu_and_escape(at):
            """A right click in the in-place editor opens its menu alone: after Escape no menu is left open."""
            before = set(app.windows())
            x.click(at[0] + 20, at[1], button=3)
            app.new_window(before, "the in-place editor's menu")
            x.key('Escape')
            wait_for('no menu left open after Escape', lambda: not set(app.windows()) - before)

        def type_and_commit(at, text, what, menu_between=False):
            wait_for('the in-place editor ' + what, lambda: editor_up(at))
            if menu_between:  # half typed, then the editor's menu and Escape, then typed on
                x.type(text[:len(text) // 2])
                menu_and_escape(at)
                text = text[len(text) // 2:]
            x.type(text)
            x.key('Escape')
            wait_for('the committed text on the canvas ' + what,
                     lambda: text_shown(at) and not editor_up(at))

        def words_in(image, band, points):
            """The words of the ink in a band of an image: each one's left and right edges in points (`points` a
            pixel) from the left of the first, split where no ink at all stands for three points or more (a space
            is about five; letters touch at least through their antialiased edges); and the dark ink's height in
            points."""
            ink = image.box(dark, region=band)
            if not ink:
                return None
            faint = lambda r, g, b: r + g + b < 720
            edge = int(2 / points) + 1  # antialiased edges reach a little beyond the dark ink
            columns = [cx for cx in range(ink[0] - edge, ink[0] + ink[2] + edge)
                       if image.box(faint, region=(cx, ink[1], 1, ink[3]))]
            words = [[columns[0], columns[0]]]
            for cx in columns[1:]:
                if (cx - words[-1][1] - 1) * points >= 3:
                    words.append([cx, cx])
                else:
                    words[-1][1] = cx
            return [((a - columns[0]) * points, (b + 1 - columns[0]) * points) for a, b in words], ink[3] * points

        def label_words(at):
            """The words of the label typed at `at` on the canvas (a point a pixel) and in the preview (the screen
            fitted into it), once the preview shows them all; else None. Both are read in a band of the screen 25
            points above and below the label's row, where nothing else is drawn."""
            shown = doc.x.shot(doc.preview_box()).box(near((255, 255, 255), 0), step=2)  # the screen in the preview
            if not shown:
                return None
            scale = SCREEN_SIDE / shown[2]  # the preview's points a pixel
            row = at[1] - screen[1]  # the label's row, in the screen's points
            on_canvas = words_in(doc.shot(), (screen[0], screen[1] + row - 25, screen[2], 50), 1)
            preview_band = (shown[0], int(shown[1] + (row - 25) / scale), shown[2], int(50 / scale))
            in_preview = words_in(doc.x.shot(preview_band), preview_band, scale)
            if not on_canvas or not in_preview:
                return None
            return on_canvas, in_preview

        def check_kerned(at):
            """The kerned label's words where the preview sets them, their edges and the label's height to two points
            (a pixel of each, the preview's a little over a point): letters set further apart than the preview's
            move the last word off by five or more, and a letter cut off the end moves its word's right edge by
            about ten."""
            x.click(screen[0] - 60, screen[1] + screen[3] // 2)  # nothing selected: no handles over the label

            def alike():
                found = label_words(at)
                if not found:
                    return None
                (cw, ch), (pw, ph) = found
                return found if len(cw) == len(pw) == len(KERNED.split()) and abs(ch - ph) <= 2 and all(
                    abs(c - p) <= 2 for cs, ps in zip(cw, pw) for c, p in zip(cs, ps)) else None
            try:
                (cw, ch), (pw, ph) = wait_for('the canvas to set the kerned label where the preview does', alike,
                                              deadline=30)
            except Failure:
                found = label_words(at) or ((None, None), (None, None))
                raise Failure('the words of "%s" span %s (%s tall) on the canvas, %s (%s tall) in the preview, in '
                              'points from the left of the first' % (KERNED, found[0][0], found[0][1], found[1][0],
                                                                      found[1][1]))
            log('the words of "%s" span %s on the canvas, %s in the preview' % (
                KERNED, ' '.join('%d-%d' % w for w in cw), ' '.join('%.1f-%.1f' % w for w in pw)))

        for at, text in zip(rows, (KERNED, 'Beta')):
            doc.menu('i', 'Down', 'Down', 'Down', 'Return')  # Insert > Text
            x.click(*at)
            type_and_commit(at, text, 'of a new text layer', menu_between=text == 'Beta')
            if text == KERNED:
                check_kerned(at)

        # Beta is selected: Select All, then Return edits it.
        x.key('ctrl+a')
        x.key('Return')
        type_and_commit(rows[1], 'Gamma', 'after Select All and Return')
        # A double click on the kerned label while everything is selected edits it.
        x.key('ctrl+a')
        x.move(rows[0][0] + 20, rows[0][1])
        x.xdotool('click', '--repeat', 2, '--delay', 120, 1)
        type_and_commit(rows[0], 'Delta', 'after a double click among the selected')

        doc.save_as(saved)

        def saved_as(texts):
            """The saved file once it holds these texts, and every layer."""
            def check():
                if not os.path.exists(saved):
                    return False
                objects, resolve = read_archive(saved)
                layers = [o for o in objects if o['$class'] == 'FMLayer']
                found = sorted(resolve(o['text']) for o in layers if 'text' in o)
                return found == sorted(texts) and len(layers) == 3
            wait_for('the saved document to hold the rectangle and the texts %s' % (texts,), check)

        saved_as(['Delta', 'Gamma'])
        # Undo steps back through the two text changes; no step brings a layer back (none was deleted).
        for texts in ([KERNED, 'Gamma'], [KERNED, 'Beta']):
            x.key('ctrl+z')
            x.key('ctrl+s')
            saved_as(texts)
        log('in-place edits from a wider selection kept every layer; undo holds text changes only')
        escape_without_typing_is_one_step(doc, rows[0], KERNED, saved, editor_up)

        # Text being typed when the user quits is committed and saved.
        x.click(rows[1][0] + 20, rows[1][1])
        x.key('Return')
        wait_for('the in-place editor before quitting', lambda: editor_up(rows[1]))
        x.type('Omega')
        x.key('ctrl+q')
        status = app.wait_exit()
        if status != 0:
            raise Failure('quit ended with status %d' % status)
        saved_as([KERNED, 'Omega'])
    finally:
        app.stop()


def escape_without_typing_is_one_step(doc, at, text, saved, editor_up):
    """The saved text layer at `at`, holding `text`, made wider than its text with the inspector's W and saved: a double
    click into it and Escape without typing commit its text all the same, one step that fits its box to the text
    again and marks the document edited; Ctrl+Z takes back that step alone, the box wide again."""
    x = doc.x

    def title():
        return x.xdotool('getwindowname', doc.wid).stdout.strip()

    def widths():
        """The widths of the saved layers holding `text`."""
        objects, resolve = read_archive(saved)
        return [o['size.width'] for o in objects if o['$class'] == 'FMLayer' and 'text' in o and
                resolve(o['text']) == text]

    def saved_width(width):
        wait_for('the saved text layer "%s" %s wide' % (text, width), lambda: widths() == [width])

    fitted, = widths()
    x.click(at[0] + 20, at[1])
    doc.set_field(1, int(fitted) + 40)
    x.key('ctrl+s')
    saved_width(int(fitted) + 40)
    wait_for('the saved document\'s window titled as not edited', lambda: not title().endswith('*'))
    x.move(at[0] + 20, at[1])
    x.xdotool('click', '--repeat', 2, '--delay', 120, 1)
    wait_for('the in-place editor after a double click', lambda: editor_up(at))
    x.key('Escape')
    wait_for('the in-place editor to close after Escape', lambda: not editor_up(at))
    wait_for('the window titled as edited after Escape without typing', lambda: title().endswith('*'))
    x.key('ctrl+s')
    saved_width(fitted)
    x.key('ctrl+z')
    x.key('ctrl+s')
    saved_width(int(fitted) + 40)
    log('Escape without typing committed the text as one step, which fitted its box (%s wide, not %d); Ctrl+Z took '
        'it back' % (fitted, int(fitted) + 40))


# ---- one recording as MP4 and as GIF ---------------------------------------------------------------------

def durations_flow(binary, display, work):
    """One recording exported from its sheet as MP4 and then as GIF: ffprobe finds both as long."""
    app = App(binary, display, os.path.join(work, 'home-durations'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        doc.draw_rectangle(wait_for('the first screen on the canvas', doc.current_screen))
        before = set(app.windows())
        doc.export_menu('Up', 'Return')  # Record Video
        # The record button blinks 4 times a second: a few changes make a recording of half a second or more.
        record = (lambda b: (b[0] + b[2] - 90, b[1], 90, PLAYBACK_TOOLBAR))(x.geometry(doc.panel))
        seen = []

        def blinked():
            red = x.shot(record).count(near((220, 40, 40), 30))
            if not seen or seen[-1] != red:
                seen.append(red)
            return len(seen) >= 3
        wait_for('the record button to blink', blinked, interval=0.05)
        # A tap in the preview, so that the touch cursor moves across the frames.
        preview = doc.preview_box()
        x.click(preview[0] + preview[2] // 2, preview[1] + preview[3] // 2)
        seen.clear()
        wait_for('the record button to blink again', blinked, interval=0.05)
        doc.activate()
        x.key('ctrl+shift+e')  # Prototype > Record stops it
        sheet = app.new_window(before, 'the export sheet')
        sx, sy, _, _ = wait_for('the export sheet\'s geometry', lambda: x.geometry(sheet))
        formats = (sx + 101, sy + 15, 215, 22)  # the format control, hidden while a render runs
        shown = wait_for('the format control', lambda: (lambda i: i.box(dark) and i.pixels)(x.shot(formats)))
        media = {'mp4': export_from_sheet(app, sheet, before, os.path.join(work, 'Once.mp4'), 'mp4')}
        # Gif, the format control's second segment, once the sheet shows its controls again.
        wait_for('the sheet\'s controls back', lambda: x.shot(formats).pixels == shown)
        x.click(sx + 101 + 215 // 2, sy + 15 + 11)
        # A GIF keeps a frame while nothing changes: only the cursor's moves make frames of their own.
        media['gif'] = export_from_sheet(app, sheet, before, os.path.join(work, 'Once.gif'), 'gif', min_frames=2)
        wait_for('the export sheet to close', lambda: sheet not in app.windows() or close_sheet(x, sheet))
        if abs(media['mp4']['duration'] - media['gif']['duration']) > 0.05:
            raise Failure('one recording lasts %.3f s as MP4 and %.3f s as GIF' % (
                media['mp4']['duration'], media['gif']['duration']))
        log('MP4 and GIF of one recording last %.3f s and %.3f s' % (media['mp4']['duration'],
                                                                   media['gif']['duration']))
        doc.quit()
    finally:
        app.stop()


# ---- inside a component -----------------------------------------------------------------------------------

BUTTON_EDGE = (171, 171, 171)  # a push button's outline


def push_button(image, region, width, height):
    """The box (x, y, w, h) of a push button about `width` x `height` in the region (its outline: a top and a bottom
    run of the outline's grey that end at the same columns), or None."""
    edge = near(BUTTON_EDGE, 10)
    x0, y0, w, h = region
    runs = {}  # row: [(first, last)] of outline runs about as wide as the button
    for y in range(y0, y0 + h):
        start = None
        for x in range(x0, x0 + w + 1):
            if x < x0 + w and edge(*image.pixel(x, y)):
                start = x if start is None else start
            elif start is not None:
                if width - 12 <= x - start <= width + 2:
                    runs.setdefault(y, []).append((start, x - 1))
                start = None
    for y, row in sorted(runs.items()):
        for first, last in row:
            for bottom in range(y + height - 5, y + height + 2):
                if any(abs(f - first) <= 1 and abs(l - last) <= 1 for f, l in runs.get(bottom, [])):
                    return first, y, last - first + 1, bottom - y + 1
    return None


def enter_a_new_component(doc):
    """A rectangle drawn on the first screen made a component (Layer > Create Component, which enters it): the
    rectangle's fill, the first screen's box and the component's screen's box (the rectangle's size)."""
    first = wait_for('the first screen on the canvas', doc.current_screen)
    fill = doc.draw_rectangle(first)
    doc.x.key('ctrl+k')
    inside = wait_for('the component\'s screen (the rectangle\'s size)',
                      lambda: (lambda b: b if b and b[2] < first[2] // 2 else None)(doc.current_screen()))
    log('inside the component: its screen at', inside)
    return fill, first, inside


def component_flow(binary, display, work):
    """Inside a component (Layer > Create Component on a drawn rectangle): a drag of its layer while the preview
    plays (recording, so that the press on the canvas does not pause it) moves the layer in the preview before the
    mouse is let go. In a window 800 pixels high with the drivers panel and the timeline open, "Back to Parent"
    stands at the canvas's top-left corner, below the drivers panel, and takes the user back to the screen."""
    app = App(binary, display, os.path.join(work, 'home-component'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill, first, inside = enter_a_new_component(doc)

        def in_preview():
            return x.shot(doc.preview_box()).box(near(fill, 6))
        shown = wait_for('the component\'s screen in the preview', in_preview)
        x.key('ctrl+shift+e')  # Prototype > Record: the preview plays through the drag
        layer = wait_for('the component\'s layer', lambda: doc.shot().box(near(fill, 6), region=inside))
        start = centre(layer)
        x.press(*start)
        x.drag_through([start, (start[0] + layer[2] // 2, start[1])])
        wait_for('the preview to follow the drag before the mouse is let go',
                 lambda: (lambda b: b and b[0] >= shown[0] + layer[2] // 4)(in_preview()))
        x.release()
        log('the preview followed the drag inside the component')

        # Both panels open in an 800-pixel window.
        x.key('ctrl+shift+d')  # View > Show Drivers
        x.key('ctrl+shift+a')  # View > Show Animate
        x.xdotool('windowsize', '--sync', doc.wid, 1100, 800, check=False)
        wait_for('the window 800 pixels high', lambda: doc.box()[3] == 800)
        wx, wy, ww, wh = doc.box()
        # The canvas side, right of the sidebar, from below the toolbar to the window's bottom.
        canvas_side = (wx + 230, wy + 60, ww - 230, wh - 60)

        def back_button():
            return push_button(x.shot(canvas_side), canvas_side, 160, 40)
        seen = {'box': None, 'since': 0}

        def settled_button():
            box, now = back_button(), time.monotonic()
            if box != seen['box']:
                seen.update(box=box, since=now)
                return None
            return box if box and now - seen['since'] >= SETTLED else None
        button = wait_for('"Back to Parent" on the canvas', settled_button)
        log('"Back to Parent" at', button, 'in the window', doc.box())
        if button[1] < wy + 170:
            raise Failure('"Back to Parent" at %s is not below the drivers panel' % (button,))
        if button[0] > canvas_side[0] + 40:
            raise Failure('"Back to Parent" at %s is not at the canvas\'s left edge' % (button,))
        x.click(*centre(button))
        wait_for('the screen again after "Back to Parent"',
                 lambda: (lambda b: b and b[2] > inside[2] * 2)(doc.current_screen()))
        wait_for('"Back to Parent" to go', lambda: back_button() is None)
        log('"Back to Parent" left the component')
        doc.quit()
    finally:
        app.stop()


# ---- keys and focus in every window ---------------------------------------------------------------------

def record_button_blinks(x, window, or_else=lambda: False):
    """A condition that holds once the record button of the preview in `window` has changed twice (it blinks four
    times a second while recording), or once `or_else()` does."""
    record = (lambda b: (b[0] + b[2] - 90, b[1], 90, PLAYBACK_TOOLBAR))(x.geometry(window))
    seen = []

    def blinked():
        shown = x.shot(record).count(near((220, 40, 40), 30))
        if not seen or seen[-1] != shown:
            seen.append(shown)
        return len(seen) >= 3 or or_else()
    return blinked


def keys_flow(binary, display, work):
    """Keys as a designer presses them: Ctrl+Z and Ctrl+Shift+Z right after a number taken with Return (letters
    typed into W read 0) undo and redo the document's edit; hex typed as the colour popover opens replaces the
    colour; closing a second window (Ctrl+N, Ctrl+W) leaves the keyboard on the first; and with the preview in a
    window of its own that has the keyboard (a tap in it gives it), Ctrl+R restarts the prototype, Ctrl+Shift+E
    starts and stops a recording and Ctrl+Q quits."""
    app = App(binary, display, os.path.join(work, 'home-keys'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill, first, second = two_screens_with_a_tap(doc)

        def rectangle(colour=None):
            return doc.shot().box(near(colour or fill, 6), region=first)
        drawn = wait_for('the rectangle', rectangle)

        # Letters into W give 0; Ctrl+Z at once takes it back, Ctrl+Shift+Z does it again.
        x.click(*centre(drawn))
        doc.set_field(1, 'abc')
        wait_for('the rectangle 0 wide', lambda: not rectangle())
        x.key('ctrl+z')
        wait_for('Ctrl+Z right after Return to give the rectangle its width back',
                 lambda: (lambda b: b and abs(b[2] - drawn[2]) <= 2)(rectangle()))
        x.key('ctrl+shift+z')
        wait_for('Ctrl+Shift+Z to make it 0 wide again', lambda: not rectangle())
        x.key('ctrl+z')
        wait_for('Ctrl+Z again', rectangle)
        log('Ctrl+Z and Ctrl+Shift+Z right after Return undid and redid the typed width')
        emptied_fields_store_zero(doc, first, rectangle)

        # The fill's colour well (it shows the fill) opens the colour popover; hex typed at once replaces it.
        before = set(app.windows())
        x.click(*centre(doc.fill_well(fill)))
        popover = app.new_window(before, 'the colour popover')
        red = (255, 0, 0)
        x.type('ff0000')
        x.key('Return')
        wait_for('the typed hex on the canvas', lambda: rectangle(red))
        x.key('Escape')
        app.wait_gone(popover, 'the colour popover to close')
        doc.keyboard_back('the colour popover')
        fill = red
        log('hex typed as the colour popover opened replaced the colour')

        # A second window, closed: the keyboard is back on the first.
        before = set(app.windows())
        x.key('ctrl+n')
        other = app.new_window(before, 'the second document window', lambda name, box: 'Untitled' in name)
        wait_for('the second window to have the keyboard', lambda: x.active_window() == other)
        x.key('ctrl+w')
        app.wait_gone(other, 'the second window to close')
        doc.keyboard_back('closing the second window')
        log('closing the second window left the keyboard on the first')

        # Side by Side; a tap in the preview's own window gives it the keyboard (and plays the tap).
        before = set(app.windows())
        doc.menu('p', 'Down', 'Down', 'Return')
        window = app.new_window(before, 'the detached preview')
        box = doc.preview_box(window)
        wait_for('the first screen in the detached preview', lambda: preview_position(doc, fill, window) == 'left')
        x.click(*centre(x.shot(box).box(near(fill, 6))))
        wait_for('the second screen after the tap', lambda: not x.shot(box).box(near(fill, 6)))
        wait_for('the detached preview to have the keyboard', lambda: x.active_window() == window)
        x.key('ctrl+r')
        wait_for('Ctrl+R in the preview\'s window to restart the prototype',
                 lambda: preview_position(doc, fill, window) == 'left')
        log('Ctrl+R from the detached preview restarted the prototype')

        before = set(app.windows()) | {window}
        x.key('ctrl+shift+e')
        wait_for('Ctrl+Shift+E in the preview\'s window to start a recording (the record button blinks)',
                 record_button_blinks(x, window), interval=0.05)
        x.key('ctrl+shift+e')
        sheet = app.new_window(before, 'the export sheet after Ctrl+Shift+E stopped the recording')
        wait_for('the export sheet to close', lambda: sheet not in app.windows() or close_sheet(x, sheet))
        log('Ctrl+Shift+E from the detached preview started and stopped a recording')

        # A tap on the preview's empty corner gives it the keyboard again; Ctrl+Q there quits.
        px, py, pw, ph = doc.preview_box(window)
        x.click(px + pw - 8, py + ph - 8)
        wait_for('the detached preview to have the keyboard again', lambda: x.active_window() == window)
        x.key('ctrl+q')
        status = app.wait_exit(what='Ctrl+Q in the detached preview to end the program')
        if status != 0:
            raise Failure('quit ended with status %d' % status)
        log('Ctrl+Q from the detached preview quit')
    finally:
        app.stop()


def emptied_fields_store_zero(doc, screen, rectangle):
    """The selected rectangle's X field emptied and left with Return, then with Tab: its left edge goes to the left
    edge of its screen (box `screen`); its opacity field (a percentage) emptied and left by a click on the rectangle:
    it no longer shows. Each is one step: Ctrl+Z puts the rectangle back as it was."""
    x = doc.x
    drawn = rectangle()
    wx, _, _, _ = doc.box()
    top = doc.inspector_top()
    x_field, opacity_field = (wx + 45, top + 9), (wx + 180, top + 9 + 28 * 3)

    def at_left():
        """The rectangle as drawn, moved to its screen's left edge (its own edge a few pixels inside the screen's
        border, at the canvas's zoom)."""
        b = rectangle()
        return b and abs(b[0] - screen[0]) <= 4 and abs(b[2] - drawn[2]) <= 2 and abs(b[1] - drawn[1]) <= 1

    def as_drawn():
        """The rectangle where and as large as it was drawn (the hover outline drawn over its edge when the pointer
        rests on it)."""
        b = rectangle()
        edges = lambda r: (r[0], r[1], r[0] + r[2], r[1] + r[3])
        return b and all(abs(p - q) <= 1 for p, q in zip(edges(b), edges(drawn)))
    for what, at, leave, emptied in (('X, then Return', x_field, lambda: x.key('Return'), at_left),
                                     ('X, then Tab', x_field, lambda: x.key('Tab'), at_left),
                                     ('opacity, then a click on the rectangle', opacity_field,
                                      lambda: x.click(*centre(drawn)), lambda: not rectangle())):
        x.click(*at)
        x.key('ctrl+a', 'BackSpace')
        leave()
        wait_for('emptying %s to store 0' % what, emptied)
        x.key('ctrl+z')
        wait_for('Ctrl+Z to put the rectangle back after emptying %s' % what, as_drawn)
    log('emptied number fields stored 0 (X at the screen\'s left edge, opacity 0), each one step')


def red_lefts(path):
    """The left edges of the layers of a saved copy of the fixture (its "Red" and the copies made of it), in order."""
    objects, _ = read_archive(path)
    return sorted(o['position.x'] - o['size.width'] / 2 for o in objects if o['$class'] == 'FMLayer')


def typed_values_flow(binary, display, work):
    """A number typed into the inspector's X field and left without Return is taken before what comes next, on the
    layer it was typed for: Ctrl+S saves it; Ctrl+D copies the layer with it; a click on the preview's Restart plays
    it; the window's close button (without a window manager, the close request one sends) saves it, in a second
    document handed to the program; Ctrl+Q saves it."""
    first, second = (os.path.join(work, name + '.fmd') for name in ('Typed', 'Later'))
    for path in (first, second):
        shutil.copyfile(FIXTURE, path)
    app = App(binary, display, os.path.join(work, 'home-typed'), [first])
    x = display
    try:
        doc = DocumentWindow(app, 'Typed')

        def select_red(doc):
            """A click on the red layer on the canvas (the screen it lies on selected), Ctrl+A (the screen's layers):
            the red layer is selected."""
            cx, cy, cw, ch = doc.canvas_region()
            region = (cx, cy, x.geometry(doc.panel)[0] - cx, ch)
            red = wait_for('the red layer on the canvas', lambda: doc.shot().box(near((255, 0, 0), 6), region=region))
            x.click(*centre(red))
            x.key('ctrl+a')
            wait_for('the red layer selected', lambda: selection_handles_on(x, red))

        def type_into_x(doc, value, click=True):
            """`value` typed over the X field's text (the field clicked first, unless it has the keyboard); no
            Return."""
            if click:
                x.click(doc.box()[0] + 45, doc.inspector_top() + 9)
            x.key('ctrl+a')
            x.type(str(value))

        def saved(path, lefts, what):
            wait_for('%s: the layers\' left edges at %s in the file' % (what, lefts), lambda: red_lefts(path) == lefts)
            log('%s: saved with the layers\' left edges at %s' % (what, lefts))

        select_red(doc)
        type_into_x(doc, 150)
        x.key('ctrl+s')
        saved(first, [150], 'Ctrl+S')

        type_into_x(doc, 160, click=False)
        x.key('ctrl+d')  # the copy is selected
        x.key('ctrl+s')
        saved(first, [160, 160], 'Ctrl+D, then Ctrl+S')

        # The copy moved to 10 by Restart: red from 10 to 360 of the screen's 375 points, where it was 200 wide.
        def red_in_preview():
            return x.shot(doc.preview_box()).box(near((255, 0, 0), 6))
        before = wait_for('the red layer in the preview', red_in_preview)
        type_into_x(doc, 10)
        px, py, _, _ = x.geometry(doc.panel)
        x.click(px + 35, py + PLAYBACK_TOOLBAR // 2)  # Restart, the toolbar's first button
        wait_for('Restart to play the copy at 10', lambda: (lambda b: b and b[2] >= before[2] * 1.5)(red_in_preview()))
        log('Restart played the typed value')

        # A second document handed over to the program, closed: the first window stays and the program with it.
        shown = set(app.windows())
        if app.launch(second) != 0:
            raise Failure('the launch handing over the second document failed')
        later = DocumentWindow(app, 'Later', shown)
        select_red(later)
        type_into_x(later, 20)
        x.close_window(later.wid)
        app.wait_gone(later.wid, 'the second window to close')
        saved(second, [20], 'the close button' if x.window_manager else 'the close request')

        doc.activate()
        type_into_x(doc, 30)  # the copy, still selected
        doc.quit()
        saved(first, [30, 160], 'Ctrl+Q')
    finally:
        app.stop()


# ---- windows on the screen ------------------------------------------------------------------------------

def side_by_side_flow(binary, display, work):
    """Prototype > Side by Side puts the document window and the preview's own window next to each other, their
    whole frames (decorations included) filling the screen's work area; Prototype > Attach Preview then brings the
    preview back over the canvas with everything still on the screen."""
    app = App(binary, display, os.path.join(work, 'home-side-by-side'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        ax, ay, aw, ah = x.work_area()
        preview = doc.side_by_side()
        seen = {}

        def side_by_side():
            seen['document'], seen['preview'] = left, right = x.frame(doc.wid), x.frame(preview)
            return (left and right and left[0] == ax and right[0] + right[2] == ax + aw and
                    left[0] + left[2] == right[0] and left[1] == right[1] == ay and left[3] == right[3] == ah)
        try:
            wait_for('both whole frames side by side, filling the work area %s' % ((ax, ay, aw, ah),), side_by_side)
        except Failure:
            raise Failure('after Side by Side the frames are %s (work area %s)' % (seen, (ax, ay, aw, ah)))
        log('Side by Side: document window', seen['document'], 'preview window', seen['preview'])
        doc.keyboard_back('Side by Side')

        doc.menu('p', 'Down', 'Down', 'Down', 'Return')  # Prototype > Attach Preview
        app.wait_gone(preview, 'the preview\'s own window to close')
        panel = wait_for('the attached preview', lambda: next((w for w in app.windows() if w != doc.wid), None))

        def on_screen():
            seen['document'], seen['panel'] = frame, inside = x.frame(doc.wid), x.geometry(panel)
            return frame and inside and all(ax <= bx and ay <= by and bx + bw <= ax + aw and by + bh <= ay + ah
                                            for bx, by, bw, bh in (frame, inside))
        try:
            wait_for('the document window and the attached preview on the screen', on_screen)
        except Failure:
            raise Failure('after Attach Preview the windows are %s (work area %s)' % (seen, (ax, ay, aw, ah)))
        log('Attach Preview: document window', seen['document'], 'attached preview', seen['panel'])
        doc.quit()
    finally:
        app.stop()


def draw_flow(binary, display, work):
    """A rectangle drawn at actual size by a drag of 180 x 80 points in 12 motion events (the first one a whole step
    from the press) is 180 x 80 points in the saved document."""
    app = App(binary, display, os.path.join(work, 'home-draw'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        doc.activate()
        screen = doc.actual_size()
        doc.menu('i', 'Return')  # Insert > Rectangle
        start = (screen[0] + 40, screen[1] + 40)
        end = (start[0] + 180, start[1] + 80)
        x.press(*start)
        x.drag_through([start, end], steps=12)
        # Drawn at least halfway: the program has the motion events (it takes them in order, the release last).
        wait_for('the rectangle to follow the drag', lambda: drawn_fill(x, start, (start[0] + 90, start[1] + 40)))
        x.release()
        saved = os.path.join(work, 'Drawn.fmd')
        doc.save_as(saved)
        objects, _ = read_archive(saved)
        sizes = [(o.get('size.width'), o.get('size.height')) for o in objects if o['$class'] == 'FMLayer']
        if sizes != [(180, 80)]:
            raise Failure('the drawn layers are %s, not one of 180 x 80' % sizes)
        log('a 180 x 80 drag drew a 180 x 80 rectangle')
        doc.quit()
    finally:
        app.stop()


def saved_row(path):
    """The screens of a saved document, in order: (name, left edge, top edge, width); and how many layers it holds."""
    objects, resolve = read_archive(path)
    screens = [(resolve(o['name']), o.get('position.x', 0.0), o.get('position.y', 0.0), o.get('size.width'))
               for o in objects if o['$class'] == 'FMScreen']
    return screens, sum(1 for o in objects if o['$class'] == 'FMLayer')


def screen_row_flow(binary, display, work):
    """Two plain screens of 375 x 667 in a row, 425 points apart (fmd_fixtures.row_document). Screen One selected,
    Ctrl+Right (it grows to 376 and the row makes room), Insert > Rectangle and a click on it, then Undo all the way:
    the document saved has the screens where it was opened with them. Then, nothing selected, Ctrl+A, Ctrl+C and
    Ctrl+V: the copies join the row after Screen One, every screen 425 points from the one before it, on the canvas
    (Zoom to Fit: four screens of one width, their centres equally far apart) and in the saved document."""
    document = os.path.join(work, 'Row.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.row_document(['Screen One', 'Screen Two']))
    app = App(binary, display, os.path.join(work, 'home-row'), [document])
    try:
        doc = DocumentWindow(app, 'Row')
        x = display
        first, second = doc.settled_screens('the two screens')
        doc.make_current(first)  # a click on its empty corner selects it
        x.key('ctrl+Right')
        doc.menu('i', 'Return')  # Insert > Rectangle
        x.click(first[0] + first[2] // 4, first[1] + first[3] // 4)
        rectangle = (first[0] + first[2] // 4, first[1] + first[3] // 4, 20, 20)
        wait_for('the rectangle', lambda: not near((255, 255, 255), 0)(*x.shot(rectangle).pixel(
            rectangle[0] + 10, rectangle[1] + 10)))
        x.key(*['ctrl+z'] * 6)  # more than the two edits: undo all the way
        wait_for('the rectangle undone', lambda: near((255, 255, 255), 0)(*x.shot(rectangle).pixel(
            rectangle[0] + 10, rectangle[1] + 10)))
        undone = os.path.join(work, 'Undone.fmd')
        doc.save_as(undone)
        screens, layers = saved_row(undone)
        if screens != [('Screen One', 0, 0, 375), ('Screen Two', 425, 0, 375)] or layers:
            raise Failure('after Undo all the way the saved screens are %s with %d layers, not the row opened '
                          '(Screen One at 0 and Screen Two at 425, both 375 wide, no layers)' % (screens, layers))
        log('Undo all the way left the screens as they were opened:', screens)

        first, second = doc.settled_screens('the two screens after Save As')
        x.click(second[0] + second[2] + 20, second[1] + second[3] // 2)  # the empty canvas: nothing selected
        x.key('ctrl+a', 'ctrl+c', 'ctrl+v', 'ctrl+1')
        shown = doc.settled_screens('the pasted screens in view', count=4)
        # Measured between centres: a selected screen's outline widens what shows of it.
        steps = [(b[0] + b[2] / 2) - (a[0] + a[2] / 2) for a, b in zip(shown, shown[1:])]
        if max(steps) - min(steps) > 2 or max(box[2] for box in shown) - min(box[2] for box in shown) > 6:
            raise Failure('the row after the paste is uneven on the canvas: %s' % (shown,))
        pasted = os.path.join(work, 'Pasted.fmd')
        doc.save_as(pasted)
        screens, _ = saved_row(pasted)
        places = [(left, top, width) for _, left, top, width in screens]
        names = [name for name, _, _, _ in screens]
        if places != [(n * 425, 0, 375) for n in range(4)] or names[0] != 'Screen One' or \
                names[3] != 'Screen Two' or len(set(names)) != 4:
            raise Failure('the pasted screens are saved as %s, not four in a row 425 points apart after Screen '
                          'One' % (screens,))
        log('the pasted screens stand in the row, on the canvas %s and in the file %s' % (shown, screens))
        doc.quit()
    finally:
        app.stop()


def text_place_flow(binary, display, work):
    """A line of text pasted from another program becomes a text layer four lines tall (200 x 100): the canvas shows
    the line at the top of the layer, where the preview shows it; the layer made taller with its bottom handle keeps
    the line at its top on the canvas and in the preview."""
    app = App(binary, display, os.path.join(work, 'home-text-place'))
    owner = None
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        doc.activate()
        screen = doc.actual_size()  # a point a pixel
        inside = (screen[0] + 6, screen[1] + 6, screen[2] - 12, screen[3] - 12)  # clear of its border and handles
        owner = own_clipboard(display, '-', 'Pasted line')
        x.key('ctrl+v')
        wait_for('the pasted text on the canvas', lambda: doc.shot().box(dark, region=inside))

        def layer_box(saved):
            return text_layer_box(doc, screen, saved)

        def preview_screen():
            """The screen in the preview (its white, as wide as the preview; its bottom may be out of view), or
            None."""
            return doc.x.shot(doc.preview_box()).box(near((255, 255, 255), 0), step=2)

        def text_places(box):
            """The top and bottom of the text's ink below the layer's top, in points, on the canvas and in the
            preview, once the preview shows the text; else None."""
            shown = preview_screen()
            if not shown:
                return None
            canvas_ink = doc.shot().box(dark, region=inside)
            preview_ink = doc.x.shot(shown).box(dark)
            if not canvas_ink or not preview_ink:
                return None
            scale = SCREEN_SIDE / shown[2]  # the preview shows the screen as wide as it is
            return ((canvas_ink[1] - box[1], canvas_ink[1] + canvas_ink[3] - box[1]),
                    ((preview_ink[1] - shown[1]) * scale - (box[1] - screen[1]),
                     (preview_ink[1] + preview_ink[3] - shown[1]) * scale - (box[1] - screen[1])))

        def check(box, what):
            # The preview may cut a few rows off a screen taller than its view: 10 points of slack (the line was
            # drawn 80 points lower on the canvas than in the preview when the fault was there).
            def alike():
                places = text_places(box)
                if not places:
                    return None
                (ctop, cbottom), (ptop, pbottom) = places
                return places if abs(ctop - ptop) <= 10 and abs(cbottom - pbottom) <= 10 else None
            try:
                (ctop, cbottom), (ptop, pbottom) = wait_for('the canvas to show the text where the preview does ' + what,
                                                            alike, deadline=30)
            except Failure:
                places = text_places(box) or (None, None)
                raise Failure('%s: the text lies %s below the layer\'s top on the canvas, %s in the preview' % (
                    what, places[0], places[1]))
            if ctop > 12:
                raise Failure('%s: the text starts %d points below the layer\'s top on the canvas' % (what, ctop))
            log('the line lies %d-%d points below the top of the %dx%d layer on the canvas, %.0f-%.0f in the preview'
                % (ctop, cbottom, box[2], box[3], ptop, pbottom))

        box = layer_box(os.path.join(work, 'Pasted.fmd'))
        if (box[2], box[3]) != (200, 100):
            raise Failure('the pasted text layer is %gx%g, not 200x100' % (box[2], box[3]))
        empty = (screen[0] - 60, screen[1] + screen[3] // 2)  # the canvas beside the screen
        x.click(*empty)  # nothing selected: no handles over the layer
        check(box, 'once pasted')

        # Its bottom handle dragged 80 points down.
        x.click(*centre(doc.shot().box(dark, region=inside)))
        handle = (int(box[0] + box[2] / 2), int(box[1] + box[3]))
        x.press(*handle)
        x.drag_through([handle, (handle[0], handle[1] + 80)])
        x.release()
        taller = layer_box(os.path.join(work, 'Taller.fmd'))
        if abs(taller[3] - 180) > 4 or taller[1] != box[1]:
            raise Failure('the layer dragged by its bottom handle is %gx%g at %g, not 180 tall at %g' % (
                taller[2], taller[3], taller[1], box[1]))
        x.click(*empty)
        check(taller, 'once made taller')
        doc.quit()
    finally:
        if owner:
            owner.kill()
            owner.wait()
        app.stop()


def text_layer_frame(saved):
    """The one text layer's box in its screen's points, from a saved document: (left, top, width, height)."""
    objects, resolve = read_archive(saved)
    texts = [o for o in objects if o['$class'] == 'FMLayer' and 'text' in o]
    if len(texts) != 1:
        raise Failure('the document holds %d text layers, not the pasted one' % len(texts))
    o = texts[0]
    w, h = o['size.width'], o['size.height']
    return o['position.x'] - o['anchorPoint.x'] * w, o['position.y'] - o['anchorPoint.y'] * h, w, h


def text_layer_box(doc, screen, saved):
    """The one text layer's box on the canvas at actual size (`screen`: its screen's box), from the document first
    saved there: (left, top, width, height)."""
    doc.save_as(saved)
    x, y, w, h = text_layer_frame(saved)
    return screen[0] + x, screen[1] + y, w, h


def long_text():
    """199 KB of text in short numbered paragraphs."""
    paragraphs, size = [], 0
    while size < 199000:
        paragraphs.append('Paragraph %d: %s.' % (len(paragraphs) + 1, ' '.join(
            ('layers', 'move', 'between', 'screens', 'with', 'eased', 'springs')[(len(paragraphs) + k) % 7]
            for k in range(9 + len(paragraphs) % 5))))
        size += len(paragraphs[-1]) + 1
    return '\n'.join(paragraphs)


def paste_at_actual_size(doc):
    """Ctrl+V in a new document's window at actual size, another program holding text on the clipboard: (the first
    screen's box, the box of the pasted text's ink on it)."""
    doc.activate()
    screen = doc.actual_size()
    inside = (screen[0] + 6, screen[1] + 6, screen[2] - 12, screen[3] - 12)
    doc.x.key('ctrl+v')
    return screen, wait_for('the pasted text on the canvas', lambda: doc.shot().box(dark, region=inside), deadline=600)


def long_text_flow(binary, display, work):
    """200 KB of text in paragraphs pasted from another program: the canvas and the preview show the first lines of
    its 200 x 100 layer, shaping only the paragraphs they reach (the canvas lays out 512 points of lines, the preview
    600). The layer moved up, its top 560 points above its screen, and made taller with its bottom handle down to
    the screen's bottom, the screen shows the lines 560 points and more into the text, of paragraphs shaped only
    then: on the canvas and in the preview, pixel for pixel as the program shows them when it opens the saved
    document and lays the text out afresh."""
    text_path = os.path.join(work, 'long-text.txt')
    with open(text_path, 'w') as f:
        f.write(long_text())
    pasted, moved = os.path.join(work, 'Long text.fmd'), os.path.join(work, 'Long text moved.fmd')

    def zoomed_out(doc):
        """Actual size, then Zoom Out twice (1.5 times each): the screen's box once the canvas is still."""
        doc.actual_size()
        doc.x.key('ctrl+minus')
        doc.x.key('ctrl+minus')
        seen = [None]

        def still():
            box = doc.current_screen()
            if not box or box != seen[0] or box[2] > SCREEN_SIDE * 0.8:
                seen[0] = box
                return None
            return box
        return wait_for('the screen zoomed out', lambda: (time.sleep(SETTLED / 2), still())[1])

    def shown(doc, screen):
        """The screen on the canvas and in the preview, once each looks the same a moment later."""
        def still():
            first = (doc.x.shot(screen), doc.x.shot(doc.preview_box()))
            time.sleep(0.5)
            second = (doc.x.shot(screen), doc.x.shot(doc.preview_box()))
            alike = all(a.pixels == b.pixels for a, b in zip(first, second))
            return second if alike and second[0].count(dark) > 100 and second[1].count(dark) > 100 else None
        return wait_for('the text still on the canvas and in the preview', still)

    app = App(binary, display, os.path.join(work, 'home-long-text'))
    owner = None
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        owner = own_clipboard(display, '-', '@' + text_path)
        screen, _ = paste_at_actual_size(doc)
        box = text_layer_box(doc, screen, pasted)
        if (box[2], box[3]) != (200, 100):
            raise Failure('the pasted text layer is %gx%g, not 200x100' % (box[2], box[3]))
        left, top = text_layer_frame(pasted)[:2]
        screen, scale = zoomed_out(doc), 1 / 2.25

        def at(px, py):
            """The place on the display of a point of the screen (its box's middle is the screen's)."""
            return (int(screen[0] + screen[2] / 2 + (px - SCREEN_SIDE / 2) * scale),
                    int(screen[1] + screen[3] / 2 + (py - SCREEN_SIDE / 2) * scale))
        # The layer dragged up by its middle until its top lies 560 points above the screen's.
        grip = at(left + 100, top + 50)
        x.press(*grip)
        x.drag_through([grip, (grip[0], grip[1] - int((top + 560) * scale))])
        x.release()
        doc.save_as(moved)
        left, top, width, height = text_layer_frame(moved)
        # Its bottom handle dragged down to the screen's bottom.
        handle = at(left + width / 2, top + height)
        x.press(*handle)
        x.drag_through([handle, at(left + width / 2, SCREEN_SIDE - 3)])
        x.release()
        os.remove(moved)
        doc.save_as(moved)
        left, top, width, height = text_layer_frame(moved)
        if top > -500 or top + height < 250:
            raise Failure('the layer moved and made taller reaches from %g to %g points below its screen\'s top, not '
                          'from 500 or more above it to 250 or more below it' % (top, top + height))
        x.click(screen[0] - 100, screen[1] + screen[3] // 2)  # nothing selected: no handles over the layer
        before = shown(doc, screen)
        doc.quit()
    finally:
        if owner:
            owner.kill()
            owner.wait()
        app.stop()

    app = App(binary, display, os.path.join(work, 'home-long-text'), args=[moved], log_name='reopened')
    try:
        doc = DocumentWindow(app, 'Long text moved.fmd')
        doc.activate()
        screen = zoomed_out(doc)
        x.click(screen[0] - 100, screen[1] + screen[3] // 2)
        after = shown(doc, screen)
        for what, a, b in zip(('on the canvas', 'in the preview'), before, after):
            if (a.width, a.height) != (b.width, b.height):
                raise Failure('the screen %s was shown %dx%d, reopened %dx%d' % (what, a.width, a.height, b.width,
                                                                                 b.height))
            differing = sum(1 for i in range(0, len(a.pixels), 3) if a.pixels[i:i + 3] != b.pixels[i:i + 3])
            if differing:
                raise Failure('the lines shaped once the layer moved differ %s from the reopened document\'s in %d '
                              'pixels' % (what, differing))
        log('the lines %g points and more into the long text, shaped once the layer moved, show on the canvas and in '
            'the preview as the reopened document shows them' % -top)
        doc.quit()
    finally:
        app.stop()


def wide_glyph_flow(binary, display, work):
    """A face in the user's own fonts folder whose "W" is about 3 em wide (DejaVu Serif stretched across by
    tests/support/wide_glyph_face.py: real faces have glyphs that wide), and a 20-point "W" set in it: the canvas,
    zoomed in from actual size one wheel notch (10 %) at a time with Ctrl held, the pointer on the glyph's top-left
    corner, shows the glyph at every notch until it is past 256 pixels to the em, where glyphs are filled from their
    outlines; from 40 pixels to the em (below, thin strokes fall short of the ink's threshold) as tall and as wide as
    the face says (once it is wider than the canvas shows, reaching the preview's panel that covers the rest). From 167 pixels to the em up to 256 it showed nothing: its image was
    larger than a page of the canvas's glyph images. Then a recording of a text in a face whose glyphs reach far past
    10 em from their origins (recorded_glyphs_agree)."""
    home = os.path.join(work, 'home-wide-glyph')
    fonts = os.path.join(home, 'xdg_data_home', 'fonts')
    os.makedirs(fonts)
    face = os.path.join(fonts, 'wide-glyph-serif.ttf')
    source = subprocess.run(['fc-match', '--format=%{file}', 'DejaVu Serif'], capture_output=True, text=True,
                            check=True).stdout
    python = '/usr/bin/python3' if os.access('/usr/bin/python3', os.X_OK) else sys.executable  # Debian's fontTools
    subprocess.run([python, os.path.join(os.path.dirname(fmd_fixtures.__file__), 'wide_glyph_face.py'), source, face,
                    'Wide Glyph Serif', '3', 'W'], check=True)
    small_em = os.path.join(fonts, 'serif-sixteen.ttf')
    user_font(small_em, SMALL_EM_FAMILY, units_per_em=128)
    # The glyph's bounds in ems: left, top above the baseline, width, height.
    bounds = [float(v) for v in subprocess.run([python, '-c', (
        'import sys; from fontTools.ttLib import TTFont; f = TTFont(sys.argv[1]); g = f["glyf"][f.getBestCmap()[87]]; '
        'u = f["head"].unitsPerEm; print(g.xMin / u, g.yMax / u, (g.xMax - g.xMin) / u, (g.yMax - g.yMin) / u)'),
        face], capture_output=True, text=True, check=True).stdout.split()]
    log('the "W" is %.2f em wide' % bounds[2])
    document = os.path.join(work, 'Wide glyph.fmd')
    size = 20
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.text_document('W', 100, 30, 'Wide Glyph Serif', size, (SCREEN_SIDE, SCREEN_SIDE)))
    app = App(binary, display, home, [document])
    try:
        doc = DocumentWindow(app, 'Wide glyph')
        x = display
        screen = doc.actual_size()
        x.click(screen[0] - 60, screen[1] + screen[3] // 2)  # nothing selected: no handles at the screen's corners
        canvas = doc.canvas_region()
        right = min(canvas[0] + canvas[2], x.frame(doc.panel)[0])  # where the preview's panel covers it
        # Below the screen's top edge (its title lies above it), across the canvas.
        region = (canvas[0], screen[1] + 1, right - canvas[0], canvas[1] + canvas[3] - screen[1] - 1)

        def ink():
            return doc.x.shot(region).box(dark)
        first = wait_for('the "W" at actual size', lambda: (lambda b: b if b and b[2] < 100 else None)(ink()))
        x.move(*first[:2])  # zooming keeps the point under the pointer where it is
        zoom, notches = 1.0, 0
        while size * zoom <= 256:
            x.xdotool('keydown', 'ctrl', 'click', '4', 'keyup', 'ctrl')
            zoom, notches = zoom * 1.1, notches + 1
            em = size * zoom
            wide, tall = bounds[2] * em, bounds[3] * em
            fits = first[0] + wide < region[0] + region[2] - 8

            def near_enough(found, expected):
                return abs(found - expected) <= max(3, expected * 0.03)

            def shown():
                box = ink()
                if not box or (em >= 40 and not (near_enough(box[3], tall) and (
                        near_enough(box[2], wide) if fits else box[0] + box[2] >= region[0] + region[2] - 40))):
                    return None
                return box
            try:
                box = wait_for('the "W" at %.0f pixels to the em' % em, shown, deadline=30)
            except Failure:
                raise Failure('%d wheel notches in, at %.0f pixels to the em, the canvas shows %s where the "W" should '
                              'be %.0fx%.0f pixels' % (notches, em, ink() or 'no ink', wide, tall))
            log('%d notches in, %.0f pixels to the em: the "W" is %dx%d pixels%s' % (
                notches, em, box[2], box[3], '' if fits else ' (as far as the canvas shows it)'))
        recorded_glyphs_agree(app, work, small_em)
        doc.quit()
    finally:
        app.stop()


SMALL_EM_FAMILY = 'Serif Sixteen'  # DejaVu Serif with 128 units to the em instead of 2,048


def recorded_glyphs_agree(app, work, face):
    """A document whose text "Wg" (20 points) is set in DejaVu Serif with an em of 128 units instead of 2,048: every
    glyph 16 times its size, the "W" reaching 11.7 em above its origin. It is handed to the running program, its
    preview recorded (Export > Record Video) and exported as an MP4: the text's ink in the movie's last frame stands
    where and as large as in the preview, relative to the screen's white, and both are as tall as the face says. The
    movie left out the parts of glyphs past 10 em from their origins, row bands of the frame at a time."""
    python = '/usr/bin/python3' if os.access('/usr/bin/python3', os.X_OK) else sys.executable  # Debian's fontTools
    # The ink of "Wg" in ems: from the top of the "W" to the bottom of the "g".
    top, bottom = (float(v) for v in subprocess.run([python, '-c', (
        'import sys; from fontTools.ttLib import TTFont; f = TTFont(sys.argv[1]); c = f.getBestCmap(); '
        'g = f["glyf"]; u = f["head"].unitsPerEm; print(g[c[87]].yMax / u, g[c[103]].yMin / u)'), face],
        capture_output=True, text=True, check=True).stdout.split())
    size, screen_size = 20, (600, 420)
    tall = (top - bottom) * size
    document = os.path.join(work, 'Small em.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.text_document('Wg', 560, 400, SMALL_EM_FAMILY, size, screen_size))
    shown_before = set(app.windows())
    status = app.launch(document)
    if status != 0:
        raise Failure('handing over the document in %s ended with status %d' % (SMALL_EM_FAMILY, status))
    doc = DocumentWindow(app, 'Small em', shown_before)
    x = doc.x
    white = near((255, 255, 255), 8)

    def ink_in_screen(image, region):
        """The text's ink relative to the screen's white in `region` of `image`, in the screen's points, and the
        screen's scale (pixels a point)."""
        screen = image.box(white, region=region, step=2)
        if not screen or screen[2] < 100:
            return None
        ink = image.box(dark, region=screen)
        if not ink:
            return None
        scale = screen[2] / screen_size[0]
        return tuple((v - o) / scale for v, o in zip(ink, (screen[0], screen[1], 0, 0))), scale

    looks = []

    def preview_ink():
        """The text's ink in the preview once two looks in a row find it the same."""
        box = doc.preview_box()
        looks.append(ink_in_screen(x.shot(box), box))
        return looks[-1] if looks[-1] and looks[-2:] == looks[-1:] * 2 else None
    shown, scale = wait_for('the text in the preview', preview_ink)
    log('the preview shows "Wg" at', ['%.1f' % v for v in shown], 'points at %.2f pixels a point' % scale)
    before = set(app.windows())
    doc.export_menu('Up', 'Return')  # Record Video
    wait_for('the recording to start (the record button blinks)', record_button_blinks(x, doc.panel), interval=0.05)
    x.key('ctrl+shift+e')  # Prototype > Record stops it
    movie = os.path.join(work, 'Small em.mp4')
    export_recording(app, before, movie, 'mp4')
    frame = last_frame(movie, work)
    found = ink_in_screen(frame, None)
    if not found:
        raise Failure('the recording\'s last frame shows no text on the screen\'s white')
    recorded, movie_scale = found
    slack = 2 / scale + 2 / movie_scale + 1
    if any(abs(a - b) > slack for a, b in zip(recorded, shown)) or any(
            abs(ink[3] - tall) > 2 / s + 1 for ink, s in ((shown, scale), (recorded, movie_scale))):
        raise Failure('the recording draws "Wg" at %s points in the screen, the preview at %s (within %.1f), the face '
                      '%.1f points tall' % (['%.1f' % v for v in recorded], ['%.1f' % v for v in shown], slack, tall))
    log('the recording draws "Wg" where the preview does, as large:', ['%.1f' % v for v in recorded],
        'at %.2f pixels a point' % movie_scale)
    doc.keyboard_back('the export sheet')
    doc.activate()


def solid_png(width, height, rgb, paeth=False):
    """A PNG of width x height pixels of one colour, deflated a row at a time (its pixels never whole here): small to
    send however large. With `paeth`, its rows are filtered with the Paeth predictor (the slowest to undo; every row
    but the first all zeros): slow to decode when large."""
    if paeth:
        rows = [b'\4' + bytes(rgb) + bytes(3 * (width - 1)), b'\4' + bytes(3 * width)]
    else:
        rows = [b'\0' + bytes(rgb) * width] * 2
    deflate = zlib.compressobj()
    data = deflate.compress(rows[0]) + b''.join(deflate.compress(rows[1]) for _ in range(height - 1)) + deflate.flush()
    return fmd_fixtures.png(width, height, data)


def own_clipboard(display, png_path, text=None):
    """tests/support/clipboard_owner serving the picture ('-': none) and the text as another program's clipboard,
    once it owns it."""
    owner = subprocess.Popen([CLIPBOARD_OWNER[0], 'serve', png_path] + ([text] if text else []), env=display.env,
                             stdout=subprocess.PIPE)
    if b'owning' not in owner.stdout.readline():
        owner.kill()
        raise Failure('the clipboard owner did not take the clipboard')
    return owner


def asset_paste_flow(binary, display, work):
    """Another program's picture pasted, first with Ctrl+V onto the canvas, then into the inspector's asset well with
    its menu's Paste: both read the clipboard through one reader. The green picture pasted shows in the well; with a
    blue one on the clipboard, the well's Paste puts it in place of the green one, on the canvas and in the saved
    document."""
    app = App(binary, display, os.path.join(work, 'home-asset'))
    owners = []
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        green, blue = (0, 200, 0), (0, 0, 230)
        pictures = {}
        for name, rgb in (('green', green), ('blue', blue)):
            pictures[name] = os.path.join(work, name + '.png')
            with open(pictures[name], 'wb') as f:
                f.write(solid_png(120, 80, rgb))
        owners.append(own_clipboard(display, pictures['green']))
        doc.activate()
        x.key('ctrl+v')
        canvas = doc.canvas_region()
        wait_for('the green picture on the canvas', lambda: doc.shot().box(near(green, 6), region=canvas))
        # The pasted layer is selected: the inspector's asset well (in the fill's row) shows its picture.
        wx, _, _, _ = doc.box()
        top = doc.inspector_top()
        well = wait_for('the asset well showing the green picture',
                        lambda: x.shot((wx, top, 240, 150)).box(near(green, 6)))
        owners.append(own_clipboard(display, pictures['blue']))  # takes the clipboard from the first
        before = set(app.windows())
        x.click(*centre(well))
        menu = app.new_window(before, 'the Image Menu')
        x.key('Up', 'Return')  # its last item: Paste
        app.wait_gone(menu, 'the Image Menu to close')
        wait_for('the blue picture on the canvas in place of the green one',
                 lambda: (lambda shot: shot.box(near(blue, 6), region=canvas) and
                          not shot.box(near(green, 6), region=canvas))(doc.shot()))
        saved = os.path.join(work, 'Asset.fmd')
        doc.save_as(saved)
        objects, resolve = read_archive(saved)
        stored = [resolve(o['jpegData']) for o in objects if o['$class'] == 'FMImage' and 'jpegData' in o]
        with open(pictures['blue'], 'rb') as f:
            if stored != [f.read()]:
                raise Failure('the document holds %d pictures, not the blue one alone' % len(stored))
        log('the well pasted the blue picture from the other program in place of the green one')
        square, later = clip_layer_checks(doc, well, work)
        doc.quit()
    finally:
        for owner in owners:
            owner.kill()
            owner.wait()
        app.stop()
    # The document holding the 300 x 300 clip opens, and its preview plays it.
    app = App(binary, display, os.path.join(work, 'home-asset'), args=[square])
    try:
        doc = DocumentWindow(app, 'Square')
        preview = doc.preview_box()
        play_preview(doc)
        for name, rgb in CLIP_COLOURS[0]:
            wait_for('the reopened clip\'s %s frame in the preview' % name,
                     lambda: x.shot(preview).box(near(rgb, 30)))
        log('the document holding the 300 x 300 clip opened and plays it')
        doc.quit()
    finally:
        app.stop()


CLIP_COLOURS = ((('orange', (230, 120, 0)), ('purple', (150, 0, 150))),
                (('yellow', (230, 220, 0)), ('teal', (0, 160, 160))))


def two_colour_clip(path, colours, offset=0, tone=False):
    """A 300 x 300 H.264 4:2:0 clip of 2 s, one colour for a second and then the other, with a 440 Hz tone when asked,
    its timestamps starting `offset` seconds after 0 (as a cut made by stream copy has them)."""
    (_, first), (_, second) = colours
    graph = ';'.join(['color=c=0x%02X%02X%02X:s=300x300:r=30:d=1[c%d]' % (rgb + (i,))
                      for i, rgb in enumerate((first, second))] + ['[c0][c1]concat=n=2:v=1:a=0[v]'])
    command = ['ffmpeg', '-v', 'error', '-nostdin', '-y']
    if tone:
        command += ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=2']
    command += ['-filter_complex', graph, '-map', '[v]', '-c:v', 'libx264', '-pix_fmt', 'yuv420p']
    if tone:
        command += ['-map', '0:a', '-c:a', 'aac']
    if offset:
        command += ['-output_ts_offset', str(offset)]
    subprocess.run(command + [path], check=True, timeout=DEADLINE)
    return path


def only_document_windows(doc, after):
    """The program's windows once only the document window and its preview panel are shown (a panel or a progress
    window of `after` gone)."""
    return wait_for('only the document window and the preview after ' + after,
                    lambda: (lambda shown: shown if shown == {doc.wid, doc.panel} else None)(set(doc.app.windows())))


def choose_media(doc, well, path):
    """The inspector's asset well's menu, its Choose Media... (the first item that can be chosen), `path` typed into
    the file panel."""
    app, x = doc.app, doc.x
    before = only_document_windows(doc, 'the step before')
    x.click(*centre(well))
    menu = app.new_window(before, 'the Image Menu')
    x.key('Down', 'Return')
    app.wait_gone(menu, 'the Image Menu to close')
    panel = app.new_window(before, 'the Choose Media panel', lambda name, box: box[2] > 300)  # (not a tooltip)
    x.key('ctrl+a')
    x.type(path)
    x.key('Return')
    app.wait_gone(panel, 'the Choose Media panel to close')
    doc.keyboard_back('the Choose Media panel')


def play_preview(doc):
    """The pointer into the preview's lower right corner (clear of the layer at its top left): the preview plays."""
    px, py, pw, ph = doc.preview_box()
    doc.x.move(px + pw - 20, py + ph - 20)


def saved_media(path):
    """The movies and sounds a saved document holds (none while it is being written)."""
    try:
        objects, resolve = read_archive(path)
    except Exception:
        return []
    return [resolve(o['videoData']) for o in objects if o['$class'] == 'FMImage' and 'videoData' in o]


def sound_level(path):
    """The RMS level of a movie's sound, mixed to one channel, as ffmpeg decodes it."""
    raw = subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-i', path, '-map', '0:a:0', '-ac', '1', '-f', 'f32le',
                          '-'], check=True, timeout=DEADLINE, stdout=subprocess.PIPE).stdout
    samples = struct.unpack('<%df' % (len(raw) // 4), raw[:len(raw) // 4 * 4])
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


def page_asset_durations(page):
    """The durations of the movies and sounds of an exported web page's prototype."""
    with open(page, 'rb') as f:
        text = f.read()
    start = text.index(b"WA.embeded_document='") + len(b"WA.embeded_document='")
    document = viewer_binary.read_file(base64.b64decode(text[start:text.index(b"'", start)]))
    return [a['duration'] for a in document['assets'] if 'duration' in a]


def clip_layer_checks(doc, well, work):
    """The picture layer's media chosen with the well's Choose Media...: a 300 x 300 H.264 clip, which the preview
    plays (both its colours shown) and which is saved in a document; then the same kind of clip with a tone whose
    timestamps start 5 s after 0, which plays and loops as one starting at 0 (the second colour gives way to the
    first again after about a second, not after the 5 s the container's time line adds), whose page (Export Local
    HTML file) gives it its 2 s, and whose recording (Export > Record Video) has its tone. Answers the two documents'
    paths."""
    app, x = doc.app, doc.x
    preview = doc.preview_box()
    square = os.path.join(work, 'Square.fmd')
    choose_media(doc, well, two_colour_clip(os.path.join(work, 'Square.mp4'), CLIP_COLOURS[0]))
    play_preview(doc)
    for name, rgb in CLIP_COLOURS[0]:
        wait_for('the clip\'s %s frame in the preview' % name, lambda: x.shot(preview).box(near(rgb, 30)))
    doc.save_as(square)
    log('a 300 x 300 H.264 clip chosen as the layer\'s media plays in the preview')

    # Under another name first: the document saves its changes in place.
    later = os.path.join(work, 'Later.fmd')
    doc.save_as(later)
    choose_media(doc, well, two_colour_clip(os.path.join(work, 'Later.mp4'), CLIP_COLOURS[1], offset=5, tone=True))
    play_preview(doc)
    (first_name, first), (second_name, second) = CLIP_COLOURS[1]
    spot = centre(wait_for('the later clip in the preview', lambda: (lambda shot: shot.box(near(first, 30)) or
                                                                      shot.box(near(second, 30)))(x.shot(preview))))
    wait_for('the later clip\'s %s frame' % second_name, lambda: near(second, 30)(*x.pixel(*spot)), interval=0.02)
    shown = time.monotonic()
    wait_for('the later clip\'s %s frame again' % first_name, lambda: near(first, 30)(*x.pixel(*spot)), interval=0.02)
    span = time.monotonic() - shown
    # A second of the second colour; the clip's 5 s before its first timestamp would hold it six.
    if span > 3.5:
        raise Failure('the looping clip held its last frame %.1f s before its start came again' % span)
    doc.activate()
    x.key('ctrl+s')  # File > Save (or the document's own saving in place, whichever comes first)
    with open(os.path.join(work, 'Later.mp4'), 'rb') as f:
        clip = f.read()
    wait_for('the later clip saved', lambda: saved_media(later) == [clip])
    page = os.path.join(work, 'Later.html')
    before = only_document_windows(doc, 'the save')
    doc.menu('x', 'Down', 'Return')  # Export > Export Local HTML file, beside the document
    close_export_notice(doc, before, page, 'the web page', lambda: wait_for(
        'the exported web page', lambda: open(page, 'rb').read().endswith(b'</script></body></html>')))
    durations = page_asset_durations(page)
    if len(durations) != 1 or abs(durations[0] - 2.0) > 0.1:
        raise Failure('the page gives the 2 s clip the durations %s' % durations)
    only_document_windows(doc, 'the page\'s notice')
    doc.export_menu('Up', 'Return')  # Record Video
    play_preview(doc)  # the pointer off the toolbar, whose tooltip would count as a window of the export
    record = (lambda b: (b[0] + b[2] - 90, b[1], 90, PLAYBACK_TOOLBAR))(x.geometry(doc.panel))
    seen = []

    def blinked():  # the record button blinks 4 times a second: a few changes make a second or more
        red = x.shot(record).count(near((220, 40, 40), 30))
        if not seen or seen[-1] != red:
            seen.append(red)
        return len(seen) >= 6
    wait_for('the record button to blink', blinked, interval=0.05)
    # The windows while it records (its notice among them), once no tooltip is left of the way to Record Video.
    recording_windows = wait_for('the recording\'s windows, no tooltip among them', lambda: (
        lambda shown: set(shown) if {doc.wid, doc.panel} <= set(shown) and all(
            box[2] > 200 and box[3] > 60 for _, box in shown.values()) else None)(app.windows()))
    doc.activate()
    x.key('ctrl+shift+e')  # Prototype > Record stops it
    recording = os.path.join(work, 'Recording.mp4')
    movie = export_recording(app, recording_windows, recording, 'mp4')
    level = sound_level(recording)
    if level < 0.04:
        raise Failure('the recording of the later clip\'s tone has a sound level of %.3f' % level)
    doc.keyboard_back('the export sheet')
    log('the clip starting 5 s after 0 loops every %.1f s, its page gives it %.2f s, its recording\'s tone has an RMS '
        'level of %.3f (%.2f s)' % (span, durations[0], level, movie['duration']))
    return square, later


class LateClipboard:
    """tests/support/clipboard_owner in `mode` (held: the picture only once `release` says so; slow: in paced pieces;
    lingering: text and picture in paced pieces, every transfer sent to its end) serving a picture ('-': none) and
    the text in the file `text_path`: another program whose content comes late. What it has said is read as it
    comes."""

    def __init__(self, display, png_path, mode='held', text_path=None):
        self.process = subprocess.Popen([CLIPBOARD_OWNER[0], mode, png_path] + (['@' + text_path] if text_path else []),
                                        env=display.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.said = b''
        self.wait_said(b'owning', 1, 'the clipboard owner to take the clipboard')

    def wait_said(self, word, count, what):
        def said():
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    raise Failure('the clipboard owner ended')
                self.said += chunk
            return self.said.split().count(word) >= count
        wait_for(what, said, interval=0)

    def release(self):
        """Answers every request for the picture held so far."""
        self.process.stdin.write(b'send\n')
        self.process.stdin.flush()

    def close(self):
        self.process.kill()
        self.process.wait()


def layer_objects(path):
    """The layers of a saved document (screens left out) by their place in its archive: whether each has a picture,
    its x and the places of its sublayers."""
    with open(path, 'rb') as f:
        objects = plistlib.load(f)['$objects']

    def resolve(value):
        return objects[value.data] if isinstance(value, plistlib.UID) else value
    layers = {}
    for at, o in enumerate(objects):
        if not isinstance(o, dict) or '$class' not in o or resolve(o['$class'])['$classname'] != 'FMLayer':
            continue
        sublayers = resolve(o.get('subPictures'))
        layers[at] = {'image': isinstance(resolve(o.get('image')), dict), 'x': o.get('position.x'),
                      'sublayers': [s.data for s in sublayers.get('NS.objects', [])] if isinstance(sublayers, dict)
                      else []}
    return layers


def paste_target_flow(binary, display, work):
    """Where a paste lands when the other program's picture comes late (held until the flow says). Paste chosen in
    the asset well of the left rectangle, then the right one clicked: the picture goes to the left one alone. With the
    right one selected, Edit > Paste with Alt held (Option: inside the selected layer), Alt released before the picture
    comes: the picture lands inside the right rectangle all the same."""
    app = App(binary, display, os.path.join(work, 'home-target'))
    owner = None
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        doc.activate()
        screen = doc.actual_size()
        fills = [doc.draw_rectangle(screen, (1, 3)), doc.draw_rectangle(screen, (5, 7))]
        left = (screen[0] + screen[2] // 4, screen[1] + screen[3] // 4)
        right = (screen[0] + screen[2] * 3 // 4, screen[1] + screen[3] * 3 // 4)
        blue = (0, 0, 230)
        picture = os.path.join(work, 'blue.png')
        with open(picture, 'wb') as f:
            f.write(solid_png(40, 30, blue))
        owner = LateClipboard(display, picture)
        x.click(*left)
        colour_well = doc.fill_well(fills[0])
        well = (colour_well[0] - 60 + 80 + 22, colour_well[1] - 7 + 13)  # the asset well beside the fill's colour
        before = set(app.windows())
        x.click(*well)
        menu = app.new_window(before, 'the Image Menu')
        x.key('Up', 'Return')  # its last item: Paste
        app.wait_gone(menu, 'the Image Menu to close')
        owner.wait_said(b'held', 1, 'the well\'s paste to ask for the picture')
        x.click(*right)  # the inspector and its well move on to the right rectangle
        doc.fill_well(fills[1])
        owner.release()
        wait_for('the picture in the left rectangle', lambda: doc.shot().box(
            near(blue, 6), region=(left[0] - 10, left[1] - 10, 20, 20)))
        # Edit > Paste with Alt held (a paste inside the selected right rectangle); Alt let go before the picture comes.
        paste_from_edit_menu_with_alt(doc)
        owner.wait_said(b'held', 2, 'Edit > Paste with Alt to ask for the picture')
        owner.release()
        # It keeps its place in the screen (its top left corner), inside the rectangle or beside it: the saved
        # document tells.
        wait_for('the picture pasted', lambda: doc.shot().box(near(blue, 6), region=(screen[0], screen[1], 50, 40)))
        saved = os.path.join(work, 'Target.fmd')
        doc.save_as(saved)
        layers = layer_objects(saved)
        inner = {at for layer in layers.values() for at in layer['sublayers']}
        rectangles = sorted((layer for at, layer in layers.items() if at not in inner), key=lambda l: l['x'])
        log('rectangles (picture, sublayers):', [(r['image'], r['sublayers']) for r in rectangles])
        if len(rectangles) != 2 or not rectangles[0]['image'] or rectangles[1]['image']:
            raise Failure('the well\'s picture did not go to the left rectangle alone')
        if rectangles[0]['sublayers'] or [layers[at]['image'] for at in rectangles[1]['sublayers']] != [True]:
            raise Failure('the Option paste did not land inside the right rectangle')
        log('the well\'s late paste went to the left rectangle; Edit > Paste with Alt, Alt let go early, pasted inside the '
            'right one')
        doc.quit()
    finally:
        if owner:
            owner.close()
        app.stop()


def paste_from_edit_menu_with_alt(doc):
    """Edit > Paste chosen with the mouse while Alt is held (opened with Alt+E), Alt let go after. The menu's items
    (Undo, Redo, a separator, Cut, Copy, Paste, ..., nine in all with two separators) are rows of the height of the
    one Alt+E leaves highlighted."""
    x, app = doc.x, doc.app
    doc.activate()
    x.xdotool('keydown', 'alt')
    try:
        before = set(app.windows())
        x.key('e')
        menu = app.new_window(before, 'the Edit menu')
        mx, my, mw, mh = x.geometry(menu)
        highlighted = lambda r, g, b: b > 150 and r < 120
        band = wait_for('the highlighted item', lambda: x.shot((mx, my, mw, mh)).box(highlighted,
                                                                                     region=(mx + 4, my, 10, mh)))
        row = band[3]
        edges = (mh - 9 * row) / 2  # the menu's margin and a separator
        x.click(mx + mw // 3, int(my + edges + 4 * row + row / 2))  # Paste, the fifth
        app.wait_gone(menu, 'the Edit menu to close')
    finally:
        x.xdotool('keyup', 'alt')


def pending_bar(doc):
    """The pending paste's dark bar at the foot of the document window, or None."""
    x, y, w, h = doc.box()
    region = (x + w // 4, y + h - 80, w // 2, 80)
    return doc.x.shot(region).box(near((48, 48, 48), 4), region=region)


def pending_paste_flow(binary, display, work):
    """A paste waiting for the other program (which holds its picture until told) shows at the foot of the window;
    a rectangle is drawn meanwhile; Escape cancels the paste (the picture, sent later, lands nowhere). Then Ctrl+V
    twice while the first waits: the second replaces it, and the picture lands once. A paste cancelled with the
    bar's Cancel button lands nowhere either."""
    app = App(binary, display, os.path.join(work, 'home-pending'))
    owner = None
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        doc.activate()
        screen = doc.actual_size()
        blue = (0, 0, 230)
        picture = os.path.join(work, 'blue.png')
        with open(picture, 'wb') as f:
            f.write(solid_png(40, 30, blue))
        owner = LateClipboard(display, picture)
        x.key('ctrl+v')
        owner.wait_said(b'held', 1, 'the paste to ask for the picture')
        wait_for('the pending paste shown', lambda: pending_bar(doc) and 'paste: waiting for the clipboard' in
                 app.output())
        doc.draw_rectangle(screen, (1, 3))  # editing goes on meanwhile
        doc.activate()
        x.key('Escape')
        wait_for('the paste cancelled', lambda: 'paste: cancelled' in app.output() and not pending_bar(doc))
        owner.release()  # too late: nobody asks any more
        x.key('ctrl+v')
        owner.wait_said(b'held', 2, 'the second paste to ask for the picture')
        x.key('ctrl+v')
        owner.wait_said(b'held', 3, 'the third paste, replacing the second, to ask for the picture')
        if 'paste: a new paste replaces the one still waiting' not in app.output():
            raise Failure('the third paste did not say it replaced the second')
        owner.release()
        wait_for('the picture on the canvas', lambda: doc.shot().box(near(blue, 6), region=doc.canvas_region()))
        wait_for('the pending paste gone', lambda: not pending_bar(doc))
        # The bar's Cancel button (at its right end) cancels too.
        x.key('ctrl+v')
        owner.wait_said(b'held', 4, 'the fourth paste to ask for the picture')
        bar = wait_for('the pending paste shown again', lambda: pending_bar(doc))
        x.click(bar[0] + bar[2] - 45, bar[1] + bar[3] // 2)
        wait_for('the paste cancelled with its button', lambda: app.output().count('paste: cancelled') == 2 and
                 not pending_bar(doc))
        owner.release()  # nobody asks any more
        saved = os.path.join(work, 'Pending.fmd')
        doc.save_as(saved)
        layers = layer_objects(saved)
        pictures = [layer for layer in layers.values() if layer['image']]
        if len(layers) != 2 or len(pictures) != 1:
            raise Failure('the document holds %d layers, %d with a picture, not the rectangle and one picture'
                          % (len(layers), len(pictures)))
        log('the pending paste showed, let editing go on, was cancelled with Escape; a second Ctrl+V replaced a '
            'pending one and the picture landed once')
        doc.quit()
    finally:
        if owner:
            owner.close()
        app.stop()


def user_font(path, family, units_per_em=None):
    """DejaVu Serif under another family name (its PostScript name the family without spaces), written to `path` as a
    user installs a font of their own (by fontTools, a package of the system's python); with `units_per_em`, its em
    made that many of its units (its glyphs as large for a size as that makes them)."""
    source = subprocess.run(['fc-match', '--format=%{file}', 'DejaVu Serif'], capture_output=True, text=True,
                            check=True).stdout
    python = '/usr/bin/python3' if os.access('/usr/bin/python3', os.X_OK) else 'python3'
    subprocess.run([python, USER_FONT, source, path, family] + ([str(units_per_em)] if units_per_em else []),
                   check=True)


def font_gone_flow(binary, display, work):
    """Fonts of the user's own folder that change under the running program (made from DejaVu Serif under family names
    of their own). A document's text in one of them is shown and the document edited (Ctrl+A, Right); its text is
    edited in place (a double click) and typed over, the font's file cut short in place as a copy over it does (4 KB
    of it written so far) while the typing goes on in letters not drawn before, then Escape and Ctrl+S: the saved
    document holds the typed text. The canvas is zoomed in to sizes never drawn: the text is drawn on. The other font's
    file is removed and a document whose text is in its family handed to the running program: it opens with its text
    drawn in a substitute. The program quits with status 0 and the edit saved."""
    home = os.path.join(work, 'home-font-gone')
    fonts = os.path.join(home, 'xdg_data_home', 'fonts')
    os.makedirs(fonts)
    cut, removed = os.path.join(fonts, 'CutFaces.ttf'), os.path.join(fonts, 'DoomedFaces.ttf')
    user_font(cut, 'Cut Faces')
    user_font(removed, 'Doomed Faces')
    shown, handed = os.path.join(work, 'Shown.fmd'), os.path.join(work, 'Handed.fmd')
    for path, text, family in ((shown, 'Cut short', 'Cut Faces'), (handed, 'Doomed', 'Doomed Faces')):
        with open(path, 'wb') as f:
            f.write(fmd_fixtures.text_document(text, 300, 100, family=family))
    left = text_layer_frame(shown)[0]
    app = App(binary, display, home, [shown])
    try:
        def text_shown(doc, what):
            """The document's text at actual size on its canvas: the ink at the top left of its layer, the screen's
            upper left (clear of the selected screen's handles)."""
            doc.activate()
            doc.x.key('ctrl+0')
            screen = wait_for('the screen of %s at actual size' % what, lambda: (
                lambda b: b if b and abs(b[2] - 375) <= 16 else None)(doc.current_screen()))
            return wait_for('the text of %s on the canvas' % what,
                            lambda: doc.shot().box(dark, region=(screen[0] + 8, screen[1] + 8, 200, 40)))

        doc = DocumentWindow(app, 'Shown')
        ink = text_shown(doc, 'the document in Cut Faces')
        x = doc.x
        x.key('ctrl+a')
        x.key('Right')
        x.click(ink[0] - 120, ink[1] + 200)  # the empty canvas left of the screen: nothing selected

        # The text edited in place and typed over; a copy over the font's file while the typing goes on, in letters
        # not drawn before; Escape commits, Ctrl+S saves.
        around = (ink[0] - 10, ink[1] - 10, 300, ink[3] + 20)
        x.move(*centre(ink))
        x.xdotool('click', '--repeat', 2, '--delay', 120, 1)
        wait_for('the in-place editor on the text in Cut Faces, its text selected',
                 lambda: doc.shot().count(near(TEXT_SELECTION, 20), region=around) > 30)
        x.type('Typed')
        wait_for('the typed text in the in-place editor', lambda: (lambda shot: shot.count(
            near(TEXT_SELECTION, 20), region=around) == 0 and shot.box(dark, region=around))(doc.shot()))
        with open(cut, 'r+b') as f:
            f.truncate(4096)
        x.type(' QXZ 2048')
        x.key('Escape')
        typed = 'Typed QXZ 2048'

        def saved_text():
            if not app.alive():
                raise Failure('the program ended (status %s) while text in the cut font was typed in place:\n%s' % (
                    app.process.poll(), app.output()[-2000:]))
            x.key('ctrl+s')
            objects, resolve = read_archive(shown)
            return [resolve(o['text']) for o in objects if o['$class'] == 'FMLayer' and 'text' in o] == [typed]
        wait_for('the text typed in place in the cut font saved', saved_text, interval=1)
        log('text in a user font cut short while it was typed in place: typed on, committed and saved')

        # Ctrl and five wheel notches over the text zoom in around it, each notch by 10 %: five glyph sizes never drawn
        # before.
        ink = text_shown(doc, 'the typed text in Cut Faces')
        x.click(ink[0] - 120, ink[1] + 200)
        middle = centre(ink)
        x.move(*middle)
        x.xdotool('keydown', 'ctrl')
        x.xdotool('click', '--repeat', 5, '--delay', 100, 4)
        x.xdotool('keyup', 'ctrl')
        around = (middle[0] - ink[2], middle[1] - 2 * ink[3], 2 * ink[2], 4 * ink[3])
        zoomed = wait_for('the text zoomed in on the canvas', lambda: app.windows() and (
            lambda b: b if b and b[2] >= 1.4 * ink[2] else None)(doc.shot().box(dark, region=around)))
        log('the text in a font cut short in place is drawn on at new sizes: %dx%d, %dx%d at actual size' % (
            zoomed[2:] + ink[2:]))

        os.remove(removed)
        status = app.launch(handed)
        if status != 0:
            raise Failure('the launch handing over the document in a removed font ended with status %d' % status)
        other = DocumentWindow(app, 'Handed')
        substitute = text_shown(other, 'the document in the removed font')
        log('the document in a removed font opened, its text drawn in a substitute: %dx%d' % substitute[2:])
        if 'DoomedFaces.ttf" cannot be read' not in app.output():
            raise Failure('the log does not say the removed font could not be read:\n' + app.output())
        other.quit()
        moved = text_layer_frame(shown)[0]
        if moved != left + 1:
            raise Failure('the saved document\'s text layer is at x %g, not moved by Right from %g' % (moved, left))
        log('the program went on and quit, the edit saved')
    finally:
        app.stop()


def interrupted_paste_flow(binary, display, work):
    """Another program that sends text and pictures in 4 KiB pieces 40 ms apart (some 2 s each here), and goes on
    sending every transfer it began to its end, as toolkits do: a text of 199,000 bytes pasted with Ctrl+V, and Ctrl+V
    again once the paste shows it waits; then a picture pasted with Ctrl+V, and Escape and Ctrl+V once the paste
    shows it waits. The saved document holds the text and the picture byte for byte, and nothing else."""
    text = ''.join('Line %05d of the other program\'s text, to come whole.\n' % n for n in range(4000))[:199000]
    text_path, picture = os.path.join(work, 'owner-text.txt'), os.path.join(work, 'stored.png')
    with open(text_path, 'w') as f:
        f.write(text)
    with open(picture, 'wb') as f:
        rows = b''.join(b'\0' + bytes((0, 0, 230)) * 320 for _ in range(240))
        f.write(fmd_fixtures.png(320, 240, zlib.compress(rows, 0)))  # stored: 231 KB, some 56 pieces
    app = App(binary, display, os.path.join(work, 'home-interrupted'))
    owner = None
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        saved = os.path.join(work, 'Interrupted.fmd')
        doc.save_as(saved)

        def saved_layers(what, count):
            """The saved document's layers once it holds `count` (saved again until then)."""
            def check():
                doc.activate()
                x.key('ctrl+s')
                objects, resolve = read_archive(saved)
                layers = [o for o in objects if o['$class'] == 'FMLayer']
                return (objects, resolve) if len(layers) >= count else None
            return wait_for(what, check, interval=1)

        owner = LateClipboard(display, '-', mode='lingering', text_path=text_path)
        doc.activate()
        x.key('ctrl+v')
        waiting = 'paste: waiting for the clipboard'
        wait_for('the paste shown waiting for the text', lambda: waiting in app.output())
        x.key('ctrl+v')  # while it comes
        objects, resolve = saved_layers('the pasted text saved', 1)
        texts = [resolve(o['text']) for o in objects if o['$class'] == 'FMLayer' and 'text' in o]
        if texts != [text]:
            raise Failure('the text pasted is not the other program\'s: %s' % [
                (len(t), t[:40]) for t in texts])
        log('a paste replaced while its text came, the next one pasted the whole text, byte for byte')
        owner.close()

        owner = LateClipboard(display, picture, mode='lingering')
        doc.activate()
        shown = app.output().count(waiting)
        x.key('ctrl+v')
        wait_for('the paste shown waiting for the picture', lambda: app.output().count(waiting) > shown)
        x.key('Escape')
        wait_for('the paste cancelled', lambda: 'paste: cancelled' in app.output())
        x.key('ctrl+v')
        objects, resolve = saved_layers('the pasted picture saved', 2)
        stored = [resolve(o['jpegData']) for o in objects if o['$class'] == 'FMImage' and 'jpegData' in o]
        with open(picture, 'rb') as f:
            if stored != [f.read()]:
                raise Failure('the document holds %d pictures, not the other program\'s alone' % len(stored))
        layers = [o for o in objects if o['$class'] == 'FMLayer']
        if len(layers) != 2:
            raise Failure('the document holds %d layers, not the text and the picture' % len(layers))
        log('a paste cancelled while its picture came, the next one pasted the picture, byte for byte')
        doc.quit()
    finally:
        if owner:
            owner.close()
        app.stop()


def noisy_png(width, height):
    """A PNG of random pixels, stored (not deflated): about its pixels' size, sent in many pieces."""
    rows = b''.join(b'\0' + os.urandom(width * 3) for _ in range(height))
    return fmd_fixtures.png(width, height, zlib.compress(rows, 0))


def resident_mb(pid):
    """The memory a process holds, in MB."""
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0


def cpu_seconds(pid):
    """The processor time a running process has used so far, all its threads."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def ended(app):
    """Whether the program has ended, leaving its status to be collected (wait_exit_counting_cpu)."""
    return os.waitid(os.P_PID, app.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def wait_exit_counting_cpu(app, what):
    """The program's exit status and the processor time it used in its whole run (the kernel's account at its end)."""
    end = time.monotonic() + 60
    while True:
        pid, status, usage = os.wait4(app.pid, os.WNOHANG)
        if pid:
            app.process.returncode = os.waitstatus_to_exitcode(status)
            return app.process.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > end:
            raise Failure('timed out waiting for ' + what)
        time.sleep(0.01)


def quit_during_paste_flow(binary, display, work):
    """Ctrl+Q, SIGTERM and SIGHUP, each first with nothing pasting, then while another program sends a large picture
    slowly (paced pieces), then once the picture has come while the paste's check decodes it (a flat picture of
    10,000 x 10,000 pixels: 300 KB to send, seconds to decode), then as the last piece of an 80 MB picture has been
    sent at full speed (its pieces being joined, or its check begun), and a SIGTERM once the window of a program
    quitting with Ctrl+Q has gone (with nothing pasting, and during the check): every time the program ends with status 0, no crash
    report, and the edit made before in the saved document, as soon as with nothing pasting. What it does after the
    quit is judged by the processor time it takes (within 0.75 s of a quit with nothing pasting), which a
    busy machine leaves as it is; the time to its end only against the safety timeout (10 s): on a busy machine that
    time varies by a second from run to run, whatever the program does."""
    pictures = {'sending': os.path.join(work, 'noisy.png'), 'checking': os.path.join(work, 'flat.png'),
                'joining': os.path.join(work, 'large.png')}
    with open(pictures['sending'], 'wb') as f:
        f.write(noisy_png(1500, 1000))
    with open(pictures['checking'], 'wb') as f:
        f.write(solid_png(10000, 10000, (40, 90, 160), paeth=True))
    with open(pictures['joining'], 'wb') as f:
        f.write(noisy_png(5200, 5200))  # 81 MB
    for how in ('Ctrl+Q', 'SIGTERM', 'SIGHUP', 'Ctrl+Q, SIGTERM'):
        quiet = None  # seconds to end with nothing pasting
        for when in ('nothing pasting', 'sending', 'checking', 'joining'):
            if how == 'Ctrl+Q, SIGTERM' and when in ('sending', 'joining'):
                continue
            name = '%s %s' % (how.replace('+', '').replace(', ', ' '), when.split()[0])
            home = os.path.join(work, 'home-quit-' + name.lower().replace(' ', '-'))
            app = App(binary, display, home)
            owner = None
            try:
                doc = DocumentWindow(app, 'Untitled')
                x = display
                doc.activate()
                saved = os.path.join(work, 'Quit %s.fmd' % name)
                doc.save_as(saved)
                screen = wait_for('the current screen', doc.current_screen)
                doc.draw_rectangle(screen, (1, 3))  # the edit to keep
                if when == 'joining':
                    # Its pieces as fast as the owner sends them; the end comes with the last.
                    owner = LateClipboard(display, pictures[when], mode='serve')
                    doc.activate()
                    x.key('ctrl+v')
                    owner.wait_said(b'sent', 1, 'the picture\'s last piece')
                elif when != 'nothing pasting':
                    owner = LateClipboard(display, pictures[when], mode='slow')
                    doc.activate()
                    before = resident_mb(app.pid)
                    x.key('ctrl+v')
                    owner.wait_said(b'sending', 1, 'the picture to come in pieces')
                    if when == 'checking':
                        owner.wait_said(b'sent', 1, 'the picture\'s last piece')
                        # The decode under way: the picture's memory taken as its rows come.
                        wait_for('the paste\'s check to decode the picture',
                                 lambda: resident_mb(app.pid) > before + 100, interval=0.02)
                else:
                    doc.activate()
                start, used = time.monotonic(), cpu_seconds(app.pid)
                if how.startswith('Ctrl+Q'):
                    x.key('ctrl+q')
                    if how != 'Ctrl+Q':
                        # A SIGTERM once the document's window is gone (its documents saved, the program taking
                        # itself down), as a session that ends sends it to a program that is already quitting.
                        wait_for('the document window to go', lambda: ended(app) or not x.geometry(doc.wid),
                                 interval=0.005)
                        if not ended(app):
                            app.process.send_signal(signal.SIGTERM)
                            log('SIGTERM sent while the program ended after Ctrl+Q')
                else:
                    app.process.send_signal(signal.SIGTERM if how == 'SIGTERM' else signal.SIGHUP)
                status, cpu = wait_exit_counting_cpu(app, 'the program to end after ' + how)
                took, cpu = time.monotonic() - start, cpu - used
                reports = [f for root, _, files in os.walk(home) if os.path.basename(root) == 'crashes' for f in files]
                log('%s with %s: status %d after %.2f s, %.2f s of processor time, crash reports %s' % (
                    how, when if when == 'nothing pasting' else 'the paste ' + when, status, took, cpu, reports))
                if status != 0 or reports:
                    raise Failure('%s with %s ended with status %d, crash reports %s' % (how, when, status, reports))
                if quiet is None:
                    quiet = (took, cpu)
                if cpu > quiet[1] + 0.75 or took > quiet[0] + 5:
                    raise Failure('%s with the paste %s took %.1f s and %.1f s of processor time to end the program, '
                                  '%.1f s and %.1f s with nothing pasting' % ((how, when, took, cpu) + quiet))
                if len(layer_objects(saved)) != 1:
                    raise Failure('the rectangle drawn before %s was not saved' % how)
            finally:
                if owner:
                    owner.close()
                app.stop()


# ---- what a user is told -----------------------------------------------------------------------------------

def reveal_flow(binary, display, work):
    """No file manager and an opener that fails, complaining on its outputs: Export > Export Local HTML file says
    in an alert where the page is, Help > Tutorials gives the page's address in one, and the opener's complaints go
    to the program's log, none to the terminal the program was started from. (An alert's texts cannot be read
    from outside the program: the log says which file or address the alert is about, and the export tests check
    the alert's words.)"""
    home = os.path.join(work, 'home-reveal')
    app = App(binary, display, home, opener_fails=True)
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        page = os.path.join(app.env['HOME'], 'Desktop', 'Untitled.html')  # a document never saved: the Desktop
        shown = 'Couldn\'t show %s in a file browser' % page
        for what, keys, logged in (('Export > Export Local HTML file', ('x', 'Down', 'Return'), shown),
                                   ('Help > Tutorials', ('h', 'Return'), '/tutorials (status 3)')):
            before = set(app.windows())
            doc.menu(*keys)
            alert = wait_for('the alert after ' + what, lambda: (lambda new: new[0] if len(new) == 1 and
                                                               logged in app.output() else None)(
                [w for w in app.windows() if w not in before]))
            log(what, 'failed to open and said so in an alert:', [line for line in app.output().splitlines()
                                                                    if logged in line][-1])
            wait_for('the alert to take the keyboard', lambda: x.active_window() == alert or x.give_keyboard(alert))
            x.key('Return')
            app.wait_gone(alert, 'the alert to close')
            doc.keyboard_back('the alert after ' + what)
        if not os.path.exists(page):
            raise Failure('the page was not written at %s' % page)
        if OPENER_COMPLAINT in app.terminal():
            raise Failure('the opener\'s complaints reached the terminal:\n' + app.terminal())
        if OPENER_COMPLAINT not in app.output():
            raise Failure('the opener\'s complaints are not in the program\'s log')
        doc.quit()
    finally:
        app.stop()


def ink(r, g, b):
    """Text or a glyph on a light panel."""
    return r + g + b < 600


def ink_bands(image, region):
    """The runs of rows (first, last) in the region that hold ink, top to bottom."""
    x0, y0, w, h = region
    bands = []
    for y in range(y0, y0 + h):
        if image.box(ink, region=(x0, y, w, 1)):
            if bands and bands[-1][1] == y - 1:
                bands[-1][1] = y
            else:
                bands.append([y, y])
    return bands


def parent_strip_framed(x, select):
    """The parent strip (its "Select Artboard..." button at `select`) stands out from the canvas as a panel: a white
    inside, edges of black at 0.2 over white (204, a little darker over the shadow) with rounded corners, and a
    shadow below it."""
    image = x.shot((select[0] - 40, select[1] - 60, select[2] + 80, 400))
    white = (255, 255, 255)

    def edge(start, step):
        """From a white point inside the strip outwards: the first pixel that is not white, and the darkest of it
        and the next two (an edge drawn with antialiasing may begin with a lighter pixel)."""
        px, py = start
        for _ in range(60):
            if not image.contains(px, py):
                return None
            if image.pixel(px, py) != white:
                ahead = [(px + k * step[0], py + k * step[1]) for k in range(3)]
                return (px, py), min((image.pixel(*p) for p in ahead if image.contains(*p)), key=sum)
            px, py = px + step[0], py + step[1]
        return None
    middle = select[1] + select[3] // 2
    inside = [(select[0] - 4, middle), (select[0] + select[2] + 3, middle),
              (select[0] + select[2] * 3 // 4, select[1] - 4), (select[0] + select[2] * 2 // 3, select[1] + select[3] + 4)]
    if any(image.pixel(*p) != white for p in inside):
        raise Failure('the parent strip is not white inside (%s)' % [image.pixel(*p) for p in inside])
    edges = [edge(inside[0], (-1, 0)), edge(inside[1], (1, 0)), edge(inside[2], (0, -1)), edge(inside[3], (0, 1))]
    # (the shadow darkens the edges a little more, most the bottom one)
    if None in edges or any(not 3 * 150 <= sum(colour) <= 3 * 215 for _, colour in edges):
        raise Failure('the parent strip\'s edges are %s, not a border of black at 0.2 over white' % edges)
    (left, _), (right, _), (_, top), (_, bottom) = (e[0] for e in edges)
    if image.pixel(left, top) == edges[0][1]:
        raise Failure('the parent strip\'s corners are square')
    below, canvas = image.pixel(inside[3][0], bottom + 3), image.pixel(inside[3][0], bottom + 20)
    if sum(below) > sum(canvas) - 15:
        raise Failure('below the parent strip %s is no darker than the canvas %s: no shadow' % (below, canvas))
    log('the parent strip is framed: %d x %d, its edges %s, below it %s over the canvas %s' % (
        right - left + 1, bottom - top + 1, [c for _, c in edges], below, canvas))


def component_link_flow(binary, display, work):
    """Inside a component (Layer > Create Component on a drawn rectangle): the trigger picker's "Messages from
    Parent" header stands clear of its "+" button; a link drag started with a click on "Tap" shows the parent
    strip ("Route up to parent", "Select Artboard...") 20 points in from the canvas's top-left corner, where
    "Back to Parent" stood 10 points in, and the strip stays there when the window is resized during the drag."""
    app = App(binary, display, os.path.join(work, 'home-component-link'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill, _, inside = enter_a_new_component(doc)
        wx, wy, ww, wh = doc.box()
        canvas_side = (wx + 230, wy + 60, ww - 230, wh - 60)
        back = wait_for('"Back to Parent"', lambda: push_button(x.shot(canvas_side), canvas_side, 160, 40))
        # The canvas's top-left corner, from the window's: "Back to Parent" stands 10 points in from it.
        corner = (back[0] - 10 - wx, back[1] - 10 - wy)

        layer = wait_for('the component\'s layer', lambda: doc.shot().box(near(fill, 6), region=inside))
        picker, (px, py, pw, ph) = doc.trigger_picker(layer)
        inner = (px + 4, py + 4, pw - 8, ph - 8)
        # Its lines of text: "Messages from Parent" with its "+", "Events", then "Tap".
        bands = wait_for('the picker\'s rows', lambda: (lambda b: b if len(b) >= 3 else None)(
            ink_bands(x.shot(inner), inner)))
        top = x.shot((inner[0], bands[0][0], inner[2], bands[0][1] - bands[0][0] + 1))
        columns = [cx for cx in range(inner[0], inner[0] + inner[2])
                   if top.box(ink, region=(cx, top.y0, 1, top.height))]
        gaps = [b - a - 1 for a, b in zip(columns, columns[1:]) if b - a > 1]
        if not gaps or gaps[-1] < 8:
            raise Failure('"Messages from Parent" runs into its "+" (ink at columns %s)' % columns)
        log('"Messages from Parent" ends %d points before its "+"' % gaps[-1])

        # A click on "Tap" (pressed and released in place): the line follows the pointer until the next click.
        tap = (px + pw // 4, (bands[2][0] + bands[2][1]) // 2)
        x.click(*tap)
        app.wait_gone(picker, 'the trigger picker to close')
        # The line's end away from the strip, and more than 40 points inside the canvas of every size below (nearer
        # its edge the canvas pans under a resting pointer).
        x.move(wx + 640, wy + 400)

        def strip_at(what):
            wx, wy, ww, wh = doc.box()
            side = (wx + 230, wy + 60, ww - 230, wh - 60)
            select = wait_for('"Select Artboard..." in the parent strip ' + what,
                              lambda: push_button(x.shot(side), side, 206, 25))
            # The strip's button stands 12 and 24 points in from the strip's corner.
            at = (select[0] - 12 - (wx + corner[0]), select[1] - 24 - (wy + corner[1]))
            if abs(at[0] - 20) > 2 or abs(at[1] - 20) > 2:
                raise Failure('the parent strip %s stands at %s from the canvas\'s top-left corner, not (20, 20)'
                              % (what, at))
            log('the parent strip', what, 'at', at, 'from the canvas\'s top-left corner')
            return select
        parent_strip_framed(x, strip_at('during the drag'))
        for width, height in ((1100, 720), (1400, 950)):
            x.xdotool('windowsize', '--sync', doc.wid, width, height, check=False)
            wait_for('the window %d x %d' % (width, height), lambda: doc.box()[2:] == (width, height))
            strip_at('in the %d x %d window' % (width, height))
        before = set(app.windows())
        x.key('Escape')  # ends the drag; nothing made, so the picker opens again
        picker = app.new_window(before, 'the trigger picker again')
        x.key('Escape')
        app.wait_gone(picker, 'the trigger picker to close')
        doc.quit()
    finally:
        app.stop()


def close_export_notice(doc, before, path, what, check=lambda: None):
    """Where no file manager shows an export, a notice says where it went: the one window the export left open
    among those not in `before`, once the log names the file (a notice's words cannot be read from outside the
    program; the export tests check them). It is as wide as the path's longest run without a blank (at 5 pixels a
    character at least, up to 700: a word-wrapped label would break it at every "/" in a box about 190 wide).
    `check` runs while it is shown; the notice takes the keyboard by itself, Return closes it and the keyboard is
    back on the document window."""
    app, x = doc.app, doc.x
    logged = 'Couldn\'t show %s in a file browser' % path
    notice = wait_for('the notice of where %s went' % what, lambda: (
        lambda new: new[0] if len(new) == 1 and logged in app.output() else None)(
        [w for w in app.windows() if w not in before]))
    check()
    box = wait_for('the notice\'s geometry', lambda: x.geometry(notice))
    longest = max(len(word) for word in os.path.dirname(path).split(' '))
    if box[2] < min(5 * longest, 700):
        raise Failure('the notice of %s is %d wide, narrower than its path\'s %d characters without a blank' % (
            what, box[2], longest))
    lines = ink_bands(x.shot(box), box)
    log(what, 'written, and a notice %d wide in %d lines said where:' % (box[2], len(lines)), path)
    # Its title, its text and its button: a text narrower than the notice's limit (750 on this screen) is on one line,
    # the path unbroken.
    if len(lines) != 3 and box[2] < NOTICE_TEXT_LIMIT:
        raise Failure('the notice of %s, %d wide, shows %d bands of ink, not its title, one line of text and its '
                      'button' % (what, box[2], len(lines)))
    wait_for('the notice to take the keyboard by itself', lambda: x.active_window() == notice)
    x.key('Return')
    app.wait_gone(notice, 'the notice to close')
    doc.keyboard_back('the notice of where %s went' % what)


def export_notice_flow(binary, display, work):
    """No file manager, and an opener that takes its time and then fails (as xdg-open trying one browser after
    another): the web page, the viewer application and the selection's images each end with a notice, shown while
    the opener still runs, of where the export went, and the file is there. (A notice's words cannot be read from
    outside the program: the log names the file it is about, and the export tests check its words.)"""
    home = os.path.join(work, 'home-notice')
    app = App(binary, display, home)
    make_opener_slow(app)
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        desktop = os.path.join(app.env['HOME'], 'Desktop')  # a document never saved exports there
        exports = (('the web page', ('x', 'Down', 'Return'), (), 'Untitled.html'),
                   ('the viewer application', ('x', 'Down', 'Down', 'Return'), ('Tab', 'Tab', 'space'), 'Untitled'),
                   ('the selection\'s images', ('x', 'Down', 'Down', 'Down', 'Down', 'Return'), (), 'Artboard 1.png'))
        for what, keys, answer, name in exports:
            path = os.path.join(desktop, name)
            before = set(app.windows())
            doc.menu(*keys)
            if answer:  # the viewer application's alert: its third button, "Export Viewer App"
                alert = app.new_window(before, 'the alert before ' + what)
                wait_for('the alert to take the keyboard', lambda: x.active_window() == alert or x.give_keyboard(alert))
                x.key(*answer)
                app.wait_gone(alert, 'the alert to close')
            def check():
                if not os.path.exists(path):
                    raise Failure('%s is not at %s, where the notice says' % (what, path))
                if 'xdg-open could not open' in app.output():
                    raise Failure('the notice of %s waited for the opener to fail' % what)
            close_export_notice(doc, before, path, what, check)
        asked = app.opened()
        if len(asked) != 3 or any(folder != desktop for folder in asked):
            raise Failure('the opener was asked for %s, not three times for the desktop folder' % asked)
        doc.quit()
    finally:
        release_slow_opener(app)
        app.stop()


def above(x, window, others, what):
    """A check that `window`, once it has the keyboard, is above every one of `others` in the stacking order and
    stays so while the program settles (a window the program raises a moment after showing another covers it)."""
    def under():
        order = x.stacking()
        return window not in order or any(other in order and order.index(other) < order.index(window)
                                          for other in others)

    def check():
        wait_for(what + ' to take the keyboard by itself', lambda: x.active_window() == window)
        end = time.monotonic() + SETTLED
        while True:
            if under():
                raise Failure('%s is not above %s: the windows from the top down are %s' % (
                    what, others, x.stacking()))
            if time.monotonic() > end:
                return
            time.sleep(0.2)  # the polling of wait_for
    return check


def detached_notice_flow(binary, display, work):
    """With the preview Side by Side, in a window of its own (as the README's first prototype leaves it), and no
    file manager: Export Local HTML file from the toolbar's Export menu and from the menu bar each end with the
    notice of where the page went, above the document window and the preview's, with the keyboard; what the user
    sees there is the notice (its title, its text and its button); Return closes it and the keyboard is back on
    the document window."""
    app = App(binary, display, os.path.join(work, 'home-detached-notice'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        preview = doc.side_by_side()
        doc.keyboard_back('Side by Side')
        desktop = os.path.join(app.env['HOME'], 'Desktop')  # a document never saved exports there
        exports = (('the toolbar', lambda: doc.export_menu('Down', 'Down', 'Return'), 'Untitled.html'),
                   ('the menu bar', lambda: doc.menu('x', 'Down', 'Return'), 'Untitled 2.html'))
        for how, export, name in exports:
            path = os.path.join(desktop, name)
            before = set(app.windows())
            export()
            what = 'the web page exported from ' + how
            notice = {}

            def check():
                notice['wid'] = next(w for w in app.windows() if w not in before)
                above(x, notice['wid'], (doc.wid, preview), 'the notice of ' + what)()
            close_export_notice(doc, before, path, what, check)
            if x.geometry(preview) is None:
                raise Failure('the preview\'s window went after ' + what)
        doc.quit()
    finally:
        app.stop()


def loupe_flow(binary, display, work):
    """The eyedropper of the colour popover, on a display without a compositor (Xvfb has none, with openbox or
    without): its loupe is a circle over the canvas, whose corners show the canvas as it was, not a black square;
    Escape puts it away and the colour stays."""
    app = App(binary, display, os.path.join(work, 'home-loupe'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        first = wait_for('the first screen on the canvas', doc.current_screen)
        fill = doc.draw_rectangle(first)
        before = set(app.windows())
        x.click(*centre(doc.fill_well(fill)))
        popover = app.new_window(before, 'the colour popover')
        px, py, pw, ph = wait_for('the colour popover\'s geometry', lambda: x.geometry(popover))
        # The eyedropper button: the dark glyph at the popover's right, right of the colour's swatch and below the
        # colour area (whose bottom is black).
        glyph = wait_for('the eyedropper button', lambda: (lambda b: b if b and b[2] <= 32 and b[3] <= 24 else None)(
            x.shot((px, py, pw, ph)).box(dark, region=(px + pw - 38, py + ph * 2 // 3, 38, ph // 9))))
        # A place of the canvas clear of the screens and the preview, as it looks without the loupe.
        cx, cy, cw, ch = doc.canvas_region()
        spot = (cx + cw // 3, cy + ch - 80)
        box = (spot[0] - 45, spot[1] - 45, 90, 90)
        canvas = x.shot(box)
        corners = [(bx, by) for bx in (box[0] + 2, box[0] + 87) for by in (box[1] + 2, box[1] + 87)]
        before = set(app.windows())
        x.click(*centre(glyph))
        loupe = app.new_window(before | {popover}, 'the loupe')
        x.move(*spot)
        wait_for('the loupe under the pointer', lambda: (lambda g: g and centre(g) == spot)(x.geometry(loupe)))

        def corners_show_the_canvas():
            shot = x.shot(box)
            return all(near(canvas.pixel(*c), 8)(*shot.pixel(*c)) for c in corners)
        seen = {}
        try:
            wait_for('the loupe\'s corners to show the canvas', corners_show_the_canvas, deadline=10)
        except Failure:
            shot = x.shot(box)
            seen = {c: shot.pixel(*c) for c in corners}
            raise Failure('the loupe\'s corners show %s where the canvas showed %s' % (
                seen, {c: canvas.pixel(*c) for c in corners}))
        # Nothing of it is black (what its transparent parts would show without a compositor): the darkest pixel is
        # the ring's grey outline.
        shot = x.shot(box)
        darkest = min((shot.pixel(px_, py_) for px_ in range(box[0], box[0] + 90) for py_ in range(box[1], box[1] + 90)),
                      key=sum)
        if sum(darkest) < 150:
            raise Failure('the loupe shows black: its darkest pixel is %s' % (darkest,))
        log('the loupe is a circle: its corners show the canvas, its darkest pixel', darkest)
        x.key('Escape')
        app.wait_gone(loupe, 'the loupe to go')
        x.key('Escape')
        app.wait_gone(popover, 'the colour popover to close')
        if not doc.shot().box(near(fill, 6), region=first):
            raise Failure('the rectangle lost its colour to a cancelled pick')
        doc.quit()
    finally:
        app.stop()


def component_preview_flow(binary, display, work):
    """Create Component enters a component and the attached preview fits its small screen; Ctrl+Z, Ctrl+Shift+Z and
    Ctrl+Z again leave it: the preview has the frame it had before, the screen filling it without bands, and
    Restart (Ctrl+R) keeps it so."""
    app = App(binary, display, os.path.join(work, 'home-component-preview'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        first = wait_for('the first screen on the canvas', doc.current_screen)
        fill = doc.draw_rectangle(first)
        panel = doc.panel
        wait_for('the rectangle in the preview', lambda: x.shot(doc.preview_box()).box(near(fill, 6)))
        frame = wait_for('the preview\'s frame', lambda: x.geometry(panel))

        def filled():
            """The preview's frame as it was and the white screen reaching its four edges (a preview fitted to
            another screen shows dark bands beside or above it)."""
            if x.geometry(panel) != frame:
                return False
            bx, by, bw, bh = doc.preview_box()
            image = x.shot((bx, by, bw, bh))
            edges = [(bx + 3, by + bh // 2), (bx + bw - 4, by + bh // 2), (bx + bw // 2, by + 3),
                     (bx + bw // 2, by + bh - 4)]
            return all(min(image.pixel(*p)) > 200 for p in edges)
        wait_for('the screen filling the preview', filled)
        log('the preview at', frame)

        x.key('ctrl+k')  # Layer > Create Component enters the new component
        wait_for('the preview fitted to the component\'s small screen',
                 lambda: (lambda g: g and g[2] < frame[2])(x.geometry(panel)))
        for keys, what in (('ctrl+z', 'Ctrl+Z'), ('ctrl+shift+z', 'Ctrl+Shift+Z'), ('ctrl+z', 'Ctrl+Z again')):
            x.key(keys)
            if keys == 'ctrl+shift+z':
                wait_for('the preview fitted to the component again after ' + what,
                         lambda: (lambda g: g and g[2] < frame[2])(x.geometry(panel)))
            else:
                wait_for('the preview as it was, the screen filling it, after ' + what, filled)
            log(what, 'gave the preview', x.geometry(panel))
        x.key('ctrl+r')
        wait_for('the rectangle in the preview after Restart', lambda: x.shot(doc.preview_box()).box(near(fill, 6)))
        if not filled():
            raise Failure('after Restart the preview is %s, not %s filled by the screen' % (x.geometry(panel), frame))
        doc.quit()
    finally:
        app.stop()


def window_resize_flow(binary, display, work):
    """The document window resized from outside (as a window manager or a tool resizes it): the attached preview
    stays shown, at the canvas's top-right corner, showing the prototype, with and without a window manager."""
    app = App(binary, display, os.path.join(work, 'home-window-resize'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill = doc.draw_rectangle(wait_for('the first screen on the canvas', doc.current_screen))

        def corner():
            """The preview's top-right corner from the window's (None while either is not shown)."""
            window, panel = x.geometry(doc.wid), x.geometry(doc.panel)
            if not window or not panel or doc.panel not in app.windows():
                return None
            return window[0] + window[2] - (panel[0] + panel[2]), panel[1] - window[1]
        at = wait_for('the attached preview', corner)
        for width, height in ((1000, 700), (1400, 950), (1280, 800)):
            x.xdotool('windowsize', '--sync', doc.wid, width, height, check=False)
            wait_for('the window %d x %d' % (width, height), lambda: doc.box()[2:] == (width, height))
            wait_for('the attached preview at the corner of the %d x %d window' % (width, height),
                     lambda: corner() == at)
            wait_for('the prototype in the preview of the %d x %d window' % (width, height),
                     lambda: x.shot(doc.preview_box()).box(near(fill, 6)))
            log('a %d x %d window keeps the attached preview at' % (width, height), x.geometry(doc.panel))
        doc.quit()
    finally:
        app.stop()


# ---- the preview's highlight, the layer list, revealing several files ------------------------------------------

def still(x, box, seconds=1.5):
    """Waits until the box of the screen has shown the same pixels for `seconds`; answers the last look."""
    seen = {'pixels': None, 'since': 0}

    def settled():
        image, now = x.shot(box), time.monotonic()
        if image.pixels != seen['pixels']:
            seen.update(pixels=image.pixels, since=now)
            return None
        return image if now - seen['since'] >= seconds else None
    return wait_for('the box %s to stay still for %g s' % (box, seconds), settled)


def readme_prototype(doc):
    """The README's first prototype: a rectangle on the first screen with the text "Next" typed on it (its right
    part), a second screen, both in view, and a tap from the rectangle (clicked left of its text) to the second
    screen. The rectangle's fill and the first screen's box on the canvas."""
    x = doc.x
    first = wait_for('the first screen on the canvas', doc.current_screen)
    fill = doc.draw_rectangle(first)
    rectangle = wait_for('the rectangle', lambda: doc.shot().box(near(fill, 6), region=first))
    doc.menu('i', 'Down', 'Down', 'Down', 'Return')  # Insert > Text
    x.click(rectangle[0] + rectangle[2] * 2 // 5, rectangle[1] + rectangle[3] // 2)
    x.type('Next')
    wait_for('the typed text on the rectangle',
             lambda: x.shot(rectangle).count(dark, region=(rectangle[0] + rectangle[2] * 2 // 5, rectangle[1],
                                                             rectangle[2] * 3 // 5, rectangle[3])) > 20)
    x.key('Escape')
    x.key('ctrl+shift+n')
    wait_for('the second screen', lambda: (lambda b: b and b != first)(doc.current_screen()))
    x.key('ctrl+1')
    first, second = doc.settled_screens('both screens in view')
    rectangle = wait_for('the rectangle', lambda: doc.shot().box(near(fill, 6), region=first))
    doc.link_tap(rectangle, second, at=(rectangle[0] + rectangle[2] // 5, rectangle[1] + rectangle[3] // 2))
    return fill, first


def highlight_flow(binary, display, work):
    """The README's prototype, View > Highlight Interactive Areas on, the preview played from the first screen and
    left still (it then draws nothing): a click on an empty place of it flashes the interactive areas (the tapped
    rectangle turns yellow beside its text), and they fade, look by look over more than half a second, until the
    rectangle shows its fill again. In the attached preview, then in the preview's own window (Side by Side), where
    the screen is drawn at its size between black bands."""
    home = os.path.join(work, 'home-highlight')
    app = App(binary, display, home)
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill, first = readme_prototype(doc)
        doc.menu('v', 'Up', 'Up', 'Return')  # View > Highlight Interactive Areas (before Show Mouse Cursor)
        defaults = os.path.join(app.env['XDG_CONFIG_HOME'], 'fablemark', 'defaults.json')
        wait_for('"highlight_pref" on', lambda: os.path.exists(defaults) and
                 json.load(open(defaults)).get('highlight_pref') is True)
        doc.make_current(first)
        x.key('ctrl+r')
        wait_for('the first screen in the preview', lambda: preview_position(doc, fill) == 'left')
        flash_and_fade(x, doc.preview_box(), fill, 'the attached preview')
        window = doc.side_by_side()
        wait_for('the first screen in the preview\'s own window', lambda: preview_position(doc, fill, window) == 'left')
        flash_and_fade(x, doc.preview_box(window), fill, 'the preview Side by Side')
        doc.quit()
    finally:
        app.stop()


YELLOW = (255, 255, 0)  # the highlight of what reacts to a tap


def flash_and_fade(x, box, fill, where, attempts=5):
    """Clicks an empty place of the screen in the still preview in `box` and looks at the rectangle (of `fill`) left
    of its text, one pixel at a time, as often as the machine lets the test run. The highlight's strength in a look
    is how far the rectangle has gone from its fill towards yellow (1: yellow). The looks must see it fade: first
    seen nearly whole (however late the first frame comes: the first frame a run draws with OpenGL takes about half a
    second, longer on a loaded machine, and the fade counts from the frame that first shows the flash), the strength
    falling look by look, the highlighted looks spanning at least half a second, stronger at first than at last, one
    of them between full and none, and the fill back at the end. Judged by the times of the looks: when they came too
    far apart (a starved test), the place is clicked again once the preview is still."""
    direction = [b - a for a, b in zip(fill, YELLOW)]
    scale = sum(d * d for d in direction)

    def strength(pixel):
        return sum((p - a) * d for p, a, d in zip(pixel, fill, direction)) / scale

    image = still(x, box)
    rectangle = image.box(near(fill, 6))
    screen = image.box(near((255, 255, 255), 0))
    spot = (rectangle[0] + rectangle[2] // 5, rectangle[1] + rectangle[3] // 2)
    empty_place = (screen[0] + screen[2] * 7 // 8, screen[1] + screen[3] * 7 // 8)
    for attempt in range(attempts):
        if attempt:
            still(x, box)
        x.click(*empty_place)
        clicked = time.monotonic()
        looks = []  # (seconds from the click to the look, the highlight's strength)
        while time.monotonic() - clicked < 6:
            looks.append((time.monotonic() - clicked, strength(x.pixel(*spot))))
            if looks[-1][1] < 0.03 and any(s > 0.05 for _, s in looks):
                break
            time.sleep(0.02)
        lit = [i for i, (_, s) in enumerate(looks) if s > 0.03]
        shown = '(seconds, strength) %s' % ' '.join('(%.2f, %.2f)' % look for look in looks)
        gaps = [b[0] - a[0] for a, b in zip(looks, looks[1:])]
        sparse = not gaps or max(gaps[:lit[-1] + 1] if lit else gaps) > 0.25
        if not lit:
            if sparse:
                log('%s: no highlight seen (looks %.2f s apart at most); again' % (where, max(gaps or [0])))
                continue
            raise Failure('%s: the click showed no highlight (the rectangle kept its fill): %s' % (where, shown))
        if looks[-1][1] >= 0.03:
            raise Failure('%s: the rectangle did not come back to its fill: %s' % (where, shown))
        strengths = [looks[i][1] for i in lit]
        if any(later > earlier + 0.06 for earlier, later in zip(strengths, strengths[1:])):
            raise Failure('%s: the highlight did not fade: %s' % (where, shown))
        if sparse:
            log('%s: the looks came too far apart to judge the fade; again: %s' % (where, shown))
            continue
        if strengths[0] < 0.7:
            raise Failure('%s: the highlight was first seen %.2f s after the click, already faded: %s' % (
                where, looks[lit[0]][0], shown))
        span = looks[lit[-1]][0] - looks[lit[0]][0]
        if span < 0.5 or strengths[0] - strengths[-1] < 0.3 or not any(0.1 < s < 0.9 for s in strengths):
            raise Failure('%s: the highlight came and went without fading (seen for %.2f s): %s' % (
                where, span, shown))
        log('%s: the highlight faded over %.2f s of looks (%d looks, from %.2f to %.2f)' % (
            where, span, len(lit), strengths[0], strengths[-1]))
        return
    raise Failure('%s: %d clicks, and never looks close enough together to see the highlight fade' % (
        where, attempts))


def layer_list_row(doc, what):
    """The box of the selected row of the layer list (left of the canvas, below the inspector)."""
    x0, y0, w, h = doc.box()
    side = (x0, y0 + 60, 235, h - 60)
    return wait_for(what, lambda: doc.shot().box(near(SELECTED_ROW, 10), region=side))


def clicked_rectangle_shows_as_its_icon(doc, screen):
    """Insert > Rectangle and a click without a drag make a 44 x 44 rectangle: its row in the layer list shows it as
    its icon (a square of its fill), with no other edit in between. Ctrl+Z takes it away again."""
    x = doc.x
    doc.menu('i', 'Return')  # Insert > Rectangle
    at = (screen[0] + screen[2] * 5 // 8, screen[1] + screen[3] * 5 // 8)
    x.click(*at)
    inside = (at[0] + 5, at[1] + 5)  # the rectangle grows from the click to the right and down

    def filled():
        pixel = x.shot((inside[0], inside[1], 1, 1)).pixel(*inside)
        return pixel if max(pixel) - min(pixel) >= 60 else None  # new layers get a saturated colour
    fill = wait_for('the clicked rectangle on the canvas', filled)
    row = layer_list_row(doc, 'the clicked rectangle\'s row, selected')

    def icon():
        box = x.shot(row).box(near(fill, 6))
        return box if box and 10 <= box[2] <= 20 and 10 <= box[3] <= 20 else None
    box = wait_for('the clicked rectangle as its row\'s icon', icon)
    log('the clicked rectangle (fill %s) shows as its row\'s icon at %s' % (fill, box))
    x.key('ctrl+z')
    wait_for('Ctrl+Z to take the clicked rectangle away', lambda: not filled())


def layer_list_flow(binary, display, work):
    """In the layer list: a rectangle's lock mark shows after Layer > Lock Layer and goes with Layer > Unlock Layer
    (the row selected and not hovered, so nothing else draws it again), comes back with Ctrl+Z and goes with
    Ctrl+Shift+Z; a name of blanks typed into the row is applied, as a step of its own that keeps the name."""
    home = os.path.join(work, 'home-layer-list')
    saved = os.path.join(work, 'Blank.fmd')
    app = App(binary, display, home)
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        first = wait_for('the first screen on the canvas', doc.current_screen)
        clicked_rectangle_shows_as_its_icon(doc, first)
        doc.draw_rectangle(first)
        row = layer_list_row(doc, 'the rectangle\'s row, selected')
        # The row's right end, where its lock mark is drawn (16 points); the pointer rests on the canvas.
        mark = (row[0] + row[2] - 16, row[1] + 2, 16, row[3] - 4)
        rest = (first[0] + first[2] * 7 // 8, first[1] + first[3] * 7 // 8)

        def locked():
            image = x.shot(mark)
            background = image.pixel(mark[0], mark[1])
            return image.count(lambda r, g, b: abs(r - background[0]) + abs(g - background[1]) +
                               abs(b - background[2]) > 150) >= 4

        x.move(*rest)
        x.key('ctrl+shift+l')  # Layer > Lock Layer: locks it and selects nothing
        wait_for('the lock mark after Lock Layer', locked)
        x.click(row[0] + 60, row[1] + row[3] // 2)  # the row selected again
        layer_list_row(doc, 'the locked row selected')
        x.move(*rest)
        still(x, (row[0], row[1], row[2], row[3]), 0.5)
        for keys, what, shown in (('ctrl+shift+l', 'Unlock Layer', False), ('ctrl+z', 'Ctrl+Z', True),
                                  ('ctrl+shift+z', 'Ctrl+Shift+Z', False)):
            x.key(keys)
            wait_for('the lock mark %s after %s' % ('shown' if shown else 'gone', what), lambda: locked() == shown)
            log('the lock mark is %s after %s' % ('shown' if shown else 'gone', what))

        # A name of blanks typed into the row (a double click opens its name) is applied: a step of its own, which
        # the first Ctrl+Z takes back (the layer keeps its name: an empty one is never set); the second takes back
        # the unlock. The Edit menu opened and closed after each key says the key has been dealt with.
        x.double_click(row[0] + 60, row[1] + row[3] // 2)
        x.key('ctrl+a')
        x.type('   ')
        x.key('Return')
        doc.keyboard_back('the name\'s editor')
        x.move(*rest)
        x.key('ctrl+z')
        doc.menu('e', 'Escape')
        if locked():
            raise Failure('Ctrl+Z after a name of blanks took back the unlock before it: the name was not applied')
        x.key('ctrl+z')
        wait_for('the lock mark back after the second Ctrl+Z', locked)
        log('a name of blanks was a step of its own')
        doc.save_as(saved)
        names = layer_names(saved)
        if names != ['Layer']:
            raise Failure('the rectangle renamed to blanks is saved with the names %s, not "Layer"' % names)

        # A name typed into the row and left without Return is taken by Ctrl+S, as Return would take it.
        x.double_click(row[0] + 60, row[1] + row[3] // 2)
        x.key('ctrl+a')
        x.type('Typed Name')
        x.key('ctrl+s')
        wait_for('the typed name saved by Ctrl+S', lambda: layer_names(saved) == ['Typed Name'])
        log('a name typed without Return was saved by Ctrl+S')
        doc.quit()
    finally:
        app.stop()


def layer_names(path):
    objects, resolve = read_archive(path)
    return [resolve(o['name']) for o in objects if o['$class'] == 'FMLayer']


def toolbar_flow(binary, display, work):
    """The toolbar's items follow the window also after it has rested: of two rectangles, the second drawn (in front,
    selected) greys Move Forward and not Backward, a click on the first the other way round; Move Forward clicked
    in the toolbar greys itself, and after a rest each Edit > Undo and Ctrl+Shift+Z sets the two items again
    (the selection unchanged: only the layers' order changes)."""
    app = App(binary, display, os.path.join(work, 'home-toolbar'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        screen = wait_for('the first screen on the canvas', doc.current_screen)
        doc.draw_rectangle(screen)
        doc.draw_rectangle(screen, (5, 7))
        rest = (screen[0] + screen[2] * 7 // 16, screen[1] + screen[3] * 15 // 16)
        x.move(*rest)
        names = ('Insert', 'Import', 'Create Component', 'Drivers', 'Animate', 'Group', 'Move Forward', 'Backward',
                 'Share to Web', 'Export', 'Tutorials')
        seen = {}

        def shows(forward, after):
            """Waits until Move Forward and Backward are as asked and every other item is enabled."""
            def right():
                items = doc.toolbar_items()
                seen['items'] = items
                return len(items) == len(names) and [i[2] for i in items] == \
                    [True] * 6 + [forward, not forward] + [True] * 3
            try:
                wait_for('Move Forward %s and Backward %s after %s' % (
                    'enabled' if forward else 'greyed', 'greyed' if forward else 'enabled', after), right)
            except Failure:
                log('the toolbar shows', [(name, i[2]) for name, i in zip(names, seen['items'])])
                raise
            log('after %s: Move Forward %s' % (after, 'enabled' if forward else 'greyed'))

        shows(False, 'the second rectangle was drawn')
        x.click(screen[0] + screen[2] // 4, screen[1] + screen[3] // 4)
        shows(True, 'a click on the first')
        left, right, _ = doc.toolbar_items()[names.index('Move Forward')]
        x.click((left + right) // 2, doc.box()[1] + 40)
        x.move(*rest)
        shows(False, 'Move Forward in the toolbar')
        toolbar = (doc.box()[0], doc.box()[1] + 22, doc.box()[2], 50)
        for undo, forward, after in ((True, True, 'a rest and Edit > Undo'), (False, False, 'a rest and Ctrl+Shift+Z')):
            still(x, toolbar, 2)
            if undo:
                doc.menu('e', 'Return')
            else:
                x.key('ctrl+shift+z')
            shows(forward, after)
        doc.quit()
    finally:
        app.stop()


def file_uri_path(uri):
    """The path a file: URI names, its percent-encoding decoded."""
    parts = urllib.parse.urlsplit(uri)
    return urllib.parse.unquote(parts.path) if parts.scheme == 'file' and parts.netloc in ('', 'localhost') else uri


def reveal_selection_flow(binary, display, work):
    """With a file manager on the session bus: Export > Export Selection as Images of a rectangle and its duplicate
    asks it once to show both pictures, and no notice follows."""
    bus = SessionBus(work)
    try:
        calls = bus.file_manager(FILE_MANAGER[0])
        app = App(binary, display, os.path.join(work, 'home-reveal-selection'), session_bus=bus)
        try:
            doc = DocumentWindow(app, 'Untitled')
            x = display
            first = wait_for('the first screen on the canvas', doc.current_screen)
            fill = doc.draw_rectangle(first)
            x.key('ctrl+d')  # Edit > Duplicate: the copy, selected
            wait_for('the duplicate', lambda: (lambda b: b and b[2] > 0)(doc.shot().box(near(fill, 6), region=first)))
            x.key('ctrl+a')  # Edit > Select All: the rectangle and its copy
            before = set(app.windows())
            doc.menu('x', 'Down', 'Down', 'Down', 'Down', 'Return')  # Export > Export Selection as Images
            desktop = os.path.join(app.env['HOME'], 'Desktop')
            expected = sorted(os.path.join(desktop, name) for name in ('Layer.png', 'Layer 2.png'))
            shown = wait_for('the file manager asked to show the pictures', lambda: os.path.exists(calls) and
                             open(calls).read().splitlines())
            # Compared as the paths they name: a URI may encode a character ("'") or leave it as it is.
            asked = sorted(file_uri_path(uri) for uri in shown[0].split('\t')) if len(shown) == 1 else None
            if asked != expected:
                raise Failure('the file manager was asked to show %s, not %s at once' % (shown, expected))
            for path in expected:
                if not os.path.exists(path):
                    raise Failure('%s was not written' % path)
            doc.keyboard_back('the export')
            if set(app.windows()) - before:
                raise Failure('a notice followed though the file manager showed the pictures')
            log('the file manager was asked once to show', shown[0].split('\t'))
            doc.quit()
        finally:
            app.stop()
    finally:
        bus.close()


# ---- a recording restarted by a change of screens ------------------------------------------------------

def restart_alert_flow(binary, display, work):
    """Export > Record Video, then a click on the second screen on the canvas: the preview shows that screen and
    the "Recording Restarting" alert opens once the click is over, and nothing else (the alert taking the keyboard
    does not stop the recording). Return closes it; the record button goes on blinking, the keyboard is back on the
    document window; Ctrl+Shift+E stops the recording and its export sheet opens; the MP4 holds the second screen
    only."""
    app = App(binary, display, os.path.join(work, 'home-restart-alert'))
    try:
        doc = DocumentWindow(app, 'Untitled')
        x = display
        fill, first, second = two_screens_with_a_tap(doc)
        doc.make_current(first)
        wait_for('the first screen in the preview', lambda: preview_position(doc, fill) == 'left')
        before = set(app.windows())
        doc.export_menu('Up', 'Return')  # Export > Record Video
        wait_for('the record button to blink', record_button_blinks(x, doc.panel), interval=0.05)

        # The second screen's empty corner clicked on the canvas (a rubber band tracked to the release).
        x.click(second[0] + second[2] * 7 // 8, second[1] + second[3] * 7 // 8)
        alert = app.new_window(before, 'the "Recording Restarting" alert')
        opened = lambda: [w for w in app.windows() if w not in before and w != alert]
        wait_for('the alert to take the keyboard', lambda: x.active_window() == alert or x.give_keyboard(alert))
        x.key('Return')
        app.wait_gone(alert, 'the alert to close')
        if opened():
            raise Failure('the recording stopped while the alert was up: windows %s opened' % opened())
        doc.keyboard_back('the "Recording Restarting" alert')
        wait_for('the record button to go on blinking after the alert', record_button_blinks(x, doc.panel, opened),
                 interval=0.05)
        if opened():
            raise Failure('the recording stopped after the alert: windows %s opened' % opened())
        wait_for('the second screen in the preview', lambda: not x.shot(doc.preview_box()).box(near(fill, 6)))
        log('the recording went on through the alert and the keyboard came back')

        x.key('ctrl+shift+e')  # Prototype > Record stops it
        path = os.path.join(work, 'Restarted.mp4')
        export_recording(app, before, path, 'mp4')
        doc.keyboard_back('the export sheet')
        for when, image in (('first', frame_at(path, 0, work)), ('last', last_frame(path, work))):
            found = image.box(near(fill, 16), step=2)
            if found:
                raise Failure('%s: the %s frame shows the first screen\'s rectangle at %s' % (path, when, found))
        log('the restarted recording shows the second screen only')
        doc.quit()
    finally:
        app.stop()


# ---- the preview after its frame clock has rested ----------------------------------------------------------

def pager_flow(binary, display, work):
    """A document of one screen filled by a horizontal pager of three pages (fmd_fixtures.pager_document). In the
    preview: a flick of two fifths of a page towards the next page, made while the program is stopped with the pointer
    outside the preview (the pointer's entry, which plays the preview, and the press, moves and release reach it
    together when it goes on), settles on the next page, as it does when the events come as they are made, and a slow
    drag back as far, made the same way, lets it settle there again; a drag of a third of a page, held still until the
    preview has shown nothing for a second, then released, settles on a page; after three seconds without input, one
    horizontal wheel notch moves it to the next page.
    Between the input and the look at the result the flow waits for the preview's frames to stop (the program counts
    them on a pipe), not on screenshots: a screenshot holds the X server, which the program waits for after a frame."""
    document = os.path.join(work, 'Pager.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.pager_document(300, 300))
    fills = [tuple(int(round(c * 255)) for c in fill[:3]) for fill in fmd_fixtures.PAGE_FILLS]
    app = App(binary, display, os.path.join(work, 'home-pager'), [document], count_frames=True)
    try:
        doc = DocumentWindow(app, 'Pager')
        x = display

        def screen():
            """The screen in the preview (the pager fills it), and the page it shows across its width (None between
            two pages)."""
            image = x.shot(doc.preview_box())
            found = image.box(lambda r, g, b: any(near(fill, 12)(r, g, b) for fill in fills), step=2)
            if not found:
                return None, None
            middle = found[1] + found[3] // 2
            ends = image.pixel(found[0] + 3, middle), image.pixel(found[0] + found[2] - 4, middle)
            shown = [n for n, fill in enumerate(fills) if all(near(fill, 12)(*end) for end in ends)]
            return found, shown[0] if shown else None

        box = wait_for('the first page in the preview', lambda: (lambda s: s[0] if s[1] == 0 else None)(screen()))
        y = box[1] + box[3] // 2
        start, end = box[0] + box[2] * 4 // 5, box[0] + box[2] * 47 // 100
        outside = (box[0] - 60, y)  # on the canvas, left of the preview's panel

        def drag_while_stopped(at, to, pause, what, page):
            """With the pointer outside the preview: the pointer onto the preview at `at` (entering it plays it), a
            press, four moves `pause` s apart to `to` and the release, made while the program is stopped, in one
            xdotool run (the moves as far apart however busy the machine is: the speed at the release is measured
            between the last two, by the X server's times of them); once it goes on, the pager settles on `page` (0
            the first). Folded into their last, the moves would not even move the pager before the release."""
            x.move(*outside)
            steps = ['mousemove', at, y, 'mousedown', 1]
            for i in range(1, 5):
                steps += ['sleep', pause, 'mousemove', int(at + (to - at) * i / 4), y]
            app.while_stopped(lambda: x.xdotool(*(steps + ['mouseup', 1])))
            app.preview_still(1.0, what)
            _, shown = screen()
            if shown != page:
                raise Failure('%s: the pager settled on %s, not page %d' % (
                    what, 'no page' if shown is None else 'page %d' % (shown + 1), page + 1))
            log('%s: the pager settled on page %d' % (what, page + 1))

        flicked = start - box[2] * 2 // 5
        drag_while_stopped(start, flicked, 0.02, 'a flick of two fifths of a page towards the next one, made while '
                           'the program was stopped', 1)
        drag_while_stopped(flicked, start, 0.15, 'a slow drag of two fifths of a page back, made while the program '
                           'was stopped', 1)

        x.press(start, y)
        x.drag_through([(start, y), (end, y)])
        app.preview_still(1.0, 'the drag held still')
        x.release()
        app.preview_still(1.0, 'the pager let go of')
        _, held = screen()
        if held is None:
            raise Failure('the pager, dragged a third of a page, held and released, stays between two pages')
        log('held and released, the pager settled on page', held + 1)

        app.preview_still(3.0, 'three seconds without input')
        towards = 1 if held < len(fills) - 1 else -1
        x.xdotool('click', 7 if towards > 0 else 6)  # a horizontal wheel notch, right or left
        app.preview_still(1.0, 'the wheel notch')
        _, paged = screen()
        if paged != held + towards:
            raise Failure('one wheel notch after a rest left the pager on page %s, not %d' % (
                None if paged is None else paged + 1, held + towards + 1))
        log('a wheel notch after three still seconds moved the pager to page', paged + 1)
        doc.quit()
    finally:
        app.stop()


SOFT_SPRING = (20.0, 8.0)  # stiffness and damping: about a second from one place to the other, little overshoot
SPRING_TAPS = 4  # taps after a rest judged from the frame log alone, for each spring, after the one the looks judge


def spring_after_rest_flow(binary, display, work):
    """A document of two screens whose rectangle springs from its place on the first to its place on the second when
    tapped (fmd_fixtures.spring_tap_document), once with SOFT_SPRING and once with the program's default spring
    (about 0.35 s from one place to the other). As the README's step 6 has it, with busy loops at the lowest priority
    keeping every core the program may run on busy: the first screen is clicked on the canvas (which pauses the
    preview), Prototype > Restart, three seconds in which the preview shows no frame, then the pointer goes onto the
    rectangle in the attached preview and clicks it at once (entering the preview plays it). A process of its own reads
    the column of pixels through the rectangle from the X server, as fast as the server answers, from before the click
    on (not the program's own report of its frames). Its looks must show the spring from its start: the first place
    off the start within the first half of the way, and at least three places between the two. Where the looks came
    too far apart to tell (a starved test), the tap is made again after Restart and a new rest. The program's frame
    log must show it too, for every tap: the first frame painted with the spring running at most two refresh intervals
    into its way (its simulation time against the one the spring began at), whatever ticks ran before it was painted;
    so for SPRING_TAPS more taps after a rest, and for a tap whose click and a move of the pointer a tenth of a second
    after it reach the program together on one late tick (made while it is stopped, as a busy machine hands them over).
    A failure also tells the frames the program painted after the click, from its frame log: whether they were
    painted, flushed and taken by the X server."""
    for name, spring in (('soft', SOFT_SPRING), ('default', ())):
        log('the %s spring' % name)
        spring_after_rest_with(binary, display, os.path.join(work, name), spring)


def spring_after_rest_with(binary, display, work, spring):
    """spring_after_rest_flow with the stiffness and damping `spring` (the program's default one when empty)."""
    os.makedirs(work)
    document = os.path.join(work, 'Spring.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.spring_tap_document(*spring))
    fill = tuple(int(round(c * 255)) for c in fmd_fixtures.SPRING_FILL[:3])
    app = App(binary, display, os.path.join(work, 'home-spring'), [document], count_frames=True, frame_log=True)
    loops = []
    try:
        doc = DocumentWindow(app, 'Spring')
        x = display
        box = doc.preview_box()

        def rectangle():
            return x.shot(box).box(near(fill, 6))
        start = wait_for('the rectangle on the first screen in the preview', rectangle)
        spot = centre(start)
        # Busy loops on the program's cores, at the lowest priority: every core is busy (a woken thread waits for one
        # to be taken from a loop) while the program, the X server and the sampler still come first. Each ends by
        # itself after a while.
        for core in sorted(os.sched_getaffinity(app.pid)):
            loops.append(subprocess.Popen(
                ['nice', '-n', '19', 'taskset', '-c', str(core), sys.executable, '-c',
                 'import time\nend = time.monotonic() + 300\nwhile time.monotonic() < end:\n    pass'],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        first_screen = doc.settled_screens('the two screens on the canvas')[0]

        def tap_after_rest(rest, tap, sample=None):
            """The first screen clicked on the canvas (the preview pauses), Restart, `rest` seconds in which the
            preview shows no frame, then `tap()`; once the spring has run, the first frame the program painted with
            it running is judged from its frame log (first_frame_shows_the_start). With `sample` (a file), the column
            of pixels through the rectangle is read into it from before the tap on. Answers the moment of the tap
            and the frames painted from it on, with the words that tell them."""
            doc.make_current(first_screen)  # a click on the canvas: the preview pauses
            x.key('ctrl+r')  # Prototype > Restart
            wait_for('the rectangle on the first screen', lambda: (lambda b: b and abs(b[1] - start[1]) <= 2)(
                rectangle()))
            app.preview_still(rest, '%g still seconds' % rest)
            sampler = x.sample_column(spot[0], box[1], box[3], fill, 3.0, sample) if sample else None
            clicked = time.monotonic()
            tap()
            if sampler:
                sampler.wait()
            app.preview_still(1.0, 'the spring')
            frames = app.frames_logged(clicked)
            before = [shown for at, shown, _, _, _ in app.frames_logged(0) if at < clicked]
            painted = 'the program\'s frames (seconds from the click to the paint, simulation time, to the flush, to ' \
                      'the X server taking it, simulation time the spring began): ' + ' '.join(
                          '(%.3f, %.4f, %.3f, %.3f, %.4f)' % frame for frame in frames)
            first_frame_shows_the_start(frames, before[-1] if before else 0, painted)
            return clicked, frames, painted

        def click():
            x.move(*spot)  # onto the rectangle, into the preview
            x.xdotool('click', 1)

        for attempt in range(3):
            samples = os.path.join(work, 'spring-looks-%d.txt' % attempt)
            clicked, frames, painted = tap_after_rest(3.0, click, samples)
            end = wait_for('the rectangle on the second screen in the preview',
                           lambda: (lambda b: b if b and b[1] > start[1] + start[3] else None)(rectangle()))
            looks = []  # (seconds from the click, the share of the way from the first place to the second)
            with open(samples) as f:
                for line in f:
                    at, top, _ = line.split()
                    if int(top) >= 0:
                        looks.append((float(at) - clicked, (box[1] + int(top) - start[1]) / (end[1] - start[1])))
            if spring_seen_from_its_start(looks, attempt, painted):
                # The program's log of those frames: each taken by the X server after its flush, the spring's
                # simulation times rising from one frame to the next.
                times = [shown for _, shown, _, _, _ in frames]
                if len(frames) < 3 or any(not painted_at <= flushed <= taken
                                          for painted_at, _, flushed, taken, _ in frames) \
                        or any(later <= earlier for earlier, later in zip(times, times[1:])):
                    raise Failure('the frame log does not follow the frames: ' + painted)
                break
        else:
            raise Failure('three taps after a rest, and never looks close enough together to see the spring')
        # More taps, judged from the frame log alone (a first frame painted too far into the spring came in one tap of
        # five on a busy machine).
        for _ in range(SPRING_TAPS):
            tap_after_rest(1.0, click)
        # The tap and a move of the pointer a tenth of a second after it, made while the program is stopped, come to
        # it together (as input made while a busy machine gave it no time): its first frame with the spring shows it
        # from its start all the same, the move after it played on the next tick.
        tap_after_rest(1.0, lambda: app.while_stopped(lambda: x.xdotool(
            'mousemove', spot[0], spot[1], 'click', 1, 'sleep', 0.1, 'mousemove', spot[0] + 4, spot[1])))
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
        app.stop()


REFRESH_INTERVAL = 1 / 60  # the preview's frame clock


SLOW_MOVE = 6.0  # seconds the rectangle of the shift flow takes from its first place to its second, at the clock's pace


def shift_flow(binary, display, work):
    """A tap on the rectangle starts a linear move of SLOW_MOVE seconds (fmd_fixtures.spring_tap_document with a
    linear curve); while it runs, Shift alone is pressed on the keyboard (XTEST), held and released. In the attached
    preview, and in the viewer application exported from the document (started from its folder): the frames painted
    while Shift is held (the player's frame log: each frame's simulation time against the moment it was painted) go at
    an eighth of the clock's pace, and after the release at the clock's pace again."""
    document = os.path.join(work, 'Slow.fmd')
    with open(document, 'wb') as f:
        f.write(fmd_fixtures.spring_tap_document(curve=4, duration=SLOW_MOVE))  # 4: linear
    fill = tuple(int(round(c * 255)) for c in fmd_fixtures.SPRING_FILL[:3])
    app = App(binary, display, os.path.join(work, 'home-shift'), [document], frame_log=True)
    viewer = None
    try:
        doc = DocumentWindow(app, 'Slow')
        x = display
        box = doc.preview_box()
        start = wait_for('the rectangle on the first screen in the preview', lambda: x.shot(box).box(near(fill, 6)))
        slowed_while_shift_is_held(x, app.frame_log, centre(start), 'the attached preview')

        folder = export_viewer_application(doc, os.path.join(work, 'Slow'))
        frame_log = os.path.join(work, 'viewer-frames.log')
        log_fd = os.open(frame_log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        with open(os.path.join(work, 'viewer.log'), 'w') as output:
            viewer = subprocess.Popen([os.path.join(folder, 'fablemark-viewer')], env=dict(
                app.env, FABLEMARK_FRAME_LOG_FD=str(log_fd)), pass_fds=(log_fd,), stdout=output,
                stderr=subprocess.STDOUT, preexec_fn=desktop_signals)
        os.close(log_fd)
        wid = wait_for('the viewer\'s window', lambda: (lambda found: int(found[0]) if found else None)(
            x.xdotool('search', '--onlyvisible', '--pid', viewer.pid, check=False).stdout.split()))
        box = wait_for('the viewer\'s geometry', lambda: x.geometry(wid))
        start = wait_for('the rectangle on the first screen in the viewer', lambda: x.shot(box).box(near(fill, 6)))
        wait_for('the viewer to have the keyboard', lambda: x.active_window() == wid or x.give_keyboard(wid))
        slowed_while_shift_is_held(x, frame_log, centre(start), 'the viewer application')
        doc.quit()
    finally:
        if viewer:
            viewer.kill()
            viewer.wait()
        app.stop()


def slowed_while_shift_is_held(x, frame_log, spot, what):
    """Taps `spot`, which starts the shift flow's move in a player whose frame log is `frame_log`; presses Shift once the
    move runs, holds it while the player paints frames over 1.5 s and releases it: the frames painted while it was held
    (from half a second after the press, the key's way to the player on a busy machine) go at an eighth of the clock's
    pace, those painted from half a second after the release at the clock's pace (a late tick on a busy machine leaves
    some time out: at least 0.6); a Failure otherwise."""
    x.click(*spot)
    clicked = time.monotonic()
    wait_for('%s: the move under way' % what, lambda: any(
        frame[4] == frame[4] for frame in frames_in_log(frame_log, clicked)))  # nan: no animation
    x.xdotool('keydown', 'shift')
    pressed = time.monotonic()
    wait_for('%s: frames painted 1.5 s into Shift held' % what, lambda: frames_in_log(frame_log, pressed + 1.5))
    releasing = time.monotonic()
    x.xdotool('keyup', 'shift')
    released = time.monotonic()
    wait_for('%s: frames painted 1.5 s after Shift let go of' % what, lambda: frames_in_log(frame_log, released + 1.5))

    def pace(since, until):
        frames = [(painted, shown) for painted, shown, _, _, _ in frames_in_log(frame_log, since)
                  if painted <= until - since]
        if len(frames) < 3 or frames[-1][0] - frames[0][0] < 0.4:
            raise Failure('%s: %d frames painted over %.2f s, too few to tell a pace' % (
                what, len(frames), frames[-1][0] - frames[0][0] if frames else 0))
        return (frames[-1][1] - frames[0][1]) / (frames[-1][0] - frames[0][0])
    held, after = pace(pressed + 0.5, releasing), pace(released + 0.5, released + 1.5)
    log('%s: with Shift held the simulation went at %.3f of the clock\'s pace, after its release at %.3f' % (
        what, held, after))
    if not 0.125 * 0.5 <= held <= 0.125 * 2:
        raise Failure('%s: with Shift held the simulation went at %.3f of the clock\'s pace, not an eighth' % (
            what, held))
    if after < 0.6:
        raise Failure('%s: after Shift was let go of the simulation went at %.3f of the clock\'s pace, not the clock\'s'
                      % (what, after))


def first_frame_shows_the_start(frames, still, painted):
    """Judges the program's frame log after the tap (frames_logged): the first frame painted with the spring running
    (an animation begun since the simulation time `still` of the last frame before the tap) shows it at most two
    refresh intervals into its way, whatever ticks ran before it was painted; a Failure otherwise, which also tells
    what the program `painted`."""
    first = next((frame for frame in frames if frame[4] >= still), None)  # nan: no animation running
    if first is None:
        raise Failure('the tap after a rest: no frame painted with the spring running: ' + painted)
    step = first[1] - first[4]
    if step > 2 * REFRESH_INTERVAL + 1e-4:
        raise Failure('the tap after a rest: the first frame painted with the spring (%.3f s after the click) shows '
                      'it %.1f ms into its way, more than two refresh intervals: %s' % (first[0], step * 1000, painted))
    log('the first frame painted with the spring, %.3f s after the click, shows it %.1f ms into its way' % (
        first[0], step * 1000))


def spring_seen_from_its_start(looks, attempt, painted):
    """Judges the looks at the rectangle after the tap (seconds from the click, share of the way): true when they show
    the spring from its start, false when they came too far apart to tell; a Failure when they show it jump, which
    also tells what the program `painted`."""
    shown = 'looks (seconds from the click, share of the way): %s; %s' % (
        ' '.join('(%.3f, %.2f)' % look for look in looks), painted)
    moved = [i for i, (_, share) in enumerate(looks) if share > 0.03]
    arrived = next((i for i, (_, share) in enumerate(looks) if share > 0.97), len(looks) - 1)
    gaps = [b[0] - a[0] for a, b in zip(looks, looks[1:arrived + 1])]
    sparse = not gaps or max(gaps) > 0.15
    if not moved:
        if sparse:
            log('the tap after a rest: no motion seen (looks %.2f s apart at most); again' % max(gaps or [0]))
            return False
        raise Failure('the tap after a rest: the rectangle never moved: %s' % shown)
    between = {round(share, 2) for _, share in looks if 0.03 < share < 0.97}
    first = looks[moved[0]][1]
    if first < 0.5 and len(between) >= 3:
        log('the tap after a rest (attempt %d): the spring seen from %.0f %% of the way on, at %d places between' % (
            attempt + 1, 100 * first, len(between)))
        return True
    if sparse:
        log('the tap after a rest: looks too far apart to judge (%.2f s at most); again' % max(gaps))
        return False
    if first >= 0.5:
        raise Failure('the tap after a rest: the rectangle was first seen off its place %.0f %% of the way on, the '
                      'start of its spring not shown: %s' % (100 * first, shown))
    raise Failure('the tap after a rest: the rectangle jumped to its end, seen at %d places between: %s' % (
        len(between), shown))


FLOWS = {'editing': editing_flow, 'detached': detached_flow, 'startup': startup_flow, 'viewer_app': viewer_app_flow,
         'canvas_keys': canvas_keys_flow, 'durations': durations_flow, 'text': text_editing_flow,
         'component': component_flow, 'keys': keys_flow, 'side_by_side': side_by_side_flow, 'draw': draw_flow,
         'reveal': reveal_flow, 'export_notice': export_notice_flow, 'component_preview': component_preview_flow,
         'window_resize': window_resize_flow, 'component_link': component_link_flow, 'highlight': highlight_flow,
         'pager': pager_flow, 'spring_after_rest': spring_after_rest_flow, 'shift': shift_flow,
         'layer_list': layer_list_flow, 'reveal_selection': reveal_selection_flow, 'restart_alert': restart_alert_flow,
         'detached_notice': detached_notice_flow, 'loupe': loupe_flow, 'asset_paste': asset_paste_flow,
         'toolbar': toolbar_flow, 'paste_target': paste_target_flow, 'pending_paste': pending_paste_flow,
         'quit_during_paste': quit_during_paste_flow, 'text_place': text_place_flow,
         'interrupted_paste': interrupted_paste_flow, 'long_text': long_text_flow, 'wide_glyph': wide_glyph_flow,
         'font_gone': font_gone_flow, 'typed_values': typed_values_flow, 'screen_row': screen_row_flow,
         'held_keys': held_keys_flow}
FILE_MANAGER = [None]  # the stand-in file manager (--file-manager)
CLIPBOARD_OWNER = [None]  # another program's clipboard (--clipboard-owner)


TOOLS = ('Xvfb', 'openbox', 'xdotool', 'xwininfo', 'import', 'ffprobe', 'ffmpeg')  # scripts/packages.txt has them


def main():
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        print('missing tools: %s (scripts/install-deps installs them)' % ', '.join(missing))
        return 1
    parser = argparse.ArgumentParser()
    parser.add_argument('binary')
    parser.add_argument('--no-window-manager', action='store_true')
    parser.add_argument('--only', default=','.join(FLOWS))
    parser.add_argument('--file-manager', help='the stand-in file manager (the reveal_selection flow; by default the '
                        'one the build made beside the program: build/tests/e2e/fablemark-e2e-file-manager)')
    parser.add_argument('--clipboard-owner', help='the program that owns the clipboard (the asset_paste flow; by '
                        'default the one the build made: build/tests/fm_clipboard_owner)')
    parser.add_argument('--folder-prefix', default='fablemark-e2e-',
                        help='how the name of each flow\'s folder (in the temporary folder) begins')
    options = parser.parse_args()
    FILE_MANAGER[0] = options.file_manager or os.path.join(os.path.dirname(os.path.abspath(options.binary)), '..',
                                                           '..', 'tests', 'e2e', 'fablemark-e2e-file-manager')
    CLIPBOARD_OWNER[0] = options.clipboard_owner or os.path.join(os.path.dirname(os.path.abspath(options.binary)),
                                                                 '..', '..', 'tests', 'fm_clipboard_owner')
    passed = failed = 0
    for name in options.only.split(','):
        work = Workdir('%s%s-' % (options.folder_prefix, name))
        display = Display(work.path, window_manager=not options.no_window_manager)
        ok = False
        try:
            log('== %s (%s)' % (name, 'no window manager' if options.no_window_manager else 'openbox'))
            FLOWS[name](options.binary, display, work.path)
            ok = True
        except Exception:
            traceback.print_exc()
            display.save_shot(os.path.join(work.path, 'failure.png'))
            for log_name in ('app.log', 'reopened.log', 'later.log', 'xdg_state_home/fablemark/fablemark.log'):
                for home in os.listdir(work.path):
                    path = os.path.join(work.path, home, log_name)
                    if os.path.isfile(path):
                        print('--- %s ---\n%s' % (path, open(path, errors='replace').read()))
        finally:
            display.close()
            work.close(failed=not ok)
        passed, failed = passed + ok, failed + (not ok)
        log('%s: %s' % (name, 'passed' if ok else 'FAILED'))
    print('%d passed, %d failed' % (passed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
