#!/usr/bin/env python3
"""Saves the whole screen of an X display as a PNG file: xwd's dump, written out as PNG.

  grab_screen.py DISPLAY OUT.png
"""
import struct
import subprocess
import sys
import zlib


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def main():
    display, out = sys.argv[1], sys.argv[2]
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], check=True,
                          stdout=subprocess.PIPE).stdout
    fields = struct.unpack(">25I", dump[:100])
    header_size, depth, width, height = fields[0], fields[3], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32) or depth not in (24, 32):
        sys.exit(f"grab_screen: {depth}-bit screens with {bits_per_pixel} bits a pixel are not read")
    step = bits_per_pixel // 8
    pixels = dump[header_size + ncolors * 12:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line: y * bytes_per_line + width * step]
        if byte_order == 0:  # least significant byte first: B G R (x)
            rows.append(b"".join(bytes((line[i + 2], line[i + 1], line[i])) for i in range(0, len(line), step)))
        else:  # (x) R G B
            rows.append(b"".join(line[i + step - 3:i + step] for i in range(0, len(line), step)))
    with open(out, "wb") as f:
        f.write(png(width, height, rows))


if __name__ == "__main__":
    main()
