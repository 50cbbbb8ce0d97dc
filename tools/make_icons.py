#!/usr/bin/env python3
"""Draws the window icon (a rounded dark-blue square with a light "M") as PNGs of every size the
window shell installs. Run once after changing the artwork; the PNGs are committed.

    tools/make_icons.py resources/icons
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)
BACKGROUND = (0x1F, 0x4E, 0x8C)
GLYPH = (0xF4, 0xF6, 0xF8)
RADIUS = 0.22  # corner radius as a share of the side
STROKE = 0.11
# The "M": two posts joined by a V, in unit coordinates (y grows downwards).
SEGMENTS = (
    ((0.28, 0.74), (0.28, 0.28)),
    ((0.28, 0.28), (0.50, 0.58)),
    ((0.50, 0.58), (0.72, 0.28)),
    ((0.72, 0.28), (0.72, 0.74)),
)


def inside_rounded_square(x, y):
    m = 0.04
    lo, hi = m + RADIUS, 1 - m - RADIUS
    if x < m or x > 1 - m or y < m or y > 1 - m:
        return False
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def on_glyph(x, y):
    for (ax, ay), (bx, by) in SEGMENTS:
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        if math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= STROKE / 2:
            return True
    return False


def render(size):
    samples = 4
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            cover = glyph = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    if inside_rounded_square(x, y):
                        cover += 1
                        glyph += on_glyph(x, y)
            n = samples * samples
            if cover == 0:
                row += bytes(4)
                continue
            g = glyph / cover
            rgb = [round(BACKGROUND[i] * (1 - g) + GLYPH[i] * g) for i in range(3)]
            row += bytes(rgb + [round(255 * cover / n)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "resources/icons")
    out.mkdir(parents=True, exist_ok=True)
    for size in SIZES:
        (out / f"marlune-{size}.png").write_bytes(render(size))


if __name__ == "__main__":
    main()
