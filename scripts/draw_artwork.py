#!/usr/bin/env python3
"""Draws the launcher's artwork: resources/window/background.jpg (1200 x 800,
the window's backdrop), header.jpg (1188 x 292, the picture at the top of the
window and the source of the news thumbnails) and launcher.ico.

A dark green and gold fantasy scene to go with the colours the window paints
over it. The same script always draws the same pictures (fixed random seed).

usage: python3 scripts/draw_artwork.py [OUT_DIR]   (needs Pillow: python3-pil)
"""
import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
GOLD = (232, 192, 96)
PALE_GOLD = (246, 226, 160)


def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def vertical_gradient(size, stops):
    """stops: [(position 0..1, rgb), ...] from top to bottom."""
    w, h = size
    column = Image.new("RGB", (1, h))
    for y in range(h):
        t = y / max(h - 1, 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                column.putpixel((0, y), lerp(c0, c1, (t - p0) / max(p1 - p0, 1e-9)))
                break
    return column.resize((w, h))


def radial_glow(size, centre, radius, colour, strength):
    """An RGBA layer: colour fading out from centre, alpha up to strength."""
    w, h = size
    # Pillow's 256 x 256 gradient is 0 in the middle and 181 at the middle
    # of each edge: the circle that fits the square, where the glow must end.
    mask = Image.radial_gradient("L").point(lambda v: int(strength * max(0.0, 1 - v / 181) ** 2.2))
    mask = mask.resize((int(radius * 2), int(radius * 2)))
    alpha = Image.new("L", size, 0)
    alpha.paste(mask, (int(centre[0] - radius), int(centre[1] - radius)))
    layer = Image.new("RGBA", size, colour + (0,))
    layer.putalpha(alpha)
    return layer


def ridge(rng, width, base, roughness, amplitude, step=4):
    """A mountain line by midpoint displacement: y for every step pixels."""
    count = width // step + 2
    heights = [0.0] * count
    heights[0], heights[-1] = rng.uniform(-1, 1), rng.uniform(-1, 1)
    span, scale = count - 1, 1.0

    def fill(lo, hi, scale):
        if hi - lo < 2:
            return
        mid = (lo + hi) // 2
        heights[mid] = (heights[lo] + heights[hi]) / 2 + rng.uniform(-scale, scale)
        fill(lo, mid, scale * roughness)
        fill(mid, hi, scale * roughness)

    fill(0, span, scale)
    return [(i * step, base - heights[i] * amplitude) for i in range(count)]


def silhouette(size, points, colour, alpha=255, blur=0):
    w, h = size
    layer = Image.new("RGBA", size, colour + (0,))
    mask = Image.new("L", size, 0)
    ImageDraw.Draw(mask).polygon(points + [(w + 10, h + 10), (-10, h + 10)], fill=alpha)
    if blur:
        mask = mask.filter(ImageFilter.GaussianBlur(blur))
    layer.putalpha(mask)
    return layer


def castle(draw, x, ground, scale, colour, window_colour, rng):
    """Towers with pointed roofs on a crag, a few lit windows."""
    towers = [(-70, 60, 16), (-38, 95, 20), (0, 140, 26), (40, 105, 20), (74, 70, 15)]
    crag = [(x - 150 * scale, ground + 4)]
    for i in range(1, 12):
        t = i / 12
        lift = math.sin(t * math.pi) ** 0.6 * 46 * scale
        crag.append((x - 150 * scale + t * 300 * scale + rng.uniform(-6, 6), ground - lift + rng.uniform(-5, 5)))
    crag.append((x + 150 * scale, ground + 4))
    draw.polygon(crag, fill=colour)
    draw.rectangle([x - 80 * scale, ground - 60 * scale, x + 85 * scale, ground - 38 * scale], fill=colour)
    for dx, height, half in towers:
        cx, top = x + dx * scale, ground - (40 + height) * scale
        draw.rectangle([cx - half * scale / 2, top, cx + half * scale / 2, ground - 38 * scale], fill=colour)
        draw.polygon([(cx - half * scale / 2 - 3, top), (cx, top - half * 1.6 * scale),
                      (cx + half * scale / 2 + 3, top)], fill=colour)
        draw.line([(cx, top - half * 1.6 * scale), (cx, top - half * 1.6 * scale - 9 * scale)], fill=colour, width=2)
        for row in range(2):
            if rng.random() < 0.75:
                wy = top + (12 + row * 18) * scale
                draw.rectangle([cx - 1.5 * scale, wy, cx + 1.5 * scale, wy + 5 * scale], fill=window_colour)


def pines(draw, rng, width, ground_at, colour, count, size_range):
    for _ in range(count):
        x = rng.uniform(-20, width + 20)
        h = rng.uniform(*size_range)
        y = ground_at(x) + 6
        for tier in range(4):
            t = tier / 4
            half = h * (0.32 - 0.06 * tier)
            top = y - h * (0.45 + 0.2 * tier)
            draw.polygon([(x - half, y - h * 0.15 * tier * (1 - t)), (x, top), (x + half, y - h * 0.15 * tier)],
                         fill=colour)
        draw.rectangle([x - h * 0.03, y - h * 0.1, x + h * 0.03, y + 4], fill=colour)


def stars(image, rng, count, area):
    draw = ImageDraw.Draw(image)
    x0, y0, x1, y1 = area
    for _ in range(count):
        x, y = rng.uniform(x0, x1), rng.uniform(y0, y1)
        r = rng.choice([0.6, 0.8, 1.0, 1.4])
        a = rng.randint(70, 200)
        draw.ellipse([x - r, y - r, x + r, y + r], fill=PALE_GOLD + (a,))


def sparkle(draw, x, y, size, colour):
    draw.polygon([(x, y - size), (x + size * 0.18, y - size * 0.18), (x + size, y), (x + size * 0.18, y + size * 0.18),
                  (x, y + size), (x - size * 0.18, y + size * 0.18), (x - size, y), (x - size * 0.18, y - size * 0.18)],
                 fill=colour)


def mist(size, rng, y_range, colour, bands, alpha):
    w, h = size
    layer = Image.new("RGBA", size, colour + (0,))
    mask = Image.new("L", size, 0)
    draw = ImageDraw.Draw(mask)
    for _ in range(bands):
        y = rng.uniform(*y_range)
        x = rng.uniform(-200, w)
        draw.ellipse([x, y, x + rng.uniform(300, 700), y + rng.uniform(10, 28)], fill=alpha)
    layer.putalpha(mask.filter(ImageFilter.GaussianBlur(14)))
    return layer


def vignette(image, strength):
    w, h = image.size
    mask = Image.radial_gradient("L").resize((w, h))  # dark centre, light edges
    mask = mask.point(lambda v: int(strength * (v / 255) ** 1.8))
    shade = Image.new("RGBA", (w, h), (2, 10, 8, 0))
    shade.putalpha(mask)
    return Image.alpha_composite(image, shade)


def gold_text(image, text, font, centre, letter_glow=True):
    """Text in a vertical gold gradient with a dark drop shadow and a glow."""
    w, h = image.size
    mask = Image.new("L", (w, h), 0)
    ImageDraw.Draw(mask).text(centre, text, font=font, fill=255, anchor="mm")
    if letter_glow:
        glow = Image.new("RGBA", (w, h), (255, 214, 120, 0))
        glow.putalpha(mask.filter(ImageFilter.GaussianBlur(10)).point(lambda v: int(v * 0.7)))
        image = Image.alpha_composite(image, glow)
    shadow = Image.new("RGBA", (w, h), (3, 14, 11, 0))
    shadow.putalpha(ImageChops.offset(mask, 3, 4).filter(ImageFilter.GaussianBlur(2)))
    image = Image.alpha_composite(image, shadow)
    box = mask.getbbox()
    fill = vertical_gradient((w, h), [(0, PALE_GOLD), ((box[1] + box[3]) / 2 / h, (240, 200, 100)),
                                      (box[3] / h, (160, 110, 40)), (1, (160, 110, 40))]).convert("RGBA")
    fill.putalpha(mask)
    image = Image.alpha_composite(image, fill)
    outline = mask.filter(ImageFilter.MaxFilter(3))
    edge = ImageChops.subtract(outline, mask)
    rim = Image.new("RGBA", (w, h), (90, 60, 20, 0))
    rim.putalpha(edge)
    return Image.alpha_composite(image, rim)


def draw_header(size=(1188, 292)):
    w, h = size
    rng = random.Random(1788)
    image = vertical_gradient(size, [(0, (6, 30, 26)), (0.45, (18, 62, 50)), (0.72, (92, 96, 46)),
                                     (1, (40, 52, 30))]).convert("RGBA")
    sun = (850, 188)
    image = Image.alpha_composite(image, radial_glow(size, sun, 420, (236, 190, 92), 150))
    image = Image.alpha_composite(image, radial_glow(size, sun, 90, (255, 236, 170), 255))
    stars(image, rng, 160, (0, 0, w, h * 0.5))

    # Sun rays through the haze.
    rays = Image.new("L", size, 0)
    draw = ImageDraw.Draw(rays)
    for i in range(14):
        angle = math.radians(200 + i * 10 + rng.uniform(-3, 3))
        spread = math.radians(rng.uniform(1.2, 2.6))
        far = 1400
        draw.polygon([sun, (sun[0] + far * math.cos(angle - spread), sun[1] + far * math.sin(angle - spread)),
                      (sun[0] + far * math.cos(angle + spread), sun[1] + far * math.sin(angle + spread))], fill=34)
    ray_layer = Image.new("RGBA", size, (255, 226, 150, 0))
    ray_layer.putalpha(rays.filter(ImageFilter.GaussianBlur(6)))
    image = Image.alpha_composite(image, ray_layer)

    far = ridge(rng, w, 190, 0.55, 60)
    image = Image.alpha_composite(image, silhouette(size, far, (44, 86, 66), 200, blur=2))
    image = Image.alpha_composite(image, mist(size, rng, (170, 215), (214, 214, 170), 9, 70))
    mid = ridge(rng, w, 228, 0.5, 42)
    image = Image.alpha_composite(image, silhouette(size, mid, (18, 52, 42), 255, blur=1))

    # The castle on its crag, lit windows, and the forest in front.
    draw = ImageDraw.Draw(image)
    castle(draw, 300, 232, 1.0, (10, 34, 28, 255), (250, 206, 110, 255), rng)
    near = ridge(rng, w, 262, 0.45, 18)
    image = Image.alpha_composite(image, silhouette(size, near, (6, 24, 19), 255))
    draw = ImageDraw.Draw(image)
    near_y = dict((round(x), y) for x, y in near)
    ground_at = lambda x: near_y.get(int(x) // 4 * 4, 262)
    pines(draw, rng, w, ground_at, (4, 18, 14, 255), 70, (26, 62))
    image = Image.alpha_composite(image, mist(size, rng, (250, 285), (180, 200, 150), 6, 55))

    # The name stands low, over the forest: the news thumbnails are cut from
    # the upper 210 rows and show the scene, not half a word.
    image = gold_text(image, "VORNELA", ImageFont.truetype(f"{FONT_DIR}/DejaVuSerif-Bold.ttf", 50), (w // 2, 236))
    sub = ImageFont.truetype(f"{FONT_DIR}/DejaVuSerif.ttf", 14)
    draw = ImageDraw.Draw(image)
    draw.text((w // 2, 272), "P E R F E C T   W O R L D", font=sub, fill=(236, 214, 150, 235), anchor="mm")
    draw.line([(w // 2 - 180, 272), (w // 2 - 125, 272)], fill=GOLD + (200,), width=1)
    draw.line([(w // 2 + 125, 272), (w // 2 + 180, 272)], fill=GOLD + (200,), width=1)
    sparkle(draw, w // 2 - 188, 272, 5, GOLD + (230,))
    sparkle(draw, w // 2 + 188, 272, 5, GOLD + (230,))
    for _ in range(26):
        sparkle(draw, rng.uniform(0, w), rng.uniform(10, 120), rng.uniform(2, 4), PALE_GOLD + (rng.randint(90, 200),))

    image = vignette(image, 150)
    return image.convert("RGB")


def draw_background(size=(1200, 800)):
    w, h = size
    rng = random.Random(2026)
    image = vertical_gradient(size, [(0, (12, 40, 34)), (0.4, (9, 32, 27)), (1, (4, 16, 13))]).convert("RGBA")
    image = Image.alpha_composite(image, radial_glow(size, (600, 520), 620, (40, 100, 80), 110))
    image = Image.alpha_composite(image, radial_glow(size, (600, 300), 380, (200, 160, 80), 60))

    # A faint gold lattice, as on old tapestries.
    lattice = Image.new("L", size, 0)
    draw = ImageDraw.Draw(lattice)
    step = 48
    for k in range(-h // step - 2, w // step + h // step + 2):
        draw.line([(k * step, 0), (k * step + h, h)], fill=26, width=1)
        draw.line([(k * step, h), (k * step + h, 0)], fill=26, width=1)
    for gx in range(0, w + step, step):
        for gy in range(0, h + step, step):
            draw.ellipse([gx - 2, gy - 2, gx + 2, gy + 2], fill=48)
    gold = Image.new("RGBA", size, GOLD + (0,))
    gold.putalpha(lattice)
    image = Image.alpha_composite(image, gold)

    # Drifting mist and motes of light.
    image = Image.alpha_composite(image, mist(size, rng, (0, h), (170, 200, 160), 30, 26))
    draw = ImageDraw.Draw(image)
    for _ in range(220):
        x, y, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0.6, 1.8)
        draw.ellipse([x - r, y - r, x + r, y + r], fill=PALE_GOLD + (rng.randint(40, 140),))

    # Gold filigree in the corners, under the window's own frame.
    orn = Image.new("L", size, 0)
    draw = ImageDraw.Draw(orn)
    for cx, cy, sx, sy in ((0, 0, 1, 1), (w, 0, -1, 1), (0, h, 1, -1), (w, h, -1, -1)):
        for r in (60, 84, 108):
            box = [cx - r, cy - r, cx + r, cy + r]
            start = {(1, 1): 0, (-1, 1): 90, (-1, -1): 180, (1, -1): 270}[(sx, sy)]
            draw.arc(box, start, start + 90, fill=120, width=2)
        sparkle_layer = ImageDraw.Draw(image)
        sparkle(sparkle_layer, cx + sx * 40, cy + sy * 40, 9, GOLD + (200,))
    gold = Image.new("RGBA", size, GOLD + (0,))
    gold.putalpha(orn.filter(ImageFilter.GaussianBlur(0.6)))
    image = Image.alpha_composite(image, gold)

    image = vignette(image, 170)
    return image.convert("RGB")


def draw_icon(size=256):
    """A gold-rimmed green shield with a V and a star above it."""
    scale = 4
    s = size * scale
    image = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    shield = [(s * 0.14, s * 0.12), (s * 0.86, s * 0.12), (s * 0.86, s * 0.52), (s * 0.5, s * 0.95),
              (s * 0.14, s * 0.52)]
    draw.polygon(shield, fill=(202, 160, 66, 255))
    inner = [(s * 0.2, s * 0.18), (s * 0.8, s * 0.18), (s * 0.8, s * 0.5), (s * 0.5, s * 0.86), (s * 0.2, s * 0.5)]
    fill = vertical_gradient((s, s), [(0, (20, 120, 84)), (1, (4, 52, 44))]).convert("RGBA")
    mask = Image.new("L", (s, s), 0)
    ImageDraw.Draw(mask).polygon(inner, fill=255)
    image.paste(fill, (0, 0), mask)
    font = ImageFont.truetype(f"{FONT_DIR}/DejaVuSerif-Bold.ttf", int(s * 0.5))
    draw = ImageDraw.Draw(image)
    draw.text((s * 0.5 + s * 0.012, s * 0.53 + s * 0.015), "V", font=font, fill=(3, 20, 16, 200), anchor="mm")
    draw.text((s * 0.5, s * 0.53), "V", font=font, fill=(246, 214, 120, 255), anchor="mm")
    sparkle(draw, s * 0.5, s * 0.06, s * 0.06, (250, 226, 150, 255))
    return image.resize((size, size), Image.LANCZOS)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                              "resources", "window")
    os.makedirs(out, exist_ok=True)
    draw_background().save(os.path.join(out, "background.jpg"), quality=90, optimize=True)
    draw_header().save(os.path.join(out, "header.jpg"), quality=90, optimize=True)
    draw_icon().save(os.path.join(out, "launcher.ico"), sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (256, 256)])
    print(f"artwork written to {os.path.abspath(out)}")


if __name__ == "__main__":
    main()
