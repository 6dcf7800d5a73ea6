#!/usr/bin/env python3
"""Reads a viewer binary with the struct module, field by field as the format's tables lay it out, and prints
what it holds as JSON. Fails (exit status 1, message on standard error) when the file is truncated, has bytes
left over, or breaks a rule of the format (magic, version, counts, references into the tables).

    viewer_binary.py FILE [--extract DIR]

With --extract, every asset's PNG and media file and every font's atlas are written into DIR as
asset-<i>.png, asset-<i>.media and font-<i>.png (i from 0)."""
import json
import os
import struct
import sys


class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Truncated("need %d bytes at offset %d of %d" % (n, self.pos, len(self.data)))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def unpack(self, fmt):
        size = struct.calcsize("<" + fmt)
        return struct.unpack("<" + fmt, self.take(size))

    def u8(self):
        return self.unpack("B")[0]

    def u16(self):
        return self.unpack("H")[0]

    def u32(self):
        return self.unpack("I")[0]

    def f32(self):
        return self.unpack("f")[0]

    def f64(self):
        return self.unpack("d")[0]

    def color(self):
        return list(self.take(4))  # red, green, blue, alpha


def read_layer(r):
    layer = {}
    (layer["x"], layer["y"], layer["width"], layer["height"], layer["content_x"], layer["content_y"],
     layer["angle"], layer["scale"], layer["radius"]) = r.unpack("9f")
    layer["background"] = r.color()
    layer["opacity"], layer["border_width"] = r.unpack("2f")
    layer["border_color"] = r.color()
    layer["shadow_radius"], layer["shadow_x"], layer["shadow_y"] = r.unpack("3f")
    layer["shadow_color"] = r.color()
    layer["horizontal"], layer["vertical"], layer["parent"] = r.unpack("3I")
    layer["flags"] = r.u8()
    layer["asset"] = r.u16()
    layer["name"] = r.u16()
    layer["media_time"], layer["media_volume"] = r.unpack("2f")
    layer["frozen"] = r.u32()
    ease = []
    for _ in range(r.u8()):
        prop = r.u8()
        delay, duration, c1x, c1y, c2x, c2y = r.unpack("6f")
        ease.append({"property": prop, "delay": delay, "duration": duration, "c1x": c1x, "c1y": c1y,
                     "c2x": c2x, "c2y": c2y})
    spring = []
    for _ in range(r.u8()):
        prop = r.u8()
        delay, constant, friction = r.unpack("3f")
        spring.append({"property": prop, "delay": delay, "constant": constant, "friction": friction})
    layer["ease"] = ease
    layer["spring"] = spring
    return layer


def read_font(r, index, extract):
    font = {}
    font["name"] = r.take(r.u32()).decode("utf-8")
    font["size"] = r.f32()
    font["kind"] = r.u8()
    atlas = r.take(r.u32())
    font["atlas_length"] = len(atlas)
    if extract and atlas:
        with open(os.path.join(extract, "font-%d.png" % index), "wb") as f:
            f.write(atlas)
    font["one"] = r.u32()
    font["metrics_size"], font["ascent"], font["descent"], font["leading"] = r.unpack("4f")
    glyphs = []
    for _ in range(r.u32()):
        if font["kind"] == 1:
            advance, top, left, u, v, width, height = r.unpack("7f")
            glyphs.append({"advance": advance, "top": top, "left": left, "u": u, "v": v, "width": width,
                           "height": height})
        else:
            advance = r.f32()
            commands = []
            for _ in range(r.u32()):
                code = r.u8()
                commands.append([code] + list(r.unpack("6f")))
            glyphs.append({"advance": advance, "commands": commands})
    font["glyphs"] = glyphs
    ligature_count = r.u32()
    font["code_point_list_length"] = r.u32()
    ligatures = []
    total = 0
    for _ in range(ligature_count):
        glyph = r.u32()
        n = r.u8()
        cps = list(r.unpack("%dI" % n)) if n else []
        total += n
        if glyph >= len(glyphs):
            raise ValueError("ligature refers to glyph %d of %d" % (glyph, len(glyphs)))
        ligatures.append({"glyph": glyph, "code_points": cps})
    if total != font["code_point_list_length"]:
        raise ValueError("code point list length %d, ligatures hold %d" % (font["code_point_list_length"], total))
    font["ligatures"] = ligatures
    font["fallbacks"] = [r.u16() for _ in range(r.u8())]
    return font


