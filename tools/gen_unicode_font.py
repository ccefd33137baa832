#!/usr/bin/env python3
r"""Writes the encoder's overlay font unicode.font from a GNU Unifont .hex file.

Each output line is one glyph:
    value=<code in hex>\tdata={<bytes as two hex digits, single blanks>}\n
with 16 bytes (8x16, one byte a row) for codes up to 0xFF and 32 bytes
(16x16, two bytes a row, left byte first) above. The encoder skips lines by
their byte count, so this layout is exact.

Glyphs: printable ASCII, printable Latin-1 and the CJK Unified Ideographs
(U+4E00..U+9FFF). Unifont's glyphs are already 8x16 and 16x16; a glyph whose
width does not fit its code's size (a control picture, the soft hyphen) is
left out. The first line of the file is the substitute glyph for codes the
font lacks, so '?' goes first.
"""
import argparse
import sys

RANGES = [(0x20, 0x7E), (0xA0, 0xFF), (0x4E00, 0x9FFF)]


def wanted(code):
    return any(lo <= code <= hi for lo, hi in RANGES)


def read_hex(path):
    glyphs = {}
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            try:
                code_text, bitmap = line.split(":", 1)
                code = int(code_text, 16)
                data = bytes.fromhex(bitmap)
            except ValueError:
                sys.exit(f"{path}:{n}: not a Unifont hex line")
            if wanted(code):
                glyphs[code] = data
    return glyphs


def font_line(code, data):
    return "value=%x\tdata={%s}\n" % (code, " ".join("%02x" % b for b in data))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hex", default="/usr/share/unifont/unifont.hex",
                    help="Unifont .hex source (Debian package unifont)")
    ap.add_argument("-o", "--output", required=True, help="unicode.font to write")
    args = ap.parse_args()

    glyphs = read_hex(args.hex)
    lines = []
    skipped = 0
    for code in sorted(glyphs, key=lambda c: (c != ord("?"), c)):
        data = glyphs[code]
        if len(data) != (16 if code <= 0xFF else 32):
            skipped += 1
            continue
        lines.append(font_line(code, data))
    missing = [c for c in "0123456789 /:?AZaz" if ord(c) not in glyphs]
    if missing:
        sys.exit(f"{args.hex}: no glyph for {missing!r}")
    with open(args.output, "w", encoding="ascii", newline="\n") as f:
        f.writelines(lines)
    print(f"gen_unicode_font: {len(lines)} glyphs ({skipped} left out) -> {args.output}")


if __name__ == "__main__":
    main()
