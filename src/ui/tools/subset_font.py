#!/usr/bin/env python3
"""Cuts a font down to the characters the program draws and gives its family a name of its own.

    subset_font.py <font file> <output file> <family prefix>

"Inter" becomes "<prefix> Inter": registered under that name, the embedded face is the one drawn
even where the system has a copy of the family. The whole family and its full shaping tables cost
memory in every font engine (the toolkit copies the layout tables per size and weight) and time
in every shaping plan; characters outside the cut are drawn from the system's fallback fonts.
Needs fontTools (Debian: python3-fonttools).
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

# Every character the program's own texts use (a test reads them from the sources), and what
# Russian and European names, prices and plain punctuation need besides.
CHARACTERS = [
    (0x0020, 0x007E),  # Basic Latin
    (0x00A0, 0x017F),  # Latin-1 Supplement, Latin Extended-A
    (0x0218, 0x021B),  # Romanian S and T with comma below
    (0x02BC, 0x02BC),  # modifier apostrophe (Ukrainian, Belarusian)
    (0x0300, 0x0301),  # combining grave and acute (stress marks in Russian text)
    (0x0400, 0x04FF),  # Cyrillic
    (0x2010, 0x2027),  # dashes, quotes, bullet, ellipsis
    (0x2030, 0x203A),  # per mille, primes, single guillemets
    (0x20AC, 0x20AC),  # euro
    (0x20B8, 0x20B8),  # tenge
    (0x20BD, 0x20BD),  # rouble
    (0x2116, 0x2116),  # numero
    (0x2122, 0x2122),  # trade mark
    (0x2190, 0x2195),  # arrows
    (0x2212, 0x2212),  # minus
    (0x2248, 0x2248),  # almost equal
    (0x2260, 0x2265),  # not equal, less or equal, greater or equal
    (0x2713, 0x2713),  # check mark
    (0xFFFD, 0xFFFD),  # replacement character
]

# Name records that carry the family name: family, full name, typographic family as written;
# unique ID, PostScript name, variations PostScript prefix without spaces ("Inter-Medium").
SPACED_NAME_IDS = (1, 4, 16)
COMPACT_NAME_IDS = (3, 6, 25)


def rename(font, prefix):
    names = font["name"]
    family = names.getDebugName(16) or names.getDebugName(1)
    renamed = f"{prefix} {family}"
    compact, renamed_compact = family.replace(" ", ""), renamed.replace(" ", "")
    for record in names.names:
        if record.nameID in COMPACT_NAME_IDS:
            record.string = record.toUnicode().replace(compact, renamed_compact)
        elif record.nameID in SPACED_NAME_IDS:
            record.string = record.toUnicode().replace(family, renamed)
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [name.replace(compact, renamed_compact) for name in cff.fontNames]
        top = cff.topDictIndex[0]
        for key in ("FamilyName", "FullName"):
            if hasattr(top, key):
                setattr(top, key, getattr(top, key).replace(family, renamed))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, output, prefix = sys.argv[1:]
    # The default options keep only the default shaping features (kerning, marks, contextual
    # forms); the stylistic sets and character variants the program never asks for go.
    options = subset.Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    font = TTFont(source, recalcTimestamp=False)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[c for first, last in CHARACTERS for c in range(first, last + 1)])
    subsetter.subset(font)
    rename(font, prefix)
    font.save(output)


if __name__ == "__main__":
    main()
