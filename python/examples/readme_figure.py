"""Makes the pictures of the README's section "From Python" (run from the project folder):

    /usr/bin/python3 python/examples/readme_figure.py

docs/sample_strokes.png: the multi-label seeds of data/ drawn in colour, as a user
draws them; docs/python_example.png: the README's example and its results.
"""

import os
import sys

import numpy as np


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.dirname(here))
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from PIL import Image

    import tarnfell
    from tarnfell.io import read_image

    # The README's example, as it stands there.
    image = read_image("data/sample.pgm")
    seeds = read_image("data/sample_mseeds.pgm")
    seeds = np.choose(seeds, [0, 10, 20, 30])
    result = tarnfell.segment(image, seeds, method="power")

    # cell red, nucleus yellow, background blue, on black
    strokes = np.zeros(seeds.shape + (3,), np.uint8)
    for label, colour in {10: (220, 40, 40), 20: (240, 200, 0), 30: (40, 90, 230)}.items():
        strokes[seeds == label] = colour
    Image.fromarray(strokes).save("docs/sample_strokes.png")

    panels = [
        (image, "image", dict(cmap="gray", vmin=0, vmax=255)),
        (strokes, "seeds 10, 20, 30", {}),
        (result.labels, "labels", dict(cmap="viridis", vmin=10, vmax=30)),
        (result.probability, "probability of label 10", dict(cmap="magma", vmin=0, vmax=1)),
        (result.boundaries, "boundaries", {}),
    ]
    figure, axes = plt.subplots(1, len(panels), figsize=(15, 2.6))
    for ax, (array, title, options) in zip(axes, panels):
        shown = ax.imshow(array, interpolation="nearest", **options)
        ax.set_title(title, fontsize=11)
        ax.set_axis_off()
        if title == "labels":
            figure.colorbar(shown, ax=ax, ticks=[10, 20, 30], fraction=0.035)
        if title.startswith("probability"):
            figure.colorbar(shown, ax=ax, ticks=[0, 0.5, 1], fraction=0.035)
    figure.tight_layout()
    figure.savefig("docs/python_example.png", dpi=80)


if __name__ == "__main__":
    main()
