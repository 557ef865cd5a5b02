"""The seed painter in a real browser: headless Chromium loads the page of a running
``python3 -m tarnfell paint``, strokes are drawn with the mouse, and the files the page downloads
are the seeds as painted and exactly the labels ``tarnfell.segment`` gives on them."""

import re

import numpy as np
import pytest
import tifffile

import tarnfell
from conftest import CHECKOUT, scene
from paint_browser import (Painter, console_errors, download, open_page, paint, press, start_chromium, state,
                           wait_for_results, wait_until)
from tarnfell.io import read_image

DATA = CHECKOUT / "data"
METHODS = {1: "kruskal", 2: "power", 3: "prim"}
SHOWN = {1: "Kruskal", 2: "power watershed", 3: "Prim"}

# Strokes on the sample (128 x 96): inside the cell, and an L along the background's frame.
CELL = [(45, 55), (55, 55), (60, 40)]
FRAME = [(8, 8), (8, 85), (120, 85)]


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    try:
        import selenium  # noqa: F401
    except ImportError:
        pytest.skip("selenium is not installed (Debian's python3-selenium)")
    folder = tmp_path_factory.mktemp("chromium")
    downloads = folder / "downloads"
    downloads.mkdir()
    try:
        driver = start_chromium(downloads, folder / "profile")
    except Exception as e:  # no chromium, no driver, or it would not start here
        pytest.skip(f"headless Chromium cannot start: {type(e).__name__}: {e}")
    driver.downloads = downloads
    yield driver
    driver.quit()


@pytest.fixture
def page(browser, tmp_path):
    """Opens the page of a painter started on an image; after the test the console must hold no error."""
    painters = []

    def start(image, seeds=None):
        painter = Painter(image, tmp_path, seeds)
        painters.append(painter)
        open_page(browser, painter.url)
        return browser

    console_errors(browser)
    yield start
    errors = console_errors(browser)
    browser.get("about:blank")
    for painter in painters:
        painter.close()
    assert errors == [], errors


def choose(driver, method, geodesic):
    """Chooses the method and -g on the page and waits for the page to show their result."""
    from selenium.webdriver.support.ui import Select

    before = state(driver)[1]
    Select(driver.find_element("id", "method")).select_by_value(str(method))
    box = driver.find_element("id", "geodesic")
    if box.is_selected() != geodesic:
        box.click()
    shown = f"{SHOWN[method]}{' -g' if geodesic else ''}: "
    wait_until(lambda: state(driver)[0] == "idle" and state(driver)[1] > before
               and driver.find_element("id", "time").text.startswith(shown), f"the result of {shown}")


def downloads(driver, suffix):
    """The seeds and labels as the page saves them."""
    seeds = read_image(download(driver, "download-seeds", driver.downloads, "seeds" + suffix))
    labels = read_image(download(driver, "download-labels", driver.downloads, "labels" + suffix))
    return seeds, labels


def assert_labels_of(image, seeds, labels, method, geodesic):
    expected = tarnfell.segment(image, seeds, method=METHODS[method], geodesic=geodesic)
    np.testing.assert_array_equal(labels, expected.labels)


def shown_slice(driver):
    return int(driver.find_element("id", "slice").get_attribute("value"))


def a_volume(folder):
    path = folder / "volume.tif"
    tifffile.imwrite(path, scene((5, 40, 50), 3), photometric="minisblack")
    return path


# image, strokes as (slice, key, points), then the methods chosen one after the other (each a change)
CASES = {
    "grey": (lambda folder: DATA / "sample.pgm", [(0, "1", CELL), (0, "2", FRAME)],
             [(2, False), (3, True), (1, True)]),
    "colour": (lambda folder: DATA / "sample.ppm", [(0, "1", CELL), (0, "2", FRAME)], [(2, True), (3, False)]),
    "volume": (a_volume, [(1, "3", [(20, 18), (28, 20)]), (3, "7", [(2, 2), (2, 37), (47, 37)])],
               [(3, False), (2, False)]),
}


