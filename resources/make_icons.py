#!/usr/bin/env python3
"""Draws the Norvane logo and the application icons.

Writes, next to this script:
  logo.png         256 x 256 RGBA, the logo shown in the window
  icon-NN.png      the icon images, NN = 16, 24, 32, 48, 64, 128, 256
  norvane.ico      one icon file holding those seven images, each PNG-compressed

The emblem is a white shield outline crossed by a rising path that ends in an arrow, on a
blue rounded-square tile with a vertical gradient. Everything is drawn at 4x the target size
and downsampled, so the strokes are antialiased; nothing is random, so the output only
changes when this script does. The build uses the committed images; run this script (with
python3-pil) only after changing the design.
"""

import io
import os
import struct

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
SUPERSAMPLE = 4

TOP_COLOUR = (74, 145, 244)
BOTTOM_COLOUR = (32, 88, 215)
WHITE = (255, 255, 255, 255)

# Geometry in units of a 256 x 256 tile.
TILE_MARGIN = 8
TILE_RADIUS = 56
STROKE = 14


def lerp(a, b, t):
    return a + (b - a) * t


def cubic(p0, p1, p2, p3, steps=48):
    """Points along a cubic Bezier curve, end points included."""
    points = []
    for i in range(steps + 1):
        t = i / steps
        u = 1 - t
        x = u**3 * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t**3 * p3[0]
        y = u**3 * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t**3 * p3[1]
        points.append((x, y))
    return points


def shield_outline():
    """The shield as one closed polyline: flat-ish shoulders, sides that curve into a point."""
    top, shoulder_y, side_x = (128, 52), 70, 58
    right = (
        cubic(top, (150, 64), (172, shoulder_y), (128 + side_x, shoulder_y))
        + cubic((128 + side_x, shoulder_y), (128 + side_x, 128), (176, 180), (128, 206))
    )
    left = [(256 - x, y) for x, y in reversed(right)]
    return right + left[1:]


def rising_path():
    """A path that dips and climbs across the shield, and the two barbs of its arrow head."""
    path = cubic((94, 160), (110, 160), (112, 140), (128, 142)) + cubic(
        (128, 142), (144, 144), (148, 122), (164, 104)
    )
    tip = (164, 104)
    barbs = [((142, 104), tip), ((164, 126), tip)]
    return path, barbs


def draw_master(size, stroke_scale):
    """The logo drawn at `size` x SUPERSAMPLE pixels."""
    big = size * SUPERSAMPLE
    k = big / 256.0

    def scaled(points):
        return [(x * k, y * k) for x, y in points]

    gradient = Image.new("RGBA", (big, big))
    top = TILE_MARGIN * k
    bottom = (256 - TILE_MARGIN) * k
    gdraw = ImageDraw.Draw(gradient)
    for y in range(big):
        t = min(max((y - top) / (bottom - top), 0.0), 1.0)
        colour = tuple(round(lerp(a, b, t)) for a, b in zip(TOP_COLOUR, BOTTOM_COLOUR))
        gdraw.line([(0, y), (big, y)], fill=colour + (255,))

    mask = Image.new("L", (big, big), 0)
    ImageDraw.Draw(mask).rounded_rectangle(
        [top, top, bottom - 1, bottom - 1], radius=TILE_RADIUS * k, fill=255
    )
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    image.paste(gradient, (0, 0), mask)

    draw = ImageDraw.Draw(image)
    radius = STROKE * stroke_scale * k / 2

    def stroke(points, closed=False):
        """A round-capped, round-joined line: a disc at every vertex, a quad per segment."""
        pts = scaled(points)
        if closed:
            pts = pts + pts[:1]
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            dx, dy = x1 - x0, y1 - y0
            length = (dx * dx + dy * dy) ** 0.5
            if length == 0:
                continue
            nx, ny = -dy / length * radius, dx / length * radius
            draw.polygon(
                [(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)],
                fill=WHITE,
            )
        for x, y in pts:
            draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=WHITE)

    stroke(shield_outline(), closed=True)
    path, barbs = rising_path()
    stroke(path)
    for barb in barbs:
        stroke(list(barb))
    return image


def render(size):
    """The logo at `size` pixels; small sizes get bolder strokes so the emblem stays visible."""
    stroke_scale = 1.6 if size <= 24 else 1.3 if size <= 48 else 1.0
    master = draw_master(size, stroke_scale)
    # Downsample with premultiplied alpha so transparent corners leave no dark fringe.
    return master.convert("RGBa").resize((size, size), Image.LANCZOS).convert("RGBA")


def png_bytes(image):
    buffer = io.BytesIO()
    image.save(buffer, format="PNG", optimize=True)
    return buffer.getvalue()


def ico_bytes(pngs):
    """An .ico file whose entries are the given PNG images: (size, png data) pairs."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, data = b"", b""
    for size, png in pngs:
        dim = 0 if size >= 256 else size  # 0 means 256 in an icon directory
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def main():
    pngs = []
    for size in ICON_SIZES:
        data = png_bytes(render(size))
        write("icon-%d.png" % size, data)
        pngs.append((size, data))
    write("logo.png", pngs[-1][1])
    write("norvane.ico", ico_bytes(pngs))


if __name__ == "__main__":
    main()
