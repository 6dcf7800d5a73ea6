#!/usr/bin/env python3
"""Runs a command on a private X server: Xvfb picks a free display itself (-displayfd), so tests running in
parallel never race for a display number as `xvfb-run -a` can. The server never resets (-noreset): a reset, which
Xvfb makes whenever its last client leaves, drops every client still connecting, so a program starting while a
short-lived tool (xdotool, xdpyinfo) disconnects would fail with "could not connect to display".

Usage: xvfb_run.py [-s "Xvfb arguments"] command [arguments...]
Exits with the command's status.
"""
import os
import subprocess
import sys


def start_xvfb(server_args):
    """Starts Xvfb with `server_args` (a list); returns (process, ':N') once the server has named its display."""
    read_end, write_end = os.pipe()
    command = ['Xvfb', '-displayfd', str(write_end), '-nolisten', 'tcp', '-noreset'] + list(server_args)
    process = subprocess.Popen(command, pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b''
    with os.fdopen(read_end, 'rb') as pipe:
        while not number.endswith(b'\n'):
            chunk = pipe.read(1)
            if not chunk:
                process.wait()
                raise RuntimeError('Xvfb ended before it named its display')
            number += chunk
    return process, ':' + number.decode().strip()


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main(argv):
    server_args = []
    if len(argv) >= 2 and argv[0] == '-s':
        server_args = argv[1].split()
        argv = argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    xvfb, name = start_xvfb(server_args)
    env = dict(os.environ, DISPLAY=name)
    env.pop('WAYLAND_DISPLAY', None)
    try:
        return subprocess.call(argv, env=env)
    finally:
        stop(xvfb)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
