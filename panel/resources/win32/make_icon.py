#!/usr/bin/env python3
"""Draws the panel's icon (three faders on a rounded blue tile) and writes app.ico with a
32x32 and a 16x16 image, 32 bits per pixel. Run it again after changing the drawing:
    python3 make_icon.py app.ico
"""
import struct
import sys


def draw(size):
    """Returns rows top to bottom of (b, g, r, a) pixels."""
    s = size / 32.0
    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            # Pixel centre in the 32-unit design grid.
            u = (x + 0.5) / s
            v = (y + 0.5) / s
            colour = (0, 0, 0, 0)
            # Rounded tile.
            r = 6.0
            cx = min(max(u, 1 + r), 31 - r)
            cy = min(max(v, 1 + r), 31 - r)
            if (u - cx) ** 2 + (v - cy) ** 2 <= r * r and 1 <= u <= 31 and 1 <= v <= 31:
                shade = int(150 - 60 * v / 32)
                colour = (shade + 70, shade - 40, 20, 255)
                # Three fader slots with their knobs at different heights.
                for slot_x, knob_y in ((9.5, 19.0), (16.0, 11.0), (22.5, 15.0)):
                    if abs(u - slot_x) <= 0.9 and 6 <= v <= 26:
                        colour = (60, 30, 10, 255)
                    if abs(u - slot_x) <= 3.2 and abs(v - knob_y) <= 1.8:
                        colour = (245, 245, 245, 255)
            row.append(colour)
        pixels.append(row)
    return pixels


def dib(size):
    pixels = draw(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes(p) for row in reversed(pixels) for p in row)
    mask_row = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_row)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colour + bytes(mask)


def main(path):
    images = [(32, dib(32)), (16, dib(16))]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(data for _, data in images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'app.ico')