@pytest.mark.parametrize("case", CASES)
def test_two_strokes_give_the_labels_of_segment(page, tmp_path, case):
    make, strokes, methods = CASES[case]
    image_file = make(tmp_path)
    driver = page(image_file)
    image = read_image(image_file)
    volume = image.ndim == 3 and image.shape[-1] != 3
    for slice_, key, points in strokes:
        while volume and shown_slice(driver) != slice_:
            press(driver, "page_down" if slice_ > shown_slice(driver) else "page_up")
        paint(driver, key, points, size=3)
    wait_for_results(driver, 1)  # the first stroke alone, of one label, is not sent
    assert driver.find_element("id", "time").text.startswith("Kruskal: ")

    suffix = ".tif" if volume else ".png"
    seeds, labels = downloads(driver, suffix)
    assert seeds.shape == labels.shape == (image.shape if volume else image.shape[:2])
    assert sorted(np.unique(seeds)) == [0] + sorted(int(key) for _, key, _ in strokes)
    for slice_, key, points in strokes:
        plane = seeds[slice_] if volume else seeds
        assert all(plane[y, x] == int(key) for x, y in points), (key, points)
    assert_labels_of(image, seeds, labels, 1, False)

    for method, geodesic in methods:
        choose(driver, method, geodesic)
        probability = driver.find_element("css selector", '#view option[value="probability"]')
        assert probability.get_attribute("disabled") is None if method == 2 else probability.get_attribute("disabled")
        again, labels = downloads(driver, suffix)
        np.testing.assert_array_equal(again, seeds)
        assert_labels_of(image, seeds, labels, method, geodesic)


def test_seeds_given_at_start_are_painted_on_and_segmented_at_once(page):
    driver = page(DATA / "sample.pgm", DATA / "sample_mseeds.pgm")
    wait_for_results(driver, 1)
    image, given = read_image(DATA / "sample.pgm"), read_image(DATA / "sample_mseeds.pgm")
    seeds, labels = downloads(driver, ".png")
    np.testing.assert_array_equal(seeds, given)
    assert_labels_of(image, seeds, labels, 1, False)

    paint(driver, "5", [(100, 20), (110, 30)], size=2)
    wait_for_results(driver, 2)
    seeds, labels = downloads(driver, ".png")
    assert sorted(np.unique(seeds)) == [0, 1, 2, 3, 5]
    np.testing.assert_array_equal(seeds[given != 0], given[given != 0])
    assert_labels_of(image, seeds, labels, 1, False)


def test_undo_and_redo_of_a_stroke_and_the_eraser(page):
    driver = page(DATA / "sample.pgm")
    paint(driver, "1", CELL, size=3)
    paint(driver, "2", FRAME, size=3)
    paint(driver, "4", [(66, 42), (68, 44)], size=3)  # on the nucleus
    wait_for_results(driver, 2)
    painted, _ = downloads(driver, ".png")
    assert sorted(np.unique(painted)) == [0, 1, 2, 4]

    steps = [  # key and modifiers, results shown by then, labels left in the seeds
        (("z", "control"), 3, [0, 1, 2]),
        (("y", "control"), 4, [0, 1, 2, 4]),
        (("z", "control"), 5, [0, 1, 2]),
        (("z", "control", "shift"), 6, [0, 1, 2, 4]),
        (("z", "control"), 7, [0, 1, 2]),
    ]
    for keys, results, left in steps:
        press(driver, *keys)
        wait_for_results(driver, results)
        seeds, labels = downloads(driver, ".png")
        assert sorted(np.unique(seeds)) == left, keys
        assert_labels_of(read_image(DATA / "sample.pgm"), seeds, labels, 1, False)

    paint(driver, "e", [(40, 55), (60, 55)], size=5)  # wipes the cell stroke's first part
    wait_for_results(driver, 8)
    seeds, _ = downloads(driver, ".png")
    assert seeds[55, 45] == 0 and seeds[40, 60] == 1
    np.testing.assert_array_equal(seeds[seeds != 0], painted[seeds != 0])


