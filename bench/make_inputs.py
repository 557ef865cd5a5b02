#!/usr/bin/python3
"""Makes the benchmark's inputs, deterministically, into a work folder.

Every image shows the same scene at its own resolution: an irregular bright
cell with a nucleus, an ellipse and a smaller blob on a textured background
under uneven light, with soft object borders, a 1/f ("natural") texture and
sensor noise. The same scene exists in grey (P5), in colour (P6) and as a
grey volume (3-D P5, size line "rs cs ds").

Seeds are strokes a user would draw: for the two-label rule (-s) on a 128
canvas, bright (255) inside the objects and dark (0) in the background; for
the multi-label rule (-m) on a 0 canvas, labels 1 (cell), 2 (ellipse),
3 (blob) and 4 (background).

    make_inputs.py WORKDIR        writes WORKDIR/*.pgm, *.ppm and inputs.json

The files are remade only when this script changes (a stamp in inputs.json).
"""
import hashlib
import json
import os
import sys

import numpy as np

# name -> (columns, rows, planes); 2-D images are 4:3, each step is 4x the pixels.
IMAGES_2D = {"1MP": (1152, 864), "4MP": (2304, 1728), "16MP": (4608, 3456)}
VOLUMES = {"128^3": 128, "256^3": 256}
SEED = 20260109


def fractal(shape, rng):
    """Zero-mean, unit-deviation noise with an amplitude spectrum of 1/f,
    frequencies measured per image height, so every size shows the same
    statistics, with finer detail at higher resolution."""
    white = rng.standard_normal(shape, dtype=np.float32)
    spectrum = np.fft.rfftn(white)
    freqs = [np.fft.fftfreq(n) * shape[0] for n in shape[:-1]]
    freqs.append(np.fft.rfftfreq(shape[-1]) * shape[0])
    grids = np.meshgrid(*freqs, indexing="ij", sparse=True)
    f = np.sqrt(sum(g * g for g in grids))
    f[(0,) * len(shape)] = 1.0
    spectrum /= f
    spectrum[(0,) * len(shape)] = 0.0
    out = np.fft.irfftn(spectrum, s=shape).astype(np.float32)
    out -= out.mean()
    out /= out.std()
    return out


def soft_inside(dist, px):
    """Membership of an object whose signed distance (negative inside) is
    dist in normalised units; the border is blurred over about 1.5 pixels."""
    return 1.0 / (1.0 + np.exp(np.clip(dist / (1.5 * px), -30, 30)))


def scene_masks(coords, px):
    """Soft masks of the four objects (cell, nucleus, ellipse, blob) at the
    given normalised coordinates (a list of broadcastable arrays u, v[, w])."""
    u, v = coords[0], coords[1]
    w = coords[2] if len(coords) > 2 else 0.5
    du, dv, dw = u - 0.45, v - 0.5, w - 0.5
    ang = np.arctan2(dv, du)
    rad = 0.22 * (1 + 0.15 * np.sin(3 * ang) + 0.08 * np.cos(5 * ang + 1))
    cell = soft_inside(np.sqrt(du * du + dv * dv + dw * dw) - rad, px)
    nucleus = soft_inside(
        np.sqrt(((u - 0.5) / 1.3) ** 2 + (v - 0.45) ** 2 + (w - 0.5) ** 2) - 0.06, px
    )
    c, s = np.cos(0.5), np.sin(0.5)
    eu, ev = (u - 1.0) * c + (v - 0.3) * s, -(u - 1.0) * s + (v - 0.3) * c
    ellipse = soft_inside(
        np.sqrt((eu / 0.15) ** 2 + (ev / 0.09) ** 2 + ((w - 0.45) / 0.1) ** 2) - 1.0,
        px / 0.1,
    )
    blob = soft_inside(
        np.sqrt((u - 0.98) ** 2 + (v - 0.75) ** 2 + (w - 0.55) ** 2)
        - 0.11 * (1 + 0.1 * np.sin(4 * np.arctan2(v - 0.75, u - 0.98))),
        px,
    )
    return cell, nucleus, ellipse, blob


