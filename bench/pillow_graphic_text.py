"""Python's Pillow doing what KQ3GPrn does for one line: render the text without smoothing in
DejaVu Sans at the same em size on a greyscale ('L') image, make it 1-bit, cut it into 8-dot bands
(as wide as KQ3GPrn's surface allows) and pack each band's columns into bytes with the
ESC * / ESC J / LF commands around them. Prints the CPU seconds per line.

usage: pillow_graphic_text.py FONT_FILE EM_PIXELS ITERATIONS TEXT
"""
import sys
import time

from PIL import Image, ImageDraw, ImageFont


# KQ3GPrn's surface is 800 dots wide and puts the text 8 dots in.
MAX_COLUMNS = 800 - 8


def line_commands(font, text):
    width = min(int(font.getlength(text)), MAX_COLUMNS)
    ascent, descent = font.getmetrics()
    height = ascent + descent
    grey = Image.new("L", (width, height), 0)
    draw = ImageDraw.Draw(grey)
    draw.fontmode = "1"  # no smoothing
    draw.text((0, 0), text, font=font, fill=255)
    image = grey.convert("1")
    out = bytearray()
    bands = (height + 7) // 8
    for b in range(bands):
        band = Image.new("1", (width, 8), 0)
        band.paste(image.crop((0, 8 * b, width, min(height, 8 * b + 8))), (0, 0))
        # Swapping rows and columns makes each column of the band one packed byte, top dot first.
        columns = band.transpose(Image.Transpose.TRANSPOSE).tobytes()
        out += bytes((0x1B, 0x2A, 0x01, width & 0xFF, width >> 8)) + columns
        if b + 1 < bands:
            out += b"\x1bJ\x10"
    out += b"\n"
    return out


def main():
    font = ImageFont.truetype(sys.argv[1], int(sys.argv[2]))
    iterations = int(sys.argv[3])
    text = sys.argv[4]
    line_commands(font, text)  # warm up, as the library's font cache is warm
    start = time.process_time()
    for _ in range(iterations):
        line_commands(font, text)
    print((time.process_time() - start) / iterations)


main()
