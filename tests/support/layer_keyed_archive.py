"""Builds and reads keyed archives (the platform keyed-archiver container) with plistlib, for the layer tests.

Writing: KA() collects $objects; obj() adds an object of a class, ref() reserves a slot so that objects can
refer to each other (cycles), and data() returns the binary property list with `root` under $top.
Reading: load() returns a Reader whose resolve() follows UIDs and whose classname() names an object's class.
"""
import plistlib

UID = plistlib.UID


class KA:
    def __init__(self):
        self.objects = ['$null']
        self.class_uids = {}

    def _add(self, value):
        self.objects.append(value)
        return UID(len(self.objects) - 1)

    def _class(self, chain):
        key = tuple(chain)
        if key not in self.class_uids:
            self.class_uids[key] = self._add({'$classname': chain[0], '$classes': list(chain)})
        return self.class_uids[key]

    def ref(self):
        """Reserves a slot; fill it later with put()."""
        return self._add(None)

    def put(self, uid, chain, fields):
        """Fills a reserved slot. Strings and bytes among the fields are stored as objects and referenced."""
        d = {k: (self._add(v) if isinstance(v, (str, bytes)) else v) for k, v in fields.items()}
        d['$class'] = self._class(chain)
        self.objects[uid.data] = d
        return uid

    def obj(self, chain, fields):
        return self.put(self.ref(), chain, fields)

    def string(self, s):
        return self._add(s)

    def array(self, uids):
        return self.obj(['NSArray', 'NSObject'], {'NS.objects': list(uids)})

    def dictionary(self, key_uids, value_uids):
        return self.obj(['NSDictionary', 'NSObject'], {'NS.keys': list(key_uids), 'NS.objects': list(value_uids)})

    def number(self, n):
        return self._add(n)

    def data(self, root):
        return plistlib.dumps({'$archiver': 'NSKeyedArchiver', '$version': 100000,
                               '$top': {'root': root}, '$objects': self.objects}, fmt=plistlib.FMT_BINARY)


def layer_fields(**extra):
    """The keys of a plain layer as the current format writes them (colours and geometry as sub-keys)."""
    f = {'position.x': 22.0, 'position.y': 22.0, 'angle': 0.0, 'optionalsMask': 0,
         'anchorPoint.x': 0.5, 'anchorPoint.y': 0.5, 'FMLayerVersion': 2,
         'horizontalBehavior': 0, 'verticalBehavior': 0, 'forwardUnusedTouches': True,
         'shadowOffset.width': 0.0, 'shadowOffset.height': 2.0, 'shadowRadius': 4.0,
         'contentOffset.x': 0.0, 'contentOffset.y': 0.0, 'radius': 0.0,
         'size.width': 44.0, 'size.height': 44.0}
    f.update(extra)
    return f


LAYER = ['FMLayer', 'NSObject']
SCREEN = ['FMScreen', 'FMLayer', 'NSObject']


class Reader:
    def __init__(self, raw):
        self.plist = plistlib.loads(raw)
        assert self.plist['$archiver'] == 'NSKeyedArchiver', self.plist.get('$archiver')
        self.objects = self.plist['$objects']

    def resolve(self, v):
        return self.objects[v.data] if isinstance(v, UID) else v

    def root(self):
        return self.resolve(self.plist['$top']['root'])

    def classname(self, obj):
        return self.resolve(obj['$class'])['$classname']

    def classes(self, obj):
        return self.resolve(obj['$class'])['$classes']

    def array(self, v):
        return [self.resolve(x) for x in self.resolve(v)['NS.objects']]

    def dictionary(self, v):
        d = self.resolve(v)
        return {self.resolve(k): self.resolve(o) for k, o in zip(d['NS.keys'], d['NS.objects'])}


def load(path):
    with open(path, 'rb') as f:
        return Reader(f.read())


def read_input(name):
    """The bytes of an input file given to the script."""
    import sys
    with open(sys.argv[1] + '/' + name, 'rb') as f:
        return f.read()


def write_output(name, raw):
    import sys
    with open(sys.argv[2] + '/' + name, 'wb') as f:
        f.write(raw)
