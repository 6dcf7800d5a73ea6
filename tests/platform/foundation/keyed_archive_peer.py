#!/usr/bin/env python3
"""The reference peer for keyed archives in tests: python's own plistlib.

  keyed_archive_peer.py dump FILE      prints FILE (a binary property list) as JSON: UIDs as {"$uid": n},
                                       data as {"$data": "hex"}, dates as {"$date": seconds since 2001};
                                       integers stay integers and reals stay reals.
  keyed_archive_peer.py fixture FILE   writes a keyed archive made the way another writer makes it (plistlib,
                                       with 4-byte reals where the archive stores floats) to FILE.
"""
import datetime
import json
import plistlib
import struct
import sys

UID = plistlib.UID


def to_json(value):
    if isinstance(value, UID):
        return {"$uid": value.data}
    if isinstance(value, (bytes, bytearray)):
        return {"$data": bytes(value).hex()}
    if isinstance(value, datetime.datetime):
        return {"$date": (value - datetime.datetime(2001, 1, 1)).total_seconds()}
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value


class Float32(float):
    """A real that the writer stores in 4 bytes, as archives store floats."""


class _Writer(plistlib._BinaryPlistWriter):
    def _write_object(self, value):
        if type(value) is Float32:
            self._object_offsets[self._getrefnum(value)] = self._fp.tell()
            self._fp.write(struct.pack(">Bf", 0x22, value))
        else:
            super()._write_object(value)


def fixture():
    """An archive as another keyed-archive writer lays it out: classes recorded once and shared, objects
    referring to each other (a parent link back to an object still being read, a child referenced twice),
    a dictionary with number keys, floats next to doubles, negative and wide integers, UTF-16 strings,
    and the value classes (UUID, URL, date, null, set, point)."""
    objects = ["$null"]

    def add(value):
        objects.append(value)
        return UID(len(objects) - 1)

    node_class = add({"$classes": ["FXNode", "NSObject"], "$classname": "FXNode"})
    array_class = add({"$classes": ["NSMutableArray", "NSArray", "NSObject"], "$classname": "NSMutableArray"})
    dict_class = add({"$classes": ["NSMutableDictionary", "NSDictionary", "NSObject"],
                      "$classname": "NSMutableDictionary"})
    uuid_class = add({"$classes": ["NSUUID", "NSObject"], "$classname": "NSUUID"})
    url_class = add({"$classes": ["NSURL", "NSObject"], "$classname": "NSURL"})
    date_class = add({"$classes": ["NSDate", "NSObject"], "$classname": "NSDate"})
    null_class = add({"$classes": ["NSNull", "NSObject"], "$classname": "NSNull"})
    set_class = add({"$classes": ["NSSet", "NSObject"], "$classname": "NSSet"})
    value_class = add({"$classes": ["NSValue", "NSObject"], "$classname": "NSValue"})

    root = add(None)  # filled below, after its children, as writers may order them
    child_a = add(None)
    child_b = add(None)

    name_root = add("Root")
    title = add("Écran ✓ 😀")
    name_a = add("A")
    name_b = add("B")
    children = add({"$class": array_class, "NS.objects": [child_a, child_b, child_a]})
    key5 = add(5)
    key6 = add(6)
    opacity_text = add("opacity")
    half = add(0.25)
    info = add({"$class": dict_class, "NS.keys": [key5, key6], "NS.objects": [opacity_text, half]})
    uuid = add({"$class": uuid_class, "NS.uuidbytes": bytes(range(16))})
    relative = add("file:///tmp/a%20b.png")
    url = add({"$class": url_class, "NS.base": UID(0), "NS.relative": relative})
    date = add({"$class": date_class, "NS.time": 700000000.5})
    null = add({"$class": null_class})
    set_ = add({"$class": set_class, "NS.objects": [name_a, name_b]})
    point_text = add("{1.5, -2}")
    point = add({"$class": value_class, "NS.special": 1, "NS.pointval": point_text})
    extras = add({"$class": array_class, "NS.objects": [uuid, url, date, null, set_, point]})

    objects[root.data] = {
        "$class": node_class,
        "name": name_root,
        "title": title,
        "opacity": Float32(0.5),
        "scale": 2.5,
        "count": -7,
        "big": 1 << 40,
        "flag": True,
        "blob": b"\x00\xff\x10",
        "info": info,
        "children": children,
        "extras": extras,
        "parent": UID(0),
        "frame.origin.x": 10.25,
        "frame.origin.y": -3.0,
        "frame.size.width": 320,
        "frame.size.height": 480.5,
    }
    objects[child_a.data] = {"$class": node_class, "name": name_a, "parent": root, "count": 300,
                             "opacity": Float32(1.0)}
    objects[child_b.data] = {"$class": node_class, "name": name_b, "parent": root, "count": 70000,
                             "flag": False}

    return {
        "$version": 100000,
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": root, "fablemarkDocumentFormatVersion": 15, "kFablemarkThumbnailKey": b"\x89PNG"},
        "$objects": objects,
    }


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "dump":
        with open(path, "rb") as f:
            value = plistlib.load(f, fmt=plistlib.FMT_BINARY)
        json.dump(to_json(value), sys.stdout, ensure_ascii=False)
    elif command == "fixture":
        with open(path, "wb") as f:
            _Writer(f, sort_keys=False, skipkeys=False).write(fixture())
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
