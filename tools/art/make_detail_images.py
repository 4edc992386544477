#!/usr/bin/env python3
"""Draws the detail window's images and writes them as Windows resources:

  dll/win32/res/peers.bmp    the peer tree's image list, three 16 x 16 images
                             side by side: 0 mesh server, 1 connected peer,
                             2 lost peer.  24-bit; pure white is the
                             transparent colour, so no drawing uses it.
  dll/win32/res/channel.ico  a data channel (a quote stream): a rising chart
                             line in a blue frame, 16 and 32 pixels.
  dll/win32/res/velinor.ico  the window's own icon: a blue disc with three
                             linked nodes, 16, 32 and 48 pixels.

The icons are 32-bit with alpha plus an AND mask.  The output is committed so
the build needs no Python; run this again only after changing a drawing.
--preview DIR also writes PNG copies scaled up 8x (keep DIR out of the tree).
"""
import argparse
import math
import os
import struct
import zlib

RES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dll", "win32", "res")
WHITE = (255, 255, 255)

# ---------------------------------------------------------------- peers.bmp
# One character a pixel; '.' leaves the pixel as it is (white on the strip).
PALETTE = {
    "k": (40, 44, 52), "l": (214, 218, 224), "g": (160, 166, 176),  # outline, greys
    "d": (96, 102, 112), "b": (58, 120, 206), "c": (150, 192, 240),  # slot, screen, glare
    "G": (40, 176, 72), "r": (214, 36, 36), "w": (250, 250, 250),    # green, red, near white
}
# The lost peer is the connected one in these greys.
GREYED = dict(PALETTE, k=(118, 120, 126), g=(196, 198, 202), d=(150, 152, 158),
              b=(172, 174, 180), c=(214, 216, 220))
ONLINE = dict(PALETTE, F=PALETTE["G"], X=PALETTE["G"])
LOST = dict(PALETTE, F=PALETTE["r"], X=PALETTE["w"])

# A rack of three units, each with a drive slot and a green light.
SERVER = "...kkkkkkkkkk...\n" + """...kllllllllk...
...kgddddgGGk...
...kggggggggk...
...kkkkkkkkkk...
""" * 3 + "....kkk..kkk...."

COMPUTER = """
kkkkkkkkkkkkkk
kggggggggggggk
kgbbbbbbbbbbgk
kgbccbbbbbbbgk
kgbcbbbbbbbbgk
kgbbbbbbbbbbgk
kgbbbbbbbbbbgk
kgbbbbbbbbbbgk
kggggggggggggk
kkkkkkkkkkkkkk
.....kddk
.....kddk
...kkkkkkkk
...kddddddk
...kkkkkkkk"""

# The state badge on a peer: a green disc, or a red one with a cross.
BADGE = """
..kkk..
.kFFFk.
kFXFXFk
kFFXFFk
kFXFXFk
.kFFFk.
..kkk.."""


def paint(canvas, pixel_map, left, top, colours=PALETTE):
    for y, line in enumerate(pixel_map.strip("\n").split("\n")):
        for x, ch in enumerate(line):
            if ch != ".":
                canvas[top + y][left + x] = colours[ch]


def peers_strip():
    canvas = [[WHITE] * 48 for _ in range(16)]
    paint(canvas, SERVER, 0, 1)
    paint(canvas, COMPUTER, 16, 1)
    paint(canvas, BADGE, 16 + 9, 9, ONLINE)
    paint(canvas, COMPUTER, 32, 1, GREYED)
    paint(canvas, BADGE, 32 + 9, 9, LOST)
    return canvas


def bmp24(canvas):
    """BITMAPFILEHEADER + BITMAPINFOHEADER, bottom-up BGR rows padded to 4."""
    height, width = len(canvas), len(canvas[0])
    pad = b"\0" * (-width * 3 % 4)
    body = b"".join(bytes(c for r, g, b in line for c in (b, g, r)) + pad
                    for line in reversed(canvas))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body),
                       2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(body), 0, 0, 14 + 40)
    return head + info + body


# ---------------------------------------------------------------- icons
# Shapes in unit coordinates (0..1, y down) stacked in layers; each pixel is
# sampled 4 x 4 times so edges get partial alpha.
SAMPLES = 4


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rounded(inset, r):
    lo, hi = inset + r, 1 - inset - r

    def inside(x, y):
        dx, dy = max(lo - x, 0.0, x - hi), max(lo - y, 0.0, y - hi)
        return dx * dx + dy * dy <= r * r
    return inside


def path(points, width):
    """Points within width/2 of the polyline (round joins and ends)."""
    segs = list(zip(points, points[1:]))

    def near(x, y):
        for (ax, ay), (bx, by) in segs:
            vx, vy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
            if math.hypot(x - ax - t * vx, y - ay - t * vy) <= width / 2:
                return True
        return False
    return near