def x_stretch(shape):
    """Volumes are cubes: their x axis is stretched to span the 4:3 scene."""
    return 4.0 / 3.0 if len(shape) == 3 else 1.0


def grey_scene(shape, rng):
    """Grey bytes of the scene; shape is (rows, columns) or (planes, rows, columns)."""
    px = 1.0 / shape[-2]
    coords = np.ogrid[tuple(slice(0, n) for n in shape)]
    coords = [(c + 0.5) * px for c in reversed(coords)]  # u (x), v (y)[, w (z)]
    coords[0] = coords[0] * x_stretch(shape)
    cell, nucleus, ellipse, blob = scene_masks(coords, px)
    u, v = coords[0], coords[1]
    light = 45 + 25 * u + 10 * np.sin(v * 9)
    texture = fractal(shape, rng)
    img = light + 8 * texture
    img = img + cell * (95 + 6 * texture) + nucleus * 55
    img = img + ellipse * (70 - 10 * texture) + blob * 120
    img += rng.normal(0, 3, shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def colour_scene(shape, rng):
    """Colour bytes (rows, columns, 3) of the scene."""
    px = 1.0 / shape[0]
    y, x = np.ogrid[0 : shape[0], 0 : shape[1]]
    u, v = (x + 0.5) * px, (y + 0.5) * px
    cell, nucleus, ellipse, blob = scene_masks([u, v], px)
    light = (0.75 + 0.35 * u + 0.1 * np.sin(v * 9))[..., None]
    texture = fractal(shape, rng)[..., None]
    hue = fractal(shape, rng)[..., None]
    base = np.array([70, 85, 120], np.float32)  # blue-grey background
    img = base + 10 * texture + 6 * hue * np.array([1, -1, 0], np.float32)
    for mask, colour in (
        (cell, (120, 200, 110)),
        (nucleus, (230, 120, 60)),
        (ellipse, (200, 90, 150)),
        (blob, (235, 215, 90)),
    ):
        m = mask[..., None]
        img = img * (1 - m) + m * (np.array(colour, np.float32) + 12 * texture)
    img = img * light + rng.normal(0, 3, shape + (3,)).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


# Strokes in normalised coordinates (x, y[, z]): (label, polyline).
# Labels 1..3 mark the three objects, 4 the background.
STROKES = [
    (1, [(0.35, 0.55), (0.42, 0.6), (0.5, 0.56), (0.55, 0.48)]),
    (1, [(0.3, 0.4), (0.36, 0.38)]),
    (2, [(0.92, 0.26), (1.08, 0.34)]),
    (3, [(0.94, 0.75), (1.0, 0.72), (1.02, 0.78)]),
    (4, [(0.05, 0.05), (1.28, 0.05), (1.28, 0.95), (0.05, 0.95), (0.05, 0.1)]),
    (4, [(0.72, 0.5), (0.8, 0.6), (0.78, 0.9)]),
]


def draw_strokes(shape, values):
    """A byte image of the given shape, 0 everywhere but on the strokes,
    which get values[label]."""
    out = np.zeros(shape, np.uint8)
    px = 1.0 / shape[-2]
    half = max(1.5, 0.004 / px)  # stroke half-width in pixels
    scale = np.array([1.0 / x_stretch(shape), 1.0, 1.0][: len(shape)]) / px
    strokes = STROKES
    if len(shape) == 3:  # in the middle plane, and a background stroke across the planes
        strokes = [(label, [p + (0.5,) for p in line]) for label, line in STROKES]
        strokes.append((4, [(0.05, 0.05, 0.05), (1.28, 0.95, 0.95), (0.05, 0.95, 0.95), (0.05, 0.05, 0.05)]))
    for label, line in strokes:
        for a, b in zip(line, line[1:]):
            draw_segment(out, np.array(a) * scale - 0.5, np.array(b) * scale - 0.5, half, values[label])
    return out


def draw_segment(out, a, b, half, value):
    """Paints the pixels within half pixels of segment a-b (pixel coordinates
    x, y[, z]) of the array out (indexed [z,] y, x)."""
    lo = np.maximum(np.floor(np.minimum(a, b) - half), 0).astype(int)
    hi = np.minimum(np.ceil(np.maximum(a, b) + half) + 1, out.shape[::-1]).astype(int)
    axes = np.ogrid[tuple(slice(lo[k], hi[k]) for k in reversed(range(len(a))))][::-1]
    d = b - a
    t = sum((axes[k] - a[k]) * d[k] for k in range(len(a))) / max(float(d @ d), 1e-9)
    t = np.clip(t, 0, 1)
    dist2 = sum((axes[k] - a[k] - t * d[k]) ** 2 for k in range(len(a)))
    box = out[tuple(slice(lo[k], hi[k]) for k in reversed(range(len(a))))]
    box[dist2 <= half * half] = value


def two_label_seeds(shape):
    s = draw_strokes(shape, {1: 255, 2: 255, 3: 255, 4: 0})
    s[draw_strokes(shape, {1: 1, 2: 1, 3: 1, 4: 1}) == 0] = 128
    return s


def four_label_seeds(shape):
    return draw_strokes(shape, {1: 1, 2: 2, 3: 3, 4: 4})


def write_pnm(path, arr):
    """Raw P5 (2-D or 3-D grey) or P6 (rows, columns, 3) file."""
    if arr.ndim == 3 and arr.shape[2] == 3:
        head = b"P6\n# tarnfell bench\n%d %d\n255\n" % (arr.shape[1], arr.shape[0])
    elif arr.ndim == 3:
        head = b"P5\n# tarnfell bench\n%d %d %d\n255\n" % (arr.shape[2], arr.shape[1], arr.shape[0])
    else:
        head = b"P5\n# tarnfell bench\n%d %d\n255\n" % (arr.shape[1], arr.shape[0])
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(head)
        f.write(np.ascontiguousarray(arr).tobytes())
    os.replace(tmp, path)


def edge_count(rs, cs, ds):
    return ds * rs * (cs - 1) + ds * cs * (rs - 1) + (ds - 1) * rs * cs


def make_all(work):
    os.makedirs(work, exist_ok=True)
    with open(__file__, "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()[:16]
    index_path = os.path.join(work, "inputs.json")
    if os.path.exists(index_path):
        with open(index_path) as f:
            index = json.load(f)
        if index.get("stamp") == stamp and all(
            os.path.exists(os.path.join(work, i[k]))
            for i in index["images"]
            for k in ("image", "seeds2", "seeds4")
        ):
            print("inputs up to date in", work)
            return index
    images = []
    rng = np.random.default_rng(SEED)
    todo = [(n, "grey", (r, c)) for n, (c, r) in IMAGES_2D.items()]
    todo += [(n, "colour", (r, c)) for n, (c, r) in IMAGES_2D.items()]
    todo += [(n, "volume", (d, d, d)) for n, d in VOLUMES.items()]
    for name, kind, shape in todo:
        base = f"{kind}_{name.replace('^', '')}"
        print("making", base, shape[::-1], flush=True)
        if kind == "colour":
            arr, ext = colour_scene(shape, rng), "ppm"
        else:
            arr, ext = grey_scene(shape, rng), "pgm"
        write_pnm(os.path.join(work, f"{base}.{ext}"), arr)
        write_pnm(os.path.join(work, f"{base}_seeds2.pgm"), two_label_seeds(shape))
        write_pnm(os.path.join(work, f"{base}_seeds4.pgm"), four_label_seeds(shape))
        dims = tuple(shape[::-1]) + (1,) * (3 - len(shape))  # rs, cs, ds
        images.append(
            {
                "name": name,
                "kind": kind,
                "image": f"{base}.{ext}",
                "seeds2": f"{base}_seeds2.pgm",
                "seeds4": f"{base}_seeds4.pgm",
                "size": list(dims),
                "pixels": int(np.prod(dims)),
                "edges": edge_count(*dims),
            }
        )
    index = {"stamp": stamp, "images": images}
    with open(index_path, "w") as f:
        json.dump(index, f, indent=1)
    return index


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_inputs.py WORKDIR")
    make_all(sys.argv[1])
