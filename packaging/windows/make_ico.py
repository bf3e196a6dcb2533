#!/usr/bin/env python3
"""Writes a Windows icon file (.ico) from square PNG images, one per size.

    make_ico.py OUT.ico a-16.png a-32.png ... a-256.png

The 256-pixel image goes in as PNG (as Windows expects at that size); the
smaller ones are decoded and stored as classic 32-bit images with an alpha
channel and a transparency mask, which every Windows reader and icon loader
takes. Only the standard library: the build needs nothing beyond Python 3.
The output depends on the inputs alone, so builds are reproducible.
"""

import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class IconError(Exception):
    pass


def png_chunks(data, name):
    if not data.startswith(PNG_SIGNATURE):
        raise IconError(f"{name}: not a PNG file")
    pos = len(PNG_SIGNATURE)
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            raise IconError(f"{name}: truncated chunk {kind!r}")
        yield kind, body
        pos += 12 + length
        if kind == b"IEND":
            return
    raise IconError(f"{name}: no IEND chunk")


def read_png(path):
    """Returns (size, png bytes, header fields, joined image data)."""
    with open(path, "rb") as f:
        data = f.read()
    header, idat = None, b""
    for kind, body in png_chunks(data, path):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise IconError(f"{path}: no IHDR chunk")
    width, height = header[0], header[1]
    if width != height or not 1 <= width <= 256:
        raise IconError(f"{path}: {width}x{height}: icon images are square, 1 to 256 pixels")
    return width, data, header, idat


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_rgba(path, header, idat):
    """The rows of an 8-bit RGBA, non-interlaced PNG, top row first."""
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise IconError(f"{path}: only 8-bit RGBA non-interlaced PNGs are converted "
                        f"(depth {depth}, colour type {colour}, interlace {interlace})")
    raw = zlib.decompress(idat)
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise IconError(f"{path}: image data has {len(raw)} bytes, expected {height * (stride + 1)}")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            upleft = prev[i - 4] if i >= 4 else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = left
            elif kind == 2:
                pred = up
            elif kind == 3:
                pred = (left + up) // 2
            elif kind == 4:
                pred = paeth(left, up, upleft)
            else:
                raise IconError(f"{path}: row {y} has unknown filter {kind}")
            line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return rows


def dib_image(size, rows):
    """A 32-bit BGRA device-independent bitmap with its AND mask, as icons
    store it: double height in the header, rows bottom-up."""
    mask_stride = ((size + 31) // 32) * 4
    pixels, mask = bytearray(), bytearray()
    for row in reversed(rows):
        mask_row = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                mask_row[x // 8] |= 0x80 >> (x % 8)
        mask += mask_row
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def make_icon(paths):
    images = []
    for path in paths:
        size, data, header, idat = read_png(path)
        image = data if size == 256 else dib_image(size, decode_rgba(path, header, idat))
        images.append((size, image))
    images.sort(key=lambda item: item[0])
    sizes = [size for size, _ in images]
    if len(set(sizes)) != len(sizes):
        raise IconError(f"two images of one size: {sizes}")
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in images:
        dim = size % 256  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for _, image in images:
        out += image
    return bytes(out)


def main(argv):
    if len(argv) < 3:
        print("usage: make_ico.py OUT.ico IMAGE.png...", file=sys.stderr)
        return 2
    try:
        icon = make_icon(argv[2:])
    except (IconError, OSError, zlib.error) as err:
        print(f"make_ico: {err}", file=sys.stderr)
        return 1
    with open(argv[1], "wb") as f:
        f.write(icon)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