def render(size, layers):
    """Rows of RGBA; the last layer holding a sample gives its colour."""
    image = []
    for py in range(size):
        line = []
        for px in range(size):
            acc, hits = [0, 0, 0], 0
            for s in range(SAMPLES * SAMPLES):
                x = (px + (s % SAMPLES + 0.5) / SAMPLES) / size
                y = (py + (s // SAMPLES + 0.5) / SAMPLES) / size
                for inside, colour in reversed(layers):
                    if inside(x, y):
                        rgb = colour(x, y) if callable(colour) else colour
                        acc, hits = [a + c for a, c in zip(acc, rgb)], hits + 1
                        break
            alpha = round(255 * hits / SAMPLES ** 2)
            line.append(tuple(round(a / hits) for a in acc) + (alpha,) if hits else (0, 0, 0, 0))
        image.append(line)
    return image


def channel_icon(size):
    o = 1 / size  # one pixel
    chart = [(0.24, 0.73), (0.41, 0.51), (0.57, 0.62), (0.76, 0.33)]
    return render(size, [
        (rounded(0, 0.19), (20, 50, 110)),
        (rounded(o, 0.19 - o), (52, 116, 204)),
        (rounded(max(2 * o, 0.1), 0.06), (244, 248, 252)),
        (path(chart, max(2 * o, 0.11)), (20, 128, 56)),
    ])


def app_icon(size):
    o = max(1 / size, 1 / 24)  # outline: one pixel at 16, two at 48

    def sky(x, y):  # lighter towards the top left
        t = max(0.0, min(1.0, (x + y) / 2))
        return tuple(round(a + (b - a) * t) for a, b in zip((92, 160, 236), (30, 86, 180)))
    small = size <= 16  # outlined links and nodes are a blur at 16: draw them plain
    spread, link = (0.29, 1 / size) if small else (0.26, 0.085)
    nodes = [(0.5 + spread * math.cos(math.radians(a)), 0.54 + spread * math.sin(math.radians(a)))
             for a in (-90, 150, 30)]
    ring = nodes + nodes[:1]
    layers = [(disc(0.5, 0.5, 0.5), (16, 44, 100)), (disc(0.5, 0.5, 0.5 - o), sky)]
    layers += [] if small else [(path(ring, link + o), (16, 44, 100))]
    layers.append((path(ring, link), (206, 226, 248)))
    for cx, cy in nodes:
        layers += [] if small else [(disc(cx, cy, 0.14), (16, 44, 100))]
        layers.append((disc(cx, cy, 0.125 if small else 0.14 - o), (250, 250, 250)))
    return render(size, layers)


def ico(images):
    """ICONDIR and its entries, then per image a bottom-up 32-bit DIB (height
    doubled to cover the mask) and its 1-bit AND mask, rows padded to 4."""
    blobs = []
    for image in images:
        size = len(image)
        xor = b"".join(bytes((b, g, r, a)) for line in reversed(image) for r, g, b, a in line)
        mask = bytearray()
        for line in reversed(image):
            bits = bytearray((size + 31) // 32 * 4)
            for x, pixel in enumerate(line):
                if pixel[3] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        info = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                           len(xor) + len(mask), 0, 0, 0, 0)
        blobs.append((size, info + xor + bytes(mask)))
    out = struct.pack("<HHH", 0, 1, len(blobs))
    offset = 6 + 16 * len(blobs)
    for size, blob in blobs:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blob for _, blob in blobs)


# ---------------------------------------------------------------- previews
def png(file_name, rgb_rows, scale=8):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(c for p in line for _ in range(scale) for c in p)
                   for line in rgb_rows for _ in range(scale))
    head = struct.pack(">IIBBBBB", len(rgb_rows[0]) * scale, len(rgb_rows) * scale, 8, 2, 0, 0, 0)
    with open(file_name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def sheet(images):
    """The icons side by side with a 4 pixel gap, over white, then over grey."""
    height = max(len(i) for i in images) + 8
    out = []
    for backdrop in (WHITE, (64, 64, 64)):
        band = [[backdrop] * 4 for _ in range(height)]
        for image in images:
            for y, line in enumerate(band):
                row = image[y - 4] if 4 <= y < len(image) + 4 else [(0, 0, 0, 0)] * len(image)
                line += [tuple(round((c * p[3] + k * (255 - p[3])) / 255)
                               for c, k in zip(p, backdrop)) for p in row] + [backdrop] * 4
        out += band
    return out


def main():
    parser = argparse.ArgumentParser(description="Writes the detail window's images.")
    parser.add_argument("--preview", metavar="DIR", help="also write 8x PNG previews here")
    args = parser.parse_args()
    strip = peers_strip()
    channel = [channel_icon(s) for s in (16, 32)]
    app = [app_icon(s) for s in (16, 32, 48)]
    os.makedirs(RES, exist_ok=True)
    for name, data in (("peers.bmp", bmp24(strip)), ("channel.ico", ico(channel)),
                       ("velinor.ico", ico(app))):
        with open(os.path.join(RES, name), "wb") as f:
            f.write(data)
    if args.preview:
        os.makedirs(args.preview, exist_ok=True)
        png(os.path.join(args.preview, "peers.png"), strip)
        png(os.path.join(args.preview, "channel.png"), sheet(channel))
        png(os.path.join(args.preview, "velinor.png"), sheet(app))


if __name__ == "__main__":
    main()
