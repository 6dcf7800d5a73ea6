#!/usr/bin/env python3
"""Builds the web viewer page template (web_fablemark.html): the engine's reader, simulation and renderer with the
web player (src/web) compiled to WebAssembly by emscripten's em++, embedded in the page with the page's script. The
page ends inside an open script element, where the export appends the prototype.

    build_web_viewer.py <em++> <source folder> <output file>

Emscripten's system libraries come from its cache (Debian ships it built), so nothing is downloaded.
"""
import os
import shutil
import subprocess
import sys
import tempfile

emxx, source, output = sys.argv[1], sys.argv[2], sys.argv[3]
if not emxx or emxx.endswith('NOTFOUND') or not shutil.which(emxx):
    sys.exit('The web viewer page needs emscripten: em++ was not found. Install the Debian package "emscripten".')

here = os.path.join(source, 'resources', 'web_template')
engine = os.path.join(source, 'src', 'engine')
util = os.path.join(source, 'src', 'util')
sources = [os.path.join(util, f) for f in sorted(os.listdir(util)) if f.endswith('.cpp')]
sources += [os.path.join(engine, f + '.cpp') for f in (
    'RuntimeDocument', 'LayerTree', 'Simulation', 'SimulationStep', 'RenderContext', 'RenderDraw',
    'RenderTransparency', 'StepList', 'Shape', 'GLMatrix', 'ViewerBinaryReader', 'Player')]
sources += [os.path.join(source, 'src', 'web', f) for f in ('WebPlayer.cpp', 'WebText.cpp')]
exported = ['_malloc', '_free'] + ['_wv_' + n for n in (
    'init', 'load', 'error', 'screen_width', 'screen_height', 'picture_count', 'picture_bytes', 'picture_length',
    'set_picture_pixels', 'event', 'frame', 'refresh_interval')]

env = dict(os.environ)
# Debian's emscripten runs its JavaScript tools with node and the node modules Debian installs.
env['NODE_PATH'] = os.pathsep.join(p for p in ('/usr/share/nodejs', env.get('NODE_PATH', '')) if p)
with tempfile.TemporaryDirectory() as scratch:
    module = os.path.join(scratch, 'viewer.js')
    # The core reaches GL, its context and the log through engine/CoreGL.h and engine/CoreLog.h, which pick the web
    # player's stand-ins (src/web/standin) under emscripten.
    # --valid-abspath (before the -I it applies to): our own headers are no system's (em++ warns of absolute include
    # folders otherwise, and its warning fails on a folder name with "%" in it).
    command = [emxx, '-std=c++20', '-O2', '-DNDEBUG', '--valid-abspath', os.path.join(source, 'src'),
               '-I', os.path.join(source, 'src'),
               *sources, '-o', module,
               '-sMIN_WEBGL_VERSION=2', '-sMAX_WEBGL_VERSION=2', '-sFULL_ES3=1', '-sALLOW_MEMORY_GROWTH=1',
               '-sSINGLE_FILE=1', '-sMODULARIZE=1', '-sEXPORT_NAME=createViewerModule', '-sENVIRONMENT=web',
               '-sEXPORTED_FUNCTIONS=' + ','.join(exported),
               '-sEXPORTED_RUNTIME_METHODS=HEAPU8,UTF8ToString,allocateUTF8']
    result = subprocess.run(command, env=env)
    if result.returncode != 0:
        sys.exit('em++ failed (%d) building the web viewer page' % result.returncode)
    with open(module, encoding='utf-8') as f:
        module_text = f.read()

with open(os.path.join(here, 'page_head.html'), encoding='utf-8') as f:
    head = f.read()
with open(os.path.join(here, 'page.js'), encoding='utf-8') as f:
    page = f.read()
if '</script' in module_text.lower() or '</script' in page.lower():
    sys.exit('a script of the web viewer page holds "</script"')
os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
with open(output + '.part', 'w', encoding='utf-8') as f:
    f.write(head + '<script>\n' + module_text + '\n</script>\n<script>\n' + page + '\n')
os.replace(output + '.part', output)
