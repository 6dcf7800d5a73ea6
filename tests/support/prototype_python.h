/*
 * Makes python3 the peer for prototype archive tests by writing an embedded Python module, fmka,
 * into the media fixture folder and running throwaway scripts that import it. In the module,
 * Builder appends entries to a `$objects` list and hands back plistlib UIDs pointing at them, then
 * dumps a binary plist with `$archiver`, `$version`, `$top` and those objects; Reader loads such a
 * plist and follows UIDs through it. prototypePythonDir writes the module before returning the
 * folder, and runPrototypePython calls it before writing each script, so the module is on disk
 * before any script imports it.
 */
#pragma once
// python3 and its plistlib as the peer for prototype archives: a small module ("fmka") that builds keyed
// archives by hand (for fixtures in older key forms) and summarises archives this program wrote.
// Header-only so that any test folder can use it.
#include <fstream>
#include <string>
#include <vector>

#include "support/media_fixtures.h"

namespace fm::testing {

// Builder starts `objects` with '$null' so that UID(0), the module's NULL, names it. `_class`
// stores each class chain once and reuses its UID. `reserve` appends a '$placeholder' that
// `obj(..., uid=...)` later overwrites in place, so two objects can refer to each other. Colours
// are a colour-space string, a count of 4 and components divided by 255, e.g. 200 becomes 0.784.
// Reader's `o` passes non-UID values through unchanged, and `string` gives None for a missing key
// or one set to NULL.
inline constexpr const char* kFmkaModule = R"PY(
import json, plistlib, sys
from plistlib import UID

NULL = UID(0)

class Builder:
    """Builds a keyed archive ($objects, $top) object by object."""
    def __init__(self):
        self.objects = ['$null']
        self.classes = {}

    def _class(self, chain):
        key = tuple(chain)
        if key not in self.classes:
            self.objects.append({'$classname': chain[0], '$classes': list(chain)})
            self.classes[key] = UID(len(self.objects) - 1)
        return self.classes[key]

    def reserve(self):
        """A UID for an object filled in later (for references to objects not yet made)."""
        self.objects.append('$placeholder')
        return UID(len(self.objects) - 1)

    def obj(self, chain, fields, uid=None):
        d = {'$class': self._class(chain)}
        d.update(fields)
        if uid is None:
            self.objects.append(d)
            return UID(len(self.objects) - 1)
        self.objects[uid.data] = d
        return uid

    def value(self, v):
        self.objects.append(v)
        return UID(len(self.objects) - 1)

    def array(self, uids):
        return self.obj(['NSMutableArray', 'NSArray', 'NSObject'], {'NS.objects': list(uids)})

    def dictionary(self, keys, values):
        return self.obj(['NSMutableDictionary', 'NSDictionary', 'NSObject'],
                        {'NS.keys': list(keys), 'NS.objects': list(values)})

    def point(self, fields, key, x, y):
        fields[key + '.x'] = float(x)
        fields[key + '.y'] = float(y)

    def size(self, fields, key, w, h):
        fields[key + '.width'] = float(w)
        fields[key + '.height'] = float(h)

    def color(self, fields, key, r, g, b, a):
        fields[key + '.space_name'] = self.value('kCGColorSpaceSRGB')
        fields[key + '.count'] = 4
        for i, c in enumerate((r, g, b, a)):
            fields['%s.%d' % (key, i)] = c / 255.0

    def layer_fields(self, name, x=10, y=20, w=40, h=30, children=None):
        f = {'name': self.value(name), 'FMLayerVersion': 2, 'angle': 0.0, 'optionalsMask': 0,
             'horizontalBehavior': 0, 'verticalBehavior': 0, 'forwardUnusedTouches': True,
             'shadowRadius': 4.0, 'radius': 0.0}
        self.point(f, 'position', x, y)
        self.point(f, 'anchorPoint', 0.5, 0.5)
        self.point(f, 'contentOffset', 0, 0)
        self.size(f, 'size', w, h)
        self.size(f, 'shadowOffset', 0, 2)
        self.color(f, 'backgroundColor', 200, 100, 50, 255)
        self.color(f, 'borderColor', 0, 0, 0, 255)
        self.color(f, 'shadowColor', 0, 0, 0, 0)
        if children:
            f['subPictures'] = self.array(children)
        return f

