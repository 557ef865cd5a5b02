"""Driving the seed painter in headless Chromium: its server as a real process, the page, strokes
drawn with the mouse, downloads. Used by the browser test and by scripts/paint_screenshot.py.

Selenium is imported inside the functions, so that this module can be imported (and collected)
on a machine without it.
"""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

PACKAGE_ROOT = Path(__file__).resolve().parents[1]

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


class Painter:
    """``python3 -m tarnfell paint`` on an image, run in ``folder``; its page's address once it serves."""

    def __init__(self, image, folder, seeds=None, python=sys.executable):
        command = [python, "-m", "tarnfell", "paint", "-i", str(image)]
        if seeds is not None:
            command += ["-m", str(seeds)]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        self.process = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.first_line = self.process.stdout.readline().rstrip("\n")
        if not self.first_line.startswith("Serving on http://"):
            self.close()
            raise RuntimeError(f"the painter did not start: {self.first_line!r} {self.process.stderr.read()}")
        self.url = self.first_line.split(" ", 2)[2]

    def close(self):
        """Stops the server; returns what it wrote on standard error."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            _, errors = self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, errors = self.process.communicate()
        return errors


def start_chromium(downloads, profile, size=(1100, 760)):
    """Headless Chromium under chromedriver, downloading into ``downloads`` without asking,
    with its console kept for :func:`console_errors`."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument(f"--user-data-dir={profile}")
    options.add_argument(f"--window-size={size[0]},{size[1]}")
    options.add_argument("--force-device-scale-factor=1")
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def wait_until(condition, what, timeout=60):
    """Polls ``condition`` until it gives a true value, which is returned; fails after ``timeout`` s."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(0.05)


def state(driver):
    """The page's state ("loading", "idle", "busy", "error") and how many results it has shown."""
    body = driver.find_element("tag name", "body")
    return body.get_attribute("data-state"), int(body.get_attribute("data-results"))


def open_page(driver, url):
    driver.get(url)
    wait_until(lambda: state(driver)[0] in ("idle", "error"), "the page to load")
    assert state(driver)[0] == "idle", driver.find_element("id", "status").text


def wait_for_results(driver, count):
    """Waits until the page has shown ``count`` results and has nothing left to send."""
    wait_until(lambda: state(driver) == ("idle", count) or state(driver)[1] > count or state(driver)[0] == "error",
               f"result {count}")
    assert state(driver) == ("idle", count), driver.find_element("id", "status").text


def press(driver, key, *modifiers):
    """Types ``key`` (a character, or a name of selenium's Keys such as "page_down") with
    ``modifiers`` ("control", "shift") held down."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    held = [getattr(Keys, m.upper()) for m in modifiers]
    chain = ActionChains(driver)
    for m in held:
        chain = chain.key_down(m)
    chain = chain.send_keys(key if len(key) == 1 else getattr(Keys, key.upper()))
    for m in reversed(held):
        chain = chain.key_up(m)
    chain.perform()


def paint(driver, key, points, size=None):
    """One stroke with the brush of ``key`` ("1"-"9", "e") through image pixels ``points`` [(x, y), ...]."""
    from selenium.webdriver.common.action_chains import ActionChains

    canvas = driver.find_element("id", "canvas")
    press(driver, key)
    if size is not None:
        driver.execute_script("const s = document.getElementById('size'); s.value = arguments[0];"
                              "s.dispatchEvent(new Event('input'));", size)
    width, height = canvas.size["width"], canvas.size["height"]

    def offset(point):
        x, y = driver.execute_script("return window.tarnfellPaint.canvasPoint(arguments[0], arguments[1])", *point)
        # from the canvas's centre, as ActionChains counts
        return round(x - width / 2), round(y - height / 2)

    chain = ActionChains(driver).move_to_element_with_offset(canvas, *offset(points[0])).click_and_hold()
    for point in points[1:]:
        chain = chain.move_to_element_with_offset(canvas, *offset(point))
    chain.release().perform()


def download(driver, button, folder, name):
    """Clicks the download button ``button`` and returns the path of the file ``name`` it saves in ``folder``."""
    path = Path(folder) / name
    if path.exists():
        path.unlink()
    driver.find_element("id", button).click()
    wait_until(lambda: path.exists() and not any(p.suffix == ".crdownload" for p in Path(folder).iterdir()),
               f"the download of {name}")
    return path


def console_errors(driver):
    """The browser console's errors since the last call."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
