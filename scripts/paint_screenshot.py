#!/usr/bin/env python3
"""Takes the README's picture of the seed painter (docs/paint.png) in headless Chromium: the painter
runs on the bundled sample, three strokes are drawn with the mouse, and the page is saved once it
shows their labels. Run by hand from the project folder, after the program is built:

    /usr/bin/python3 scripts/paint_screenshot.py [OUT.png]

Needs Debian's chromium, chromium-driver and python3-selenium.
"""

import sys
import tempfile
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(CHECKOUT / "python" / "tests"))

from paint_browser import Painter, open_page, paint, start_chromium, wait_for_results  # noqa: E402

# On the sample (128 x 96): the cell, its nucleus, and the background along the frame.
STROKES = [
    ("1", [(42, 58), (52, 60), (58, 52), (50, 30)]),
    ("2", [(63, 40), (69, 44)]),
    ("3", [(6, 90), (6, 6), (122, 6), (122, 90)]),
]


def main(out):
    with tempfile.TemporaryDirectory(prefix="paint-screenshot-") as folder:
        folder = Path(folder)
        (folder / "downloads").mkdir()
        painter = Painter(CHECKOUT / "data" / "sample.pgm", folder)
        driver = start_chromium(folder / "downloads", folder / "profile", size=(1280, 760))
        try:
            open_page(driver, painter.url)
            for key, points in STROKES:
                paint(driver, key, points, size=3)
            wait_for_results(driver, 2)  # the first stroke is of one label and is not sent
            driver.save_screenshot(str(out))
        finally:
            driver.quit()
            painter.close()
    print(f"wrote {out}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else CHECKOUT / "docs" / "paint.png")