def test_a_large_image_is_segmented_on_the_button(page, tmp_path):
    path = tmp_path / "large.png"
    from PIL import Image

    Image.fromarray(scene((1000, 1001), 6)).save(path)  # just over a megapixel
    driver = page(path)
    assert not driver.find_element("id", "auto").is_selected()
    paint(driver, "1", [(500, 500), (520, 505)], size=9)
    paint(driver, "2", [(20, 20), (20, 980), (980, 980)], size=9)
    assert state(driver) == ("idle", 0)
    assert "Segment" in driver.find_element("id", "status").text
    driver.find_element("id", "segment").click()
    wait_for_results(driver, 1)
    seeds, labels = downloads(driver, ".png")
    assert seeds[505, 520] == 1 and seeds[980, 500] == 2
    assert_labels_of(read_image(path), seeds, labels, 1, False)


def colours_on_screen(driver, shot, points):
    """The colours a screenshot (saved as ``shot``) shows at the centres of image pixels ``points``."""
    from PIL import Image

    driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")  # drawn
    driver.save_screenshot(str(shot))
    pixels = np.asarray(Image.open(shot).convert("RGB"))
    spots = driver.execute_script(
        "const box = document.getElementById('canvas').getBoundingClientRect();"
        "return arguments[0].map(([x, y]) => window.tarnfellPaint.canvasPoint(x, y))"
        "                   .map(([x, y]) => [box.left + x, box.top + y]);", points)
    return [tuple(int(v) for v in pixels[round(y), round(x)]) for x, y in spots]


def palette():
    script = (CHECKOUT / "python" / "tarnfell" / "paint" / "static" / "paint.js").read_text()
    listed = re.search(r"const PALETTE = \[([^\]]*)\]", script).group(1)
    return {label: tuple(bytes.fromhex(colour)) for label, colour in enumerate(re.findall(r"#(\w{6})", listed), 1)}


def test_the_page_shows_the_seeds_the_labels_and_the_probability(page, tmp_path):
    driver = page(DATA / "sample.pgm")
    paint(driver, "1", CELL, size=3)
    paint(driver, "2", FRAME, size=3)
    wait_for_results(driver, 1)
    seeds, _ = downloads(driver, ".png")
    image, colour = read_image(DATA / "sample.pgm"), palette()
    grid = [(x, y) for y in range(2, 96, 7) for x in range(2, 128, 9)]

    # the seeds in their labels' colours, on top of all
    painted = [point for _, points in (("1", CELL), ("2", FRAME)) for point in points]
    assert colours_on_screen(driver, tmp_path / "seeds.png", painted) == [colour[seeds[y, x]] for x, y in painted]

    # the labels alone, opaque: every pixel in its label's colour
    driver.execute_script("const o = document.getElementById('opacity'); o.value = 100;"
                          "o.dispatchEvent(new Event('input'));")
    press(driver, "b")
    press(driver, "h")
    labels = tarnfell.segment(image, seeds, method="kruskal").labels
    assert colours_on_screen(driver, tmp_path / "labels.png", grid) == [colour[labels[y, x]] for x, y in grid]

    # the power watershed's probability of label 1, the labels hidden
    choose(driver, 2, False)
    press(driver, "p")
    press(driver, "o")
    p = np.rint(tarnfell.segment(image, seeds, method="power").probability * np.float32(255)).astype(np.uint8)
    assert colours_on_screen(driver, tmp_path / "probability.png", grid) == [(p[y, x],) * 3 for x, y in grid]


def test_the_readme_lists_the_keys_the_page_lists():
    import html

    section = (CHECKOUT / "README.md").read_text().split("## Seed painter in the browser", 1)[1].split("\n## ", 1)[0]
    table = section.split("| keys | |\n|---|---|\n", 1)[1].split("\n\n", 1)[0]
    readme = [[cell.strip().replace("`", "") for cell in row.strip("|").split("|")] for row in table.splitlines()]
    page = (CHECKOUT / "python" / "tarnfell" / "paint" / "static" / "index.html").read_text()
    dialog = page.split('<dialog id="keys">', 1)[1].split("</dialog>", 1)[0]
    listed = [[html.unescape(re.sub(r"<[^>]+>", "", cell)).strip() for cell in re.findall(r"<td>(.*?)</td>", row)]
              for row in re.findall(r"<tr>(.*?)</tr>", dialog)]
    assert readme and readme == listed
