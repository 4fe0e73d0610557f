#!/usr/bin/python3
"""Builds the "Ombrel Keys" face: the eight key symbols Cascadia Mono lacks
(⌘ ⌥ ⇧ ⌃ ⎋ ⌫ ⌦ ⇪), cut from Fira Code (SIL OFL 1.1, Debian's fonts-firacode) and refitted to
Cascadia Mono's cell: 2,048 units per em, advance 1,200, the ink centred inside the cell, and
Cascadia Mono's vertical metrics, so a key cap sits in a terminal's grid like any other glyph.

usage: make-keys.py SOURCE.ttf CASCADIA.woff2 OUT.woff2
The output is reproducible: the same inputs give the same bytes.
"""
import sys
from fontTools.ttLib import TTFont
from fontTools import subset
from fontTools.ttLib.scaleUpem import scale_upem
from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen

KEYS = [0x2318, 0x2325, 0x21E7, 0x2303, 0x238B, 0x232B, 0x2326, 0x21EA]
UPEM = 2048
ADVANCE = 1200
# The ink keeps this much room from each side of the cell.
SIDE = 60
FAMILY = "Ombrel Keys"
# Fixed so that rebuilding gives the same bytes (seconds since 1904, 2024-01-01).
STAMP = 3786825600


def main(src, cascadia_path, out):
    font = TTFont(src)
    opts = subset.Options()
    opts.layout_features = []
    opts.hinting = False
    opts.notdef_outline = True
    opts.name_IDs = ["*"]
    opts.glyph_names = True
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=KEYS)
    sub.subset(font)
    scale_upem(font, UPEM)

    cascadia = TTFont(cascadia_path)
    glyf, hmtx = font["glyf"], font["hmtx"]
    gs = font.getGlyphSet()
    cmap = font.getBestCmap()
    for cp in KEYS:
        name = cmap[cp]
        bp = BoundsPen(gs)
        gs[name].draw(bp)
        x0, y0, x1, y1 = bp.bounds
        width = x1 - x0
        scale = min(1.0, (ADVANCE - 2 * SIDE) / width)
        # Centre the ink in the cell (and shrink it when it is wider than the cell allows),
        # keeping its vertical middle where the source put it.
        cy = (y0 + y1) / 2
        dx = ADVANCE / 2 - (x0 + x1) / 2 * scale
        dy = cy - cy * scale
        pen = TTGlyphPen(gs)
        gs[name].draw(TransformPen(pen, (scale, 0, 0, scale, dx, dy)))
        glyf[name] = pen.glyph()
        glyf[name].recalcBounds(glyf)
        hmtx[name] = (ADVANCE, glyf[name].xMin)
    for name in font.getGlyphOrder():
        if hmtx[name][0] != ADVANCE:
            glyf[name].recalcBounds(glyf)
            hmtx[name] = (ADVANCE, getattr(glyf[name], "xMin", 0))

    # Cascadia Mono's vertical metrics.
    for table, fields in (("hhea", ("ascent", "descent", "lineGap")),
                          ("OS/2", ("sTypoAscender", "sTypoDescender", "sTypoLineGap",
                                    "usWinAscent", "usWinDescent"))):
        for f in fields:
            setattr(font[table], f, getattr(cascadia[table], f))
    os2 = font["OS/2"]
    os2.fsSelection = (os2.fsSelection | (1 << 7)) & ~(1 << 0) & ~(1 << 5)
    os2.usWeightClass = 400
    os2.xAvgCharWidth = ADVANCE
    font["hhea"].advanceWidthMax = ADVANCE
    font["post"].isFixedPitch = 1
    font["head"].created = font["head"].modified = STAMP

    name = font["name"]
    copyright_text = (name.getDebugName(0) or "Copyright (c) 2014, The Fira Code Project Authors")
    copyright_text += "; key symbols refitted to Cascadia Mono's cell by the Ombrel project"
    keep = {13: name.getDebugName(13), 14: name.getDebugName(14)}
    name.names = []
    fields = {0: copyright_text, 1: FAMILY, 2: "Regular", 3: "Ombrel Keys Regular 1.0",
              4: FAMILY, 5: "Version 1.000", 6: "OmbrelKeys-Regular"}
    fields.update({k: v for k, v in keep.items() if v})
    for nid, text in fields.items():
        name.setName(text, nid, 3, 1, 0x409)
    for t in ("DSIG", "GPOS", "GSUB", "GDEF", "gasp", "prep", "fpgm", "cvt ", "hdmx", "LTSH", "VDMX", "kern"):
        if t in font:
            del font[t]

    font.flavor = "woff2"
    font.recalcTimestamp = False
    font.save(out)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
