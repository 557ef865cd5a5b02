#!/usr/bin/env python3
"""Makes the bundled sample: a 128x96 picture of a bright, irregular cell
under uneven light with sensor noise, in grey (sample.pgm) and colour
(sample.ppm), and the seeds a user would draw on it: a stroke inside the cell
and a frame around it, for the two-label rule (sample_seeds.pgm: 255 inside,
0 outside, 128 elsewhere) and for the multi-label rule (sample_mseeds.pgm:
cell 1, nucleus 2, background 3). Deterministic: the same files every run."""
import math
import random

W, H = 128, 96
rng = random.Random(20261223)


def cell_radius(angle):
    return 30 + 6 * math.sin(3 * angle) + 3 * math.cos(5 * angle + 1)


def inside_cell(x, y):
    dx, dy = x - 60, y - 46
    return math.hypot(dx, dy) < cell_radius(math.atan2(dy, dx))


def inside_nucleus(x, y):
    return math.hypot((x - 66) / 1.3, y - 42) < 9


grey, rgb = bytearray(), bytearray()
for y in range(H):
    for x in range(W):
        light = 40 + 30 * x / W + 10 * math.sin(y / 9)
        if inside_nucleus(x, y):
            v, c = light + 150, (230, 120, 60)
        elif inside_cell(x, y):
            v, c = light + 100, (120, 200, 110)
        else:
            v, c = light, (40, 50, 90)
        noise = rng.gauss(0, 8)
        grey.append(max(0, min(255, int(v + noise))))
        rgb.extend(max(0, min(255, int(ch * light / 60 + noise))) for ch in c)

seeds, mseeds = bytearray([128] * (W * H)), bytearray(W * H)
for y in range(H):
    for x in range(W):
        i = x + y * W
        if (x in (4, 5, W - 5, W - 6) and 4 <= y < H - 4) or (y in (4, 5, H - 5, H - 6) and 4 <= x < W - 4):
            seeds[i], mseeds[i] = 0, 3
        elif 40 <= x <= 52 and abs(y - 56) <= 1:
            seeds[i], mseeds[i] = 255, 1
        elif 62 <= x <= 70 and abs(y - 42) <= 1:
            seeds[i], mseeds[i] = 255, 2


def write(name, magic, data):
    with open(name, "wb") as f:
        f.write(b"%s\n# tarnfell sample\n%d %d\n255\n" % (magic, W, H))
        f.write(bytes(data))


write("sample.pgm", b"P5", grey)
write("sample.ppm", b"P6", rgb)
write("sample_seeds.pgm", b"P5", seeds)
write("sample_mseeds.pgm", b"P5", mseeds)
