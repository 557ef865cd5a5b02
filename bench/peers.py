#!/usr/bin/python3
"""Runs one peer segmentation, the way a user of the library would, and
prints its timing as one JSON line.

    peers.py TOOL IMAGE SEEDS RULE [MODE]

TOOL is cv2_watershed (colour image, OpenCV's marker watershed),
skimage_watershed (grey 2-D or 3-D image, scikit-image's marker watershed on
the Sobel gradient) or skimage_random_walker (grey; MODE is its solver, one of
bf, cg, cg_j, cg_mg, default cg_j; cg_mg needs pyamg). RULE is 2
(two-label seeds: > 155 label 1, <= 99 label 2, others unseeded) or m
(multi-label seeds: every non-zero value is a label), as for tarnfell -s / -m.

The clock runs around reading the image and the seeds and segmenting; the
imports come before it. "seconds" is wall time, "cpu" processor time of the
process; "label1" the share of pixels given label 1 (a sanity check).
"""
import json
import sys
import time

import numpy as np


def read_pnm(path):
    """A raw P5 (2-D or 3-D) or P6 file as an array indexed [z,] y, x[, channel]."""
    with open(path, "rb") as f:
        magic = f.readline().strip()
        line = f.readline()
        while line.startswith(b"#"):
            line = f.readline()
        dims = [int(t) for t in line.split()]
        f.readline()  # max value
        data = np.frombuffer(f.read(), np.uint8)
    if magic == b"P6":
        return data[: dims[0] * dims[1] * 3].reshape(dims[1], dims[0], 3)
    shape = dims[::-1]
    return data[: int(np.prod(shape))].reshape(shape)


def markers_of(seeds, rule):
    """tarnfell's seed rules as a marker array (0 = unseeded)."""
    if rule == "2":
        out = np.zeros(seeds.shape, np.int32)
        out[seeds > 155] = 1
        out[seeds <= 99] = 2
        return out
    return seeds.astype(np.int32)


def run_cv2(image, seeds, rule):
    import cv2

    start = time.perf_counter(), time.process_time()
    img = cv2.imread(image, cv2.IMREAD_COLOR)
    markers = markers_of(cv2.imread(seeds, cv2.IMREAD_GRAYSCALE), rule)
    cv2.watershed(img, markers)
    return start, markers


def run_skimage(tool, image, seeds, rule, mode):
    import skimage.filters
    import skimage.segmentation

    sobel, watershed = skimage.filters.sobel, skimage.segmentation.watershed
    random_walker = skimage.segmentation.random_walker
    start = time.perf_counter(), time.process_time()
    grey = read_pnm(image)
    markers = markers_of(read_pnm(seeds), rule)
    if tool == "skimage_watershed":
        labels = watershed(sobel(grey), markers)
    else:
        labels = random_walker(grey, markers, beta=130, mode=mode)
    return start, labels


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit("usage: peers.py TOOL IMAGE SEEDS RULE [MODE]")
    tool, image, seeds, rule = sys.argv[1:5]
    mode = sys.argv[5] if len(sys.argv) == 6 else "cg_j"
    if tool == "cv2_watershed":
        start, labels = run_cv2(image, seeds, rule)
    elif tool in ("skimage_watershed", "skimage_random_walker"):
        start, labels = run_skimage(tool, image, seeds, rule, mode)
    else:
        sys.exit("unknown tool " + tool)
    wall, cpu = time.perf_counter() - start[0], time.process_time() - start[1]
    share = float(np.count_nonzero(labels == 1)) / labels.size
    print(json.dumps({"seconds": wall, "cpu": cpu, "label1": share}))


if __name__ == "__main__":
    main()
