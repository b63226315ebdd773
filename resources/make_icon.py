#!/usr/bin/env python3
"""Draws the program's icon, a kestrel's head in profile on a dusk-blue disc, and writes it as a Windows
.ico with six 32-bit images (128, 64, 48, 32, 24 and 16 pixels), or with --png as the 128-pixel PNG that
the Linux desktop entry shows. Every size is drawn from the same shapes with 4x4 supersampling, so nothing
is scaled down from a bitmap. Usage: make_icon.py [--png] FILE"""

import math
import struct
import sys
import zlib

SIZES = (128, 64, 48, 32, 24, 16)
SAMPLES = 4


def inside_polygon(x, y, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


# Shapes in a unit square (0..1, y downwards), painted in order.
HEAD = [(0.30, 0.78), (0.26, 0.50), (0.34, 0.32), (0.50, 0.24), (0.64, 0.28), (0.72, 0.38), (0.80, 0.44),
        (0.70, 0.50), (0.66, 0.60), (0.58, 0.78)]
BEAK = [(0.72, 0.38), (0.84, 0.42), (0.80, 0.50), (0.70, 0.47)]
MOUSTACHE = [(0.52, 0.46), (0.58, 0.46), (0.56, 0.66), (0.50, 0.66)]


def colour_at(x, y):
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    if r > 0.48:
        return None
    shade = 1.0 - 0.5 * (y)
    colour = (int(40 * shade), int(70 * shade), int(140 * shade + 40))
    if r > 0.44:
        colour = (230, 200, 120)
    if inside_polygon(x, y, HEAD):
        colour = (196, 110, 52)
    if inside_polygon(x, y, BEAK):
        colour = (60, 60, 70)
    if inside_polygon(x, y, MOUSTACHE):
        colour = (40, 36, 40)
    if math.hypot(x - 0.58, y - 0.37) < 0.035:
        colour = (20, 20, 24)
    return colour


def render(size):
    """Rows bottom-up, BGRA, as a BMP inside an icon stores them."""
    rows = []
    for row in range(size - 1, -1, -1):
        pixels = bytearray()
        for column in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((column + (sx + 0.5) / SAMPLES) / size, (row + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        covered += 1
                        for k in range(3):
                            total[k] += c[k]
            if covered:
                pixels += bytes((total[2] // covered, total[1] // covered, total[0] // covered,
                                 255 * covered // (SAMPLES * SAMPLES)))
            else:
                pixels += bytes(4)
        rows.append(bytes(pixels))
    return b"".join(rows)


def image_entry(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    and_mask = bytes(((size + 31) // 32) * 4 * size)
    return header + render(size) + and_mask


def main(path):
    images = [image_entry(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as out:
        out.write(directory + entries + b"".join(images))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, size=128):
    """The same pixels as the icon's largest image: rows top-down, RGBA, each after a zero filter byte."""
    bottom_up = render(size)
    stride = 4 * size
    raw = bytearray()
    for row in range(size - 1, -1, -1):
        bgra = bottom_up[row * stride:(row + 1) * stride]
        raw.append(0)
        for i in range(0, stride, 4):
            raw += bytes((bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
                  png_chunk(b"IEND", b""))


if __name__ == "__main__":
    if sys.argv[1] == "--png":
        write_png(sys.argv[2])
    else:
        main(sys.argv[1])