def read_asset(r, index, extract):
    asset = {"type": r.u8()}
    if asset["type"] == 1:
        asset["width"], asset["height"] = r.unpack("2I")
    if asset["type"] in (1, 2):
        png = r.take(r.u32())
        asset["png_length"] = len(png)
        if extract and png:
            with open(os.path.join(extract, "asset-%d.png" % index), "wb") as f:
                f.write(png)
    if asset["type"] in (2, 3):
        asset["duration"] = r.f64()
        media = r.take(r.u32())
        asset["media_length"] = len(media)
        if extract:
            with open(os.path.join(extract, "asset-%d.media" % index), "wb") as f:
                f.write(media)
    if asset["type"] not in (1, 2, 3):
        raise ValueError("asset %d has type %d" % (index, asset["type"]))
    return asset


def read_file(data, extract=None):
    r = Reader(data)
    doc = {}
    magic = r.take(10)
    if magic != b"\x89Fablemark":
        raise ValueError("bad magic %r" % magic)
    doc["version"] = r.u32()
    doc["build"] = r.u32()
    doc["layers"] = [read_layer(r) for _ in range(r.u32())]
    doc["instances"] = [list(r.unpack("2I")) for _ in range(r.u32())]
    doc["component_map"] = [list(r.unpack("IH")) for _ in range(r.u32())]
    text_layers = []
    for _ in range(r.u32()):
        layer = r.u32()
        size = r.f32()
        alignment = r.u8()
        text = r.u16()
        font = r.u16()
        text_layers.append({"layer": layer, "font_size": size, "alignment": alignment, "text": text, "font": font})
    doc["text_layers"] = text_layers
    doc["fonts"] = [read_font(r, i, extract) for i in range(r.u32())]
    doc["assets"] = [read_asset(r, i, extract) for i in range(r.u16())]
    doc["transitions"] = [dict(zip(("type", "source", "destination", "trigger", "sent"), r.unpack("BIIHH")))
                          for _ in range(r.u32())]
    doc["strings"] = [r.take(r.u32()).decode("utf-8") for _ in range(r.u32())]
    drivers = []
    for _ in range(r.u32()):
        d = {}
        d["input"], d["input_property"], d["output"], d["output_property"] = r.unpack("IBIB")
        keyframes = []
        for _ in range(r.u32()):
            x = r.f32()
            # The output is a colour for the colour properties (runtime indices 9, 10, 14), else a float.
            y = r.color() if d["output_property"] in (9, 10, 14) else r.f32()
            keyframes.append([x, y])
        d["keyframes"] = keyframes
        drivers.append(d)
    doc["drivers"] = drivers
    if r.pos != len(data):
        raise ValueError("%d bytes left over at offset %d" % (len(data) - r.pos, r.pos))

    # References into the tables.
    n_layers, n_strings, n_assets, n_fonts = len(doc["layers"]), len(doc["strings"]), len(doc["assets"]), len(doc["fonts"])
    for i, layer in enumerate(doc["layers"]):
        if layer["parent"] >= n_layers or layer["name"] >= n_strings or layer["asset"] > n_assets:
            raise ValueError("layer %d refers outside the tables" % i)
    for t in doc["text_layers"]:
        if t["layer"] >= n_layers or t["text"] >= n_strings or t["font"] >= n_fonts:
            raise ValueError("text layer refers outside the tables")
    for f in doc["fonts"]:
        if any(x >= n_fonts for x in f["fallbacks"]):
            raise ValueError("font fallback outside the font table")
    for t in doc["transitions"]:
        if t["source"] >= n_layers or t["destination"] >= n_layers or t["trigger"] >= n_strings or t["sent"] >= n_strings:
            raise ValueError("transition refers outside the tables")
    for d in doc["drivers"]:
        if d["input"] >= n_layers or d["output"] >= n_layers:
            raise ValueError("driver refers outside the layers")
    for pair in doc["instances"] + [[s, 0] for s, _ in doc["component_map"]]:
        if any(x >= n_layers for x in pair):
            raise ValueError("component reference outside the layers")
    doc["size"] = len(data)
    return doc


def main():
    args = sys.argv[1:]
    extract = None
    if "--extract" in args:
        i = args.index("--extract")
        extract = args[i + 1]
        del args[i:i + 2]
    with open(args[0], "rb") as f:
        data = f.read()
    try:
        doc = read_file(data, extract)
    except (Truncated, ValueError, UnicodeDecodeError, struct.error) as e:
        sys.stderr.write("viewer binary: %s\n" % e)
        return 1
    json.dump(doc, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
