#!/usr/bin/python3
"""Draws the seat map's eight built-in icons as RGBA PNG files (run once; the files are committed).

    draw_icons.py [OUT_DIR]    (default: the icons folder beside this script)

Every shape is a signed distance field; a pixel's cover is its distance clamped to one pixel, which
gives smooth edges without supersampling. Only the standard library is used (zlib, struct).
"""

import math
import os
import struct
import sys
import zlib


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(w * h)]  # premultiplied RGBA, 0..1

    def fill(self, sdf, color, box=None):
        """Paints colour (r, g, b, a in 0..255) where sdf(x, y) < 0, over what is there."""
        r, g, b, a = (c / 255.0 for c in color)
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0) - 2), max(0, int(y0) - 2)
        x1, y1 = min(self.w, int(x1) + 3), min(self.h, int(y1) + 3)
        for y in range(y0, y1):
            row = y * self.w
            for x in range(x0, x1):
                cover = min(1.0, max(0.0, 0.5 - sdf(x + 0.5, y + 0.5)))
                if cover <= 0.0:
                    continue
                sa = a * cover
                p = self.px[row + x]
                k = 1.0 - sa
                p[0] = r * sa + p[0] * k
                p[1] = g * sa + p[1] * k
                p[2] = b * sa + p[2] * k
                p[3] = sa + p[3] * k

    def png(self):
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)  # filter: none
            for x in range(self.w):
                r, g, b, a = self.px[y * self.w + x]
                if a > 0:
                    r, g, b = r / a, g / a, b / a
                raw += bytes(int(round(min(1.0, max(0.0, c)) * 255)) for c in (r, g, b, a))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)  # 8-bit RGBA
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
                + chunk(b"IEND", b""))


