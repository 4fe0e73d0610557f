#!/usr/bin/python3
# Clamps a variable WOFF2 font's weight axis to 400..700 (the range the kit's @font-face rules
# declare), keeping its default instance and every glyph. usage: clamp-weight.py IN OUT
# The WOFF2 round trip goes through Debian's woff2 tools: fontTools 4.38 refuses the npm files'
# transformed glyf table.
import os
import shutil
import subprocess
import sys
import tempfile

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

src, out = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as tmp:
    ttf = os.path.join(tmp, 'font.ttf')
    shutil.copyfile(src, os.path.join(tmp, 'font.woff2'))
    subprocess.run(['woff2_decompress', os.path.join(tmp, 'font.woff2')], check=True, capture_output=True)
    clamped = instancer.instantiateVariableFont(TTFont(ttf), {'wght': (400, 700)}, updateFontNames=False)
    clamped.save(ttf)
    subprocess.run(['woff2_compress', ttf], check=True, capture_output=True)
    os.replace(os.path.join(tmp, 'font.woff2'), out)
