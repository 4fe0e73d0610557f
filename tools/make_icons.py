#!/usr/bin/env python3
"""Draws the app's mark and writes it where the program and the desktop need it.

The mark: a dark square with soft corners, a light ">" glyph on the left and
a two-by-four grid of light-blue cells on the right. Writes the hicolor PNGs
under resources/icons/hicolor/ and the 32 x 32 RGBA pixels the program
carries as its window icon (src/ardu_desktop/window_icon.inc). Run it again
after changing the drawing; the outputs are committed.
"""
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
DARK = (0x16, 0x1a, 0x22)
LIGHT = (0xe8, 0xec, 0xf2)
BLUE = (0x7c, 0xc4, 0xff)


def coverage(inside, x, y, n=4):
    """Share of the pixel (x, y) that `inside` covers, sampled n x n."""
    hits = sum(inside(x + (i + 0.5) / n, y + (j + 0.5) / n) for i in range(n) for j in range(n))
    return hits / (n * n)


def chevron(s, left, tip, half_width):
    """Inside test of a ">" of two strokes, (left,9) to (tip,16) to (left,23),
    on the 32-unit grid scaled by s."""
    def seg(px, py, ax, ay, bx, by):
        ax, ay, bx, by = ax * s, ay * s, bx * s, by * s
        dx, dy = bx - ax, by - ay
        t = max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
        qx, qy = ax + t * dx, ay + t * dy
        return (px - qx) ** 2 + (py - qy) ** 2 <= (half_width * s) ** 2
    return lambda px, py: seg(px, py, left, 9, tip, 16) or seg(px, py, tip, 16, left, 23)


def cell_grid(s, x, y, step_x, step_y, w, h, first_row=0):
    """Inside test of two columns by four rows of cells (rows before
    first_row left out), on the 32-unit grid scaled by s."""
    def inside(px, py):
        for col in range(2):
            for row in range(first_row, 4):
                x0, y0 = (x + col * step_x) * s, (y + row * step_y) * s
                if x0 <= px < x0 + w * s and y0 <= py < y0 + h * s:
                    return True
        return False
    return inside


def draw(side):
    s = side / 32.0
    r = 6 * s

    def square(px, py):
        cx = min(max(px, r), side - r)
        cy = min(max(py, r), side - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r

    # ">" made of two strokes from (6,9) to (13,16) to (6,23), 2.6 wide.
    glyph = chevron(s, left=6, tip=13, half_width=1.3)
    cells = cell_grid(s, x=17, y=6.5, step_x=5.5, step_y=5, w=4, h=3.5)

    pixels = bytearray()
    for y in range(side):
        for x in range(side):
            a = coverage(square, x, y)
            g = coverage(glyph, x, y)
            c = coverage(cells, x, y)
            rgb = [DARK[k] * (1 - g - c) + LIGHT[k] * g + BLUE[k] * c for k in range(3)]
            pixels += bytes(int(round(v)) for v in rgb) + bytes([int(round(a * 255))])
    return bytes(pixels)


# The tray's colour styles, for panels that show pictures as they are: the
# glyph's and the cells' colours, and the square behind them (None: nothing).
TRAY_STYLES = {
    'OnDark': (LIGHT, BLUE, None),
    'OnLight': (DARK, (0x1f, 0x6f, 0xd0), None),
    'Mark': (LIGHT, BLUE, DARK),
}
AMBER = (0xff, 0xb0, 0x20)
RED = (0xff, 0x4d, 0x4d)


def tray_shapes(side, attention):
    """The tray picture's shapes: the mark's glyph and cells, bolder than
    the mark's own; with attention a dot in the top right corner, the cells'
    top row left out under it."""
    s = side / 32.0
    glyph = chevron(s, left=4, tip=12, half_width=1.8)
    cells = cell_grid(s, x=16, y=6, step_x=7, step_y=6, w=5.5, h=4.5, first_row=1 if attention else 0)

    def dot(px, py):
        return attention and (px - 25 * s) ** 2 + (py - 7 * s) ** 2 <= (6 * s) ** 2
    return s, glyph, cells, dot


def draw_tray(side, attention):
    """The template picture: glyph, cells and dot in one light colour on
    nothing, so the panel can tint it like its own icons."""
    _, glyph, cells, dot = tray_shapes(side, attention)
    pixels = bytearray()
    for y in range(side):
        for x in range(side):
            a = max(coverage(glyph, x, y), coverage(cells, x, y), coverage(dot, x, y))
            pixels += bytes(LIGHT) + bytes([int(round(a * 255))])
    return bytes(pixels)


def draw_tray_colour(side, style, state):
    """A colour picture of icon state 0 (normal), 1 (attention, an amber
    dot) or 2 (the blink's other picture, a red dot)."""
    ink, cell_ink, back = TRAY_STYLES[style]
    s, glyph, cells, dot = tray_shapes(side, state > 0)
    r = 6 * s

    def square(px, py):
        cx = min(max(px, r), side - r)
        cy = min(max(py, r), side - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    dot_ink = AMBER if state == 1 else RED
    pixels = bytearray()
    for y in range(side):
        for x in range(side):
            layers = [(coverage(glyph, x, y), ink), (coverage(cells, x, y), cell_ink), (coverage(dot, x, y), dot_ink)]
            if back is not None:
                layers.insert(0, (coverage(square, x, y), back))
            # The layers painted over each other with their coverage, in
            # premultiplied colour, then divided back by the alpha.
            pre, a = [0.0, 0.0, 0.0], 0.0
            for share, colour in layers:
                pre = [colour[k] * share + pre[k] * (1 - share) for k in range(3)]
                a = share + a * (1 - share)
            rgb = [v / a for v in pre] if a > 0 else pre
            pixels += bytes(int(round(min(255, v))) for v in rgb) + bytes([int(round(a * 255))])
    return bytes(pixels)


def hex_rows(rgba, indent=''):
    return [indent + ' '.join(f'0x{b:02x},' for b in rgba[i:i + 16]) for i in range(0, len(rgba), 16)]


def c_array(name, rgba):
    return [f'inline constexpr unsigned char {name}[] = {{'] + hex_rows(rgba, '    ') + ['};']


def png(side, rgba):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + rgba[y * side * 4:(y + 1) * side * 4] for y in range(side))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    for side in (32, 48, 128, 256):
        folder = os.path.join(ROOT, 'resources', 'icons', 'hicolor', f'{side}x{side}', 'apps')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'ombrel-vask.png'), 'wb') as f:
            f.write(png(side, draw(side)))
    rgba = draw(32)
    lines = ['// Generated by tools/make_icons.py: the 32 x 32 RGBA window icon.'] + hex_rows(rgba)
    with open(os.path.join(ROOT, 'src', 'ardu_desktop', 'window_icon.inc'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    lines = ['// Generated by tools/make_icons.py: the tray\'s pictures, RGBA, 32 x 32 and',
             '// 16 x 16: the template style\'s normal and attention pictures, then for each',
             '// colour style one picture per icon state (0, 1, 2).']
    for side in (32, 16):
        lines += c_array(f'kTrayNormal{side}', draw_tray(side, False))
        lines += c_array(f'kTrayAttention{side}', draw_tray(side, True))
        for style in TRAY_STYLES:
            for state in range(3):
                lines += c_array(f'kTray{style}{state}_{side}', draw_tray_colour(side, style, state))
    with open(os.path.join(ROOT, 'src', 'ardu_desktop', 'tray_icons.inc'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