    def layer(self, name, uid=None, **kw):
        return self.obj(['FMLayer', 'NSObject'], self.layer_fields(name, **kw), uid)

    def screen(self, name, uid=None, links=None, owner=None, extra=None, **kw):
        f = self.layer_fields(name, x=0, y=0, w=320, h=480, **kw)
        if links is not None:
            f['links'] = self.array(links)
        if owner is not None:
            f['owner'] = owner
        if extra:
            f.update(extra)
        return self.obj(['FMScreen', 'FMLayer', 'NSObject'], f, uid)

    def instance(self, name, component_screen, uid=None):
        f = {'name': self.value(name), 'FMLayerVersion': 2, 'angle': 0.0, 'optionalsMask': 0,
             'horizontalBehavior': 0, 'verticalBehavior': 0, 'forwardUnusedTouches': True,
             'prototypeLayer': component_screen}
        self.point(f, 'position', 50, 50)
        self.point(f, 'anchorPoint', 0.5, 0.5)
        return self.obj(['FMLayer', 'NSObject'], f, uid)

    def prototype(self, screens, uid=None, transitions=None, symbols=None, extra=None, version=15):
        f = {}
        if version is not None:
            f['version'] = version
        if screens:
            f['screens'] = self.array(screens)
        if transitions:
            f['transitions'] = self.array(transitions)
        if symbols is not None:
            f['symbols'] = self.array(symbols)
        if extra:
            f.update(extra)
        return self.obj(['FMPrototype', 'NSObject'], f, uid)

    def dumps(self, root, top=None):
        t = {'root': root}
        if top:
            t.update(top)
        return plistlib.dumps({'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': t,
                               '$objects': self.objects}, fmt=plistlib.FMT_BINARY)

    def write(self, path, root, top=None):
        with open(path, 'wb') as f:
            f.write(self.dumps(root, top))


class Reader:
    """Walks an archive written by the program."""
    def __init__(self, path):
        with open(path, 'rb') as f:
            self.plist = plistlib.load(f)
        self.objects = self.plist['$objects']

    def top(self):
        return self.plist['$top']

    def o(self, ref):
        return self.objects[ref.data] if isinstance(ref, UID) else ref

    def classname(self, d):
        return self.o(d['$class'])['$classname']

    def classes(self, d):
        return self.o(d['$class'])['$classes']

    def array(self, ref):
        d = self.o(ref)
        assert self.classname(d) in ('NSArray', 'NSMutableArray'), self.classname(d)
        return [self.o(x) for x in d['NS.objects']]

    def string(self, d, key):
        if key not in d or d[key] == NULL:
            return None
        return self.o(d[key])
)PY";

// The folder holding fmka.py (written once per process).
inline const std::string& prototypePythonDir() {
    // A function-local static, so the lambda runs once per process, and only on the first call.
    // The module file is rewritten in full each time a new process starts. The temporary ofstream
    // is closed at the end of its statement, so fmka.py is complete before the folder is returned.
    static std::string dir = [] {
        std::string d = mediaFixtureDir();
        std::ofstream(d + "/fmka.py") << kFmkaModule;
        return d;
    }();
    return dir;
}

// Runs python3 on `script` (which may `import fmka`) with the arguments; stdout goes to `out`. Returns the exit
// status (-1 when python3 could not be run).
inline int runPrototypePython(const std::string& script, const std::vector<std::string>& args = {},
                              std::string* out = nullptr) {
    // The count is never reset, so each script in a process gets its own file name: script1.py,
    // script2.py and so on.
    static int counter = 0;
    std::string path = prototypePythonDir() + "/script" + std::to_string(++counter) + ".py";
    // The preamble puts the fixture folder first on sys.path, which lets the script's `import
    // fmka` find the module written there. Because the temporary stream is closed at the end of
    // this statement, the script is fully written before python3 starts.
    std::ofstream(path) << "import sys\nsys.path.insert(0, " << '"' << prototypePythonDir() << '"' << ")\n" << script;
    std::vector<std::string> argv = {"python3", path};
    // The caller's arguments follow the script path, so the script sees them as sys.argv[1:].
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, out);
}

}  // namespace fm::testing
