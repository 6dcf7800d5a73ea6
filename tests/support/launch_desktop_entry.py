#!/usr/bin/env python3
"""Starts a desktop entry as a file manager does: GLib's GDesktopAppInfo made from the entry's file and launched,
so field codes such as %k (the entry's own path) are filled in. (`gio launch` reads the file without its name and
drops %k.) Uses libgio through ctypes; exits 0 once the launch has started the program.

Usage: launch_desktop_entry.py <file.desktop>
"""
import ctypes
import sys


def main():
    gio = ctypes.CDLL('libgio-2.0.so.0')
    gio.g_desktop_app_info_new_from_filename.restype = ctypes.c_void_p
    gio.g_desktop_app_info_new_from_filename.argtypes = [ctypes.c_char_p]
    gio.g_app_info_launch.restype = ctypes.c_int
    gio.g_app_info_launch.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    info = gio.g_desktop_app_info_new_from_filename(sys.argv[1].encode())
    if not info:
        print('not a desktop entry GLib can read: %s' % sys.argv[1], file=sys.stderr)
        return 1
    return 0 if gio.g_app_info_launch(info, None, None, None) else 1


if __name__ == '__main__':
    sys.exit(main())
