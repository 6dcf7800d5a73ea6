#!/usr/bin/env python3
"""The private X server of xvfb_run.py keeps a client that is still connecting when another client leaves.

A server that resets when its last client disconnects drops every connection it has accepted but not yet set up:
a program that starts while a short-lived tool (xdotool, xdpyinfo) is leaving then fails with "could not connect
to display". The case is made exact here: a raw connection is accepted but not set up, a whole client comes and
goes, and only then does the raw connection ask for its setup, which must be answered.

Usage: xvfb_run_test.py (needs Xvfb and xdpyinfo)
"""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb_run import start_xvfb, stop  # noqa: E402

DEADLINE = 60


def wait_for(what, condition):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.01)
    raise SystemExit('timed out waiting for ' + what)


def sockets_of(pid):
    """The server's open sockets: its listeners and one per client it has accepted."""
    folder = '/proc/%d/fd' % pid
    count = 0
    for fd in os.listdir(folder):
        try:
            count += os.readlink(os.path.join(folder, fd)).startswith('socket:')
        except OSError:
            pass  # closed meanwhile
    return count


def setup_answer(connection):
    """Sends the connection setup request (little-endian, protocol 11.0, no authorisation); answers the reply's
    first byte (1: accepted) or b'' when the server has closed the connection."""
    try:
        connection.sendall(struct.pack('<cxHHHHxx', b'l', 11, 0, 0, 0))
        connection.settimeout(DEADLINE)
        return connection.recv(1)
    except (BrokenPipeError, ConnectionResetError):
        return b''


def main():
    server, name = start_xvfb([])
    try:
        listening = sockets_of(server.pid)
        pending = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        pending.connect('/tmp/.X11-unix/X' + name.lstrip(':'))
        wait_for('the server to accept the pending connection', lambda: sockets_of(server.pid) > listening)

        subprocess.run(['xdpyinfo', '-display', name], stdout=subprocess.DEVNULL, check=True)
        # Once the server has closed the leaving client's socket it has acted on its departure.
        wait_for('the server to close the leaving client', lambda: sockets_of(server.pid) <= listening + 1)

        answer = setup_answer(pending)
        if answer != b'\x01':
            raise SystemExit('the server dropped a client that was connecting while another left (answer %r)'
                             % answer)
        print('a connecting client survives another client leaving')
    finally:
        stop(server)


if __name__ == '__main__':
    main()