# Distance fields: negative inside.
def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def rbox(x0, y0, x1, y1, r=0.0):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def f(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r
    return f


def segment(ax, ay, bx, by, r):
    def f(x, y):
        px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
        t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
        return math.hypot(px - dx * t, py - dy * t) - r
    return f


def polygon(points):
    n = len(points)

    def f(x, y):
        d = float("inf")
        sign = 1.0
        j = n - 1
        for i in range(n):
            (xi, yi), (xj, yj) = points[i], points[j]
            ex, ey, wx, wy = xj - xi, yj - yi, x - xi, y - yi
            t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
            d = min(d, math.hypot(wx - ex * t, wy - ey * t))
            if (yi <= y < yj or yj <= y < yi) and x < xi + (y - yi) * ex / ey:
                sign = -sign
            j = i
        return sign * d
    return f


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def minus(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def ring(f, width):
    return lambda x, y: abs(f(x, y)) - width / 2


def bounds(points, pad=0):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return (min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad)


WHITE = (255, 255, 255, 255)
FRAME = (44, 52, 68, 255)


def monitor(c, x, y, w, h, screen):
    """A monitor silhouette in the box (x, y, w, h): frame, screen, neck and foot."""
    sh = h * 0.74
    c.fill(rbox(x, y, x + w, y + sh, w * 0.05), FRAME, (x, y, x + w, y + sh))
    b = w * 0.045
    c.fill(rbox(x + b, y + b, x + w - b, y + sh - b, w * 0.02), screen, (x, y, x + w, y + sh))
    neck = [(x + w * 0.44, y + sh - 1), (x + w * 0.56, y + sh - 1), (x + w * 0.6, y + h * 0.9), (x + w * 0.4, y + h * 0.9)]
    c.fill(polygon(neck), FRAME, bounds(neck))
    c.fill(rbox(x + w * 0.26, y + h * 0.88, x + w * 0.74, y + h, h * 0.05), FRAME, (x, y + h * 0.85, x + w, y + h))


def icon_all():
    c = Canvas(128, 128)
    monitor(c, 6, 14, 116, 100, (30, 58, 110, 255))
    cx, cy, r = 64, 51, 26
    c.fill(circle(cx, cy, r), (79, 140, 255, 255), (cx - r, cy - r, cx + r, cy + r))
    # a slice from 12 o'clock clockwise to 4 o'clock
    def slice_(x, y):
        ang = math.atan2(x - cx, -(y - cy)) % (2 * math.pi)
        inside = circle(cx, cy, r)(x, y)
        if 0 <= ang <= math.radians(120):
            return inside
        # outside the wedge: distance to the nearer wedge edge
        e1 = segment(cx, cy, cx, cy - r, 0)(x, y)
        e2 = segment(cx, cy, cx + r * math.sin(math.radians(120)), cy - r * math.cos(math.radians(120)), 0)(x, y)
        return max(inside, min(e1, e2))
    c.fill(slice_, (46, 194, 126, 255), (cx - r, cy - r, cx + r, cy + r))
    def slice2(x, y):
        ang = math.atan2(x - cx, -(y - cy)) % (2 * math.pi)
        inside = circle(cx, cy, r)(x, y)
        a0, a1 = math.radians(120), math.radians(200)
        if a0 <= ang <= a1:
            return inside
        e1 = segment(cx, cy, cx + r * math.sin(a0), cy - r * math.cos(a0), 0)(x, y)
        e2 = segment(cx, cy, cx + r * math.sin(a1), cy - r * math.cos(a1), 0)(x, y)
        return max(inside, min(e1, e2))
    c.fill(slice2, (255, 190, 60, 255), (cx - r, cy - r, cx + r, cy + r))
    c.fill(ring(circle(cx, cy, r), 2), WHITE, (cx - r - 2, cy - r - 2, cx + r + 2, cy + r + 2))
    return c


def icon_pc(online):
    c = Canvas(216, 164)
    screen = (64, 224, 96, 255) if online else (143, 143, 143, 255)
    monitor(c, 4, 4, 208, 156, screen)
    if online:
        # a power mark on the lit screen
        c.fill(minus(ring(circle(108, 62, 22), 7), rbox(98, 30, 118, 62)), WHITE, (80, 34, 136, 90))
        c.fill(segment(108, 34, 108, 60, 3.5), WHITE, (100, 28, 116, 66))
    else:
        # a crossed-out screen
        c.fill(segment(86, 40, 130, 84, 4.5), (90, 90, 90, 255), (80, 34, 136, 90))
        c.fill(segment(130, 40, 86, 84, 4.5), (90, 90, 90, 255), (80, 34, 136, 90))
    return c


def icon_letter():
    c = Canvas(128, 128)
    c.fill(circle(64, 64, 60), (79, 140, 255, 255), (4, 4, 124, 124))
    c.fill(ring(circle(64, 64, 55), 3), WHITE, (6, 6, 122, 122))
    w = 6.5
    c.fill(union(segment(64, 30, 40, 96, w), segment(64, 30, 88, 96, w), segment(50, 72, 78, 72, w * 0.9)),
           WHITE, (30, 22, 98, 104))
    return c


def icon_position():
    c = Canvas(200, 200)
    c.fill(lambda x, y: math.hypot((x - 100) / 56, (y - 182) / 12) - 1, (0, 0, 0, 70), (40, 166, 160, 196))
    head = circle(100, 76, 60)
    tip = polygon([(48, 106), (152, 106), (100, 184)])
    pin = union(head, tip)
    c.fill(pin, (232, 64, 64, 255), (38, 14, 162, 186))
    c.fill(circle(100, 76, 24), WHITE, (74, 50, 126, 102))
    c.fill(ring(pin, 3), (170, 30, 30, 255), (36, 12, 164, 188))
    return c


def icon_smoke():
    c = Canvas(128, 128)
    c.fill(circle(64, 64, 60), (90, 100, 115, 255), (4, 4, 124, 124))
    c.fill(rbox(20, 74, 92, 88, 2), WHITE, (20, 74, 92, 88))
    c.fill(rbox(92, 74, 104, 88, 2), (255, 140, 60, 255), (92, 74, 104, 88))
    for dx in (0, 14):
        pts = [(84 + dx + 5 * math.sin(t / 4.0), 66 - t * 1.6) for t in range(0, 24)]
        for (ax, ay), (bx, by) in zip(pts, pts[1:]):
            c.fill(segment(ax, ay, bx, by, 2.6), (220, 226, 235, 255), bounds([(ax, ay), (bx, by)], 4))
    return c


def icon_staircase():
    c = Canvas(128, 128)
    c.fill(rbox(4, 4, 124, 124, 18), (46, 194, 126, 255), (4, 4, 124, 124))
    step = 20
    pts = [(18, 110)]
    x, y = 18, 110
    for _ in range(4):
        y -= step
        pts.append((x, y))
        x += step
        pts.append((x, y))
    pts += [(x, 24), (110, 24), (110, 110)]
    c.fill(polygon(pts), WHITE, bounds(pts))
    c.fill(segment(24, 58, 58, 24, 4), WHITE, (18, 18, 64, 64))
    c.fill(segment(50, 24, 58, 24, 4), WHITE, (44, 18, 64, 30))
    c.fill(segment(58, 24, 58, 32, 4), WHITE, (52, 18, 64, 38))
    return c


def icon_toilet():
    c = Canvas(128, 128)
    c.fill(rbox(4, 4, 124, 124, 18), (79, 140, 255, 255), (4, 4, 124, 124))
    c.fill(rbox(62, 18, 66, 110, 2), WHITE, (60, 16, 68, 112))
    # a man on the left
    c.fill(circle(34, 28, 9), WHITE, (24, 18, 44, 38))
    c.fill(rbox(22, 42, 46, 78, 6), WHITE, (22, 42, 46, 78))
    c.fill(rbox(24, 70, 32, 108, 4), WHITE, (24, 70, 32, 108))
    c.fill(rbox(36, 70, 44, 108, 4), WHITE, (36, 70, 44, 108))
    # a woman on the right
    c.fill(circle(94, 28, 9), WHITE, (84, 18, 104, 38))
    dress = [(88, 42), (100, 42), (112, 86), (76, 86)]
    c.fill(union(polygon(dress), rbox(84, 42, 104, 56, 6)), WHITE, bounds(dress, 2))
    c.fill(rbox(86, 82, 92, 108, 3), WHITE, (86, 82, 92, 108))
    c.fill(rbox(96, 82, 102, 108, 3), WHITE, (96, 82, 102, 108))
    return c


ICONS = {
    "all": icon_all,
    "jwt_pconline": lambda: icon_pc(True),
    "jwt_pcoffline": lambda: icon_pc(False),
    "letter": icon_letter,
    "myPositon": icon_position,
    "smoke": icon_smoke,
    "staircase": icon_staircase,
    "toliet": icon_toilet,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    os.makedirs(out, exist_ok=True)
    for name, draw in ICONS.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(draw().png())


if __name__ == "__main__":
    main()
