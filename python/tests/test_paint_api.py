"""The seed painter's server without a browser: its JSON API, its refusals, what it serves and where."""

import base64
import http.client
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading

import numpy as np
import pytest
import tifffile
from PIL import Image

import tarnfell
from conftest import PACKAGE_ROOT, colour_scene, scene, scene_seeds
from tarnfell._segment import to_bytes
from tarnfell.io import read_image, write_image
from tarnfell.paint import MAX_BODY, PaintServer
from tarnfell.paint.server import load_image

STATIC = PACKAGE_ROOT / "tarnfell" / "paint" / "static"
METHOD_NAMES = {1: "kruskal", 2: "power", 3: "prim"}


# -- a small client ------------------------------------------------------------

def call(server, method, path, body=None, headers=None, token=True):
    """One request on a connection of its own: (status, headers, body bytes).

    ``headers`` adds to or replaces the default Host and token headers; a value
    of None leaves that header out. A dict or list body is sent as JSON.
    """
    sent = {"Host": server.netloc}
    if token:
        sent["X-Tarnfell-Token"] = server.token
    sent.update(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    if body is not None and "Content-Length" not in sent:
        sent["Content-Length"] = str(len(body))
    connection = http.client.HTTPConnection(server.host, server.port, timeout=300)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in sent.items():
            if value is not None:
                connection.putheader(name, value)
        connection.endheaders()
        if body is not None:
            connection.send(body)
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def call_json(server, method, path, body=None, status=200, **options):
    got, headers, data = call(server, method, path, body, **options)
    assert headers["Content-Type"] == "application/json"
    answer = json.loads(data)
    assert got == status, answer
    return answer


def png(array):
    out = io.BytesIO()
    Image.fromarray(np.asarray(array, np.uint8)).save(out, format="PNG")
    return base64.b64encode(out.getvalue()).decode()


def unpng(text):
    picture = Image.open(io.BytesIO(base64.b64decode(text)))
    return picture.mode, np.asarray(picture)


def seeds_field(seeds):
    return [png(plane) for plane in seeds] if seeds.ndim == 3 else png(seeds)


def still_serving(server):
    info = call_json(server, "GET", "/api/info")
    assert info["shape"] == list(server.pixels.shape)


# -- the images the servers show ---------------------------------------------------

def grey_case():
    return scene((24, 32), 1), scene_seeds((24, 32), (3, 7, 20)).astype(np.uint8)


def colour_case():
    return colour_scene((24, 32), 2), scene_seeds((24, 32), (1, 2, 5)).astype(np.uint8)


def volume_case():
    return scene((4, 18, 22), 3), scene_seeds((4, 18, 22), (2, 9, 11)).astype(np.uint8)


def deep_case():
    image, seeds = grey_case()
    return image.astype(np.uint16) * 200 + 1000, seeds


CASES = {"grey": grey_case, "colour": colour_case, "volume": volume_case, "16-bit grey": deep_case}


@pytest.fixture(scope="module")
def servers():
    """A running server for each case, the grey one started with its seeds, the others without."""
    started = {}
    for name, make in CASES.items():
        image, seeds = make()
        started[name] = PaintServer(image, seeds if name == "grey" else None).start()
    yield started
    for server in started.values():
        server.close()


# -- good requests ------------------------------------------------------------------

@pytest.mark.parametrize("name, kind, volume", [("grey", "grey", False), ("colour", "colour", False),
                                                ("volume", "grey", True), ("16-bit grey", "grey", False)])
def test_info_image_and_initial_seeds(servers, name, kind, volume):
    server = servers[name]
    image, seeds = CASES[name]()
    info = call_json(server, "GET", "/api/info")
    slices = image.shape[0] if volume else 1
    labels = [3, 7, 20] if name == "grey" else []
    assert info == {"shape": list(image.shape), "kind": kind, "volume": volume, "slices": slices, "labels": labels,
                    "max_body": MAX_BODY}
    shown = to_bytes(image)  # what is segmented is what is shown
    initial = seeds if name == "grey" else np.zeros_like(seeds)
    for k in range(slices):
        query = f"?slice={k}" if volume else ""
        answer = call_json(server, "GET", "/api/image" + query)
        assert answer["shape"] == list(image.shape) and answer["kind"] == kind
        mode, pixels = unpng(answer["png"])
        assert mode == ("RGB" if kind == "colour" else "L")
        np.testing.assert_array_equal(pixels, shown[k] if volume else shown)
        mode, painted = unpng(call_json(server, "GET", "/api/seeds" + query)["png"])
        assert mode == "L"
        np.testing.assert_array_equal(painted, initial[k] if volume else initial)
    if volume:  # no slice given is slice 0
        np.testing.assert_array_equal(unpng(call_json(server, "GET", "/api/image")["png"])[1], shown[0])


GOOD_SEGMENTS = [(name, method, geodesic) for name in CASES for method in (1, 2, 3) for geodesic in (False, True)
                 if geodesic is False or method != 2 or name == "grey"]


@pytest.mark.parametrize("name, method, geodesic", GOOD_SEGMENTS)
def test_segment_gives_what_the_package_gives(servers, name, method, geodesic):
    server = servers[name]
    image, seeds = CASES[name]()
    answer = call_json(server, "POST", "/api/segment",
                       {"seeds": seeds_field(seeds), "method": method, "geodesic": geodesic})
    expected = tarnfell.segment(image, seeds, method=METHOD_NAMES[method], geodesic=geodesic)
    assert set(answer) == {"labels", "overlay", "probability", "seconds"}
    assert isinstance(answer["seconds"], float) and answer["seconds"] >= 0

    def planes(field):
        if seeds.ndim == 3:
            assert isinstance(field, list) and len(field) == seeds.shape[0]
            decoded = [unpng(t) for t in field]
        else:
            decoded = [unpng(field)]
        assert {mode for mode, _ in decoded} <= {"L", "RGB"}
        return decoded[0][0], np.stack([p for _, p in decoded]) if seeds.ndim == 3 else decoded[0][1]

    mode, labels = planes(answer["labels"])
    assert mode == "L"
    np.testing.assert_array_equal(labels, expected.labels)
    if method == 2:
        mode, probability = planes(answer["probability"])
        assert mode == "L"
        np.testing.assert_array_equal(probability, np.rint(expected.probability * 255).astype(np.uint8))
        assert probability[seeds == seeds[seeds > 0].min()].min() == 255  # the lowest label is sure on its seeds
    else:
        assert answer["probability"] is None
    if seeds.ndim == 2:
        mode, overlay = unpng(answer["overlay"])
        assert mode == "RGB"
        np.testing.assert_array_equal(overlay, expected.boundaries)
    else:
        assert answer["overlay"] is None


def test_token_in_the_query_and_a_data_url_prefix(servers):
    server = servers["grey"]
    image, seeds = grey_case()
    body = {"seeds": "data:image/png;base64," + png(seeds), "method": 3}
    answer = call_json(server, "POST", f"/api/segment?token={server.token}", body, token=False)
    np.testing.assert_array_equal(unpng(answer["labels"])[1], tarnfell.segment(image, seeds, method="prim").labels)


@pytest.mark.parametrize("name", ["grey", "volume"])
@pytest.mark.parametrize("kind", ["labels", "seeds"])
def test_exports_read_back_by_both_commands(servers, tmp_path, name, kind):
    server = servers[name]
    image, seeds = CASES[name]()
    volume = seeds.ndim == 3
    slices = [png(plane) for plane in seeds] if volume else [png(seeds)]
    status, headers, data = call(server, "POST", "/api/export", {"kind": kind, "slices": slices})
    assert status == 200
    ending = ".tif" if volume else ".png"
    assert headers["Content-Type"] == ("image/tiff" if volume else "image/png")
    assert headers["Content-Disposition"] == f'attachment; filename="{kind}{ending}"'
    saved = tmp_path / (kind + ending)
    saved.write_bytes(data)
    back = read_image(saved)
    assert back.dtype == np.uint8
    np.testing.assert_array_equal(back, seeds)
    if volume:
        with tifffile.TiffFile(saved) as tiff:
            assert len(tiff.pages) == seeds.shape[0]

    # -m of the command line takes the file as labels
    write_image(tmp_path / "image.tif", image)
    out = tmp_path / ("out" + ending)
    done = subprocess.run([sys.executable, "-m", "tarnfell", "-a", "1", "-i", tmp_path / "image.tif", "-m", saved,
                           "-o", out], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(read_image(out), tarnfell.segment(image, seeds).labels)

    # and so does -m of the painter: its initial seeds are the file's
    with painter_process(["-i", tmp_path / "image.tif", "-m", saved]) as (process, url):
        host, port, token = url
        client = Remote(host, port, token)
        for k in range(seeds.shape[0] if volume else 1):
            query = f"?slice={k}" if volume else ""
            painted = unpng(call_json(client, "GET", "/api/seeds" + query)["png"])[1]
            np.testing.assert_array_equal(painted, seeds[k] if volume else seeds)


# -- bad requests ---------------------------------------------------------------------

def broken_png():
    data = base64.b64decode(png(grey_case()[1]))
    return base64.b64encode(data[: len(data) // 2]).decode()


def grey_seeds():
    return grey_case()[1]


def one_label():
    s = grey_seeds()
    return np.where(s > 0, 7, 0)


def segment_body(**fields):
    body = {"seeds": png(grey_seeds()), "method": 1, "geodesic": False}
    body.update(fields)
    return {k: v for k, v in body.items() if v is not None}


BAD_REQUESTS = [
    # (what, server, verb, path, body, extra headers, status, message)
    ("body not JSON", "grey", "POST", "/api/segment", b"seeds=1", {}, 400, "body is not JSON"),
    ("body not UTF-8", "grey", "POST", "/api/segment", b"\xff\xfe{}", {}, 400, "body is not JSON"),
    ("body a JSON list", "grey", "POST", "/api/segment", [1, 2], {}, 400, "body is JSON list; expected an object"),
    ("seeds missing", "grey", "POST", "/api/segment", {"method": 1}, {}, 400, "seeds missing"),
    ("seeds a number", "grey", "POST", "/api/segment", segment_body(seeds=5), {}, 400,
     "seeds: expected a base64 PNG text, got int"),
    ("seeds not base64", "grey", "POST", "/api/segment", segment_body(seeds="not base64!"), {}, 400,
     "seeds: not valid base64"),
    ("seeds not a PNG", "grey", "POST", "/api/segment",
     segment_body(seeds=base64.b64encode(b"GIF89a....").decode()), {}, 400, "seeds: not a PNG"),
    ("seeds a cut PNG", "grey", "POST", "/api/segment", segment_body(seeds=broken_png()), {}, 400,
     "seeds: cannot read the PNG"),
    ("seeds of the wrong size", "grey", "POST", "/api/segment", segment_body(seeds=png(np.ones((24, 31)))), {}, 400,
     "seeds: PNG of 31 x 24 pixels; expected the image's 32 x 24"),
    ("seeds in colour", "grey", "POST", "/api/segment",
     segment_body(seeds=png(np.stack([grey_seeds()] * 3, axis=-1))), {}, 400, "seeds: PNG of mode RGB; expected mode L"),
    ("no seed", "grey", "POST", "/api/segment", segment_body(seeds=png(np.zeros((24, 32)))), {}, 400,
     "seeds hold no seed"),
    ("one label", "grey", "POST", "/api/segment", segment_body(seeds=png(one_label())), {}, 400,
     "seeds hold only label 7"),
    ("method 4", "grey", "POST", "/api/segment", segment_body(method=4), {}, 400, "method 4; expected 1 (Kruskal)"),
    ("method as text", "grey", "POST", "/api/segment", segment_body(method="2"), {}, 400, 'method "2"; expected'),
    ("method true", "grey", "POST", "/api/segment", segment_body(method=True), {}, 400, "method true; expected"),
    ("geodesic as text", "grey", "POST", "/api/segment", segment_body(geodesic="yes"), {}, 400,
     'geodesic "yes"; expected true or false'),
    ("volume seeds not a list", "volume", "POST", "/api/segment", {"seeds": png(np.ones((18, 22))), "method": 1}, {},
     400, "seeds: expected a list of 4 base64 PNGs"),
    ("volume seeds of 3 slices", "volume", "POST", "/api/segment",
     {"seeds": [png(p) for p in volume_case()[1][:3]], "method": 1}, {}, 400, "seeds: 3 slices; expected 4"),
    ("volume slice of the wrong size", "volume", "POST", "/api/segment",
     {"seeds": [png(p) for p in volume_case()[1][:3]] + [png(np.ones((18, 21)))], "method": 1}, {}, 400,
     "seeds slice 3: PNG of 21 x 18 pixels"),
    ("body over the limit", "grey", "POST", "/api/segment", b"", {"Content-Length": str(MAX_BODY + 1)}, 413,
     f"body of {MAX_BODY + 1} bytes; the limit is {MAX_BODY} bytes"),
    ("no Content-Length", "grey", "POST", "/api/segment", None, {}, 411, "Content-Length missing"),
    ("chunked body", "grey", "POST", "/api/segment", None, {"Transfer-Encoding": "chunked"}, 411,
     "send Content-Length"),
    ("Content-Length not a number", "grey", "POST", "/api/segment", b"", {"Content-Length": "-5"}, 400,
     "Content-Length '-5'"),
    ("unknown call", "grey", "GET", "/api/labels.png", None, {}, 404, "no API call /api/labels.png"),
    ("segment by GET", "grey", "GET", "/api/segment", None, {}, 405, "/api/segment takes POST, not GET"),
    ("info by POST", "grey", "POST", "/api/info", {}, {}, 405, "/api/info takes GET, not POST"),
    ("page by POST", "grey", "POST", "/", {}, {}, 405, "/ takes GET, not POST"),
    ("slice past the end", "volume", "GET", "/api/image?slice=4", None, {}, 400, "slice='4'; expected 0 to 3"),
    ("negative slice", "volume", "GET", "/api/seeds?slice=-1", None, {}, 400, "slice='-1'; expected 0 to 3"),
    ("slice not a number", "volume", "GET", "/api/image?slice=one", None, {}, 400, "slice='one'"),
    ("slice 1 of a 2-D image", "grey", "GET", "/api/image?slice=1", None, {}, 400, "slice='1'; expected 0 to 0"),
    ("export of another kind", "grey", "POST", "/api/export", {"kind": "mask", "slices": [png(grey_seeds())]}, {},
     400, 'kind "mask"; expected "labels" or "seeds"'),
    ("export without slices", "grey", "POST", "/api/export", {"kind": "seeds", "slices": png(grey_seeds())}, {}, 400,
     "slices: expected a list of base64 PNGs"),
    ("export of two slices in 2-D", "grey", "POST", "/api/export",
     {"kind": "labels", "slices": [png(grey_seeds())] * 2}, {}, 400, "slices: 2 PNGs; a 2-D image has one"),
    ("export of the wrong size", "volume", "POST", "/api/export",
     {"kind": "labels", "slices": [png(np.ones((18, 22)))] * 3 + [png(np.ones((17, 22)))]}, {}, 400,
     "slices slice 3: PNG of 22 x 17 pixels"),
]


@pytest.mark.parametrize("server_name, verb, path, body, headers, status, message", [c[1:] for c in BAD_REQUESTS],
                         ids=[c[0] for c in BAD_REQUESTS])
def test_bad_requests_say_what_was_wrong(servers, server_name, verb, path, body, headers, status, message):
    server = servers[server_name]
    answer = call_json(server, verb, path, body, status=status, headers=headers)
    assert set(answer) == {"error"}
    assert message in answer["error"]
    still_serving(server)


# -- who may ask --------------------------------------------------------------------------

REFUSALS = [
    # (what, path, extra headers, token sent, message)
    ("no token", "/api/info", {}, False, "missing or wrong token"),
    ("wrong token", "/api/info", {"X-Tarnfell-Token": "x" * 22}, True, "missing or wrong token"),
    ("wrong token in the query", "/api/image?token=abc", {}, False, "missing or wrong token"),
    ("token given twice in the query", "/api/image?token=T&token=T", {}, False, "missing or wrong token"),
    ("non-ASCII token", "/api/info", {"X-Tarnfell-Token": "\u00e9t\u00e9"}, True, "missing or wrong token"),
    ("foreign Host", "/api/info", {"Host": "example.com"}, True, "Host 'example.com' is not this server"),
    ("foreign Host on the page", "/", {"Host": "attacker.test:80"}, True, "is not this server"),
    ("Host of another port", "/api/info", {"Host": "127.0.0.1:1"}, True, "is not this server"),
    ("no Host", "/api/info", {"Host": None}, True, "Host None is not this server"),
    ("foreign Origin", "/api/info", {"Origin": "http://example.com"}, True,
     "Origin 'http://example.com' is not this server's page"),
    ("null Origin", "/api/segment", {"Origin": "null"}, True, "Origin 'null'"),
    ("Origin of https", "/api/info", {"Origin": "https://{netloc}"}, True, "is not this server's page"),
]


@pytest.mark.parametrize("path, headers, token, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refused_requests(servers, path, headers, token, message):
    server = servers["grey"]
    headers = {k: v.format(netloc=server.netloc) if v else v for k, v in headers.items()}
    path = path.replace("token=T", "token=" + server.token)
    answer = call_json(server, "GET", path, status=403, headers=headers, token=token)
    assert message in answer["error"]
    still_serving(server)


@pytest.mark.parametrize("headers", [{"Host": "localhost:{port}"}, {"Origin": "http://{netloc}"},
                                     {"Origin": "http://localhost:{port}", "Host": "localhost:{port}"}],
                         ids=["localhost", "own origin", "localhost origin"])
def test_own_names_are_accepted(servers, headers):
    server = servers["grey"]
    headers = {k: v.format(netloc=server.netloc, port=server.port) for k, v in headers.items()}
    assert call_json(server, "GET", "/api/info", headers=headers)["kind"] == "grey"


WILDCARD_HOSTS = [
    # (Host, Origin, accepted)
    ("127.0.0.1:{port}", None, True),
    ("10.20.30.40:{port}", "http://10.20.30.40:{port}", True),
    ("0.0.0.0:{port}", None, True),
    ("a-name.test:{port}", None, False),
    ("10.20.30.40:1", None, False),
    ("10.20.30.40:{port}", "http://10.20.30.41:{port}", False),
]


@pytest.mark.parametrize("host, origin, accepted", WILDCARD_HOSTS, ids=[c[0] + " " + str(c[1]) for c in WILDCARD_HOSTS])
def test_every_address_but_no_name_when_bound_to_all(host, origin, accepted):
    with PaintServer(scene((20, 30)), host="0.0.0.0").start() as server:
        headers = {"Host": host.format(port=server.port)}
        if origin:
            headers["Origin"] = origin.format(port=server.port)
        answer = call_json(server, "GET", "/api/info", status=200 if accepted else 403, headers=headers)
        assert (answer.get("kind") == "grey") if accepted else "is not this server" in answer["error"]


# -- what is served --------------------------------------------------------------------

def test_page_and_its_files_are_served_as_they_are(servers):
    server = servers["grey"]
    names = sorted(n for n in os.listdir(STATIC) if not n.startswith("."))
    assert "index.html" in names
    for path, name in [("/", "index.html"), ("/?token=" + server.token, "index.html")] + \
                      [("/static/" + n, n) for n in names]:
        status, headers, data = call(server, "GET", path, token=False)
        assert status == 200, path
        assert data == (STATIC / name).read_bytes(), path
        assert headers["Cache-Control"] == "no-store"
        assert headers["Content-Type"].split(";")[0] in (
            "text/html", "text/javascript", "text/css", "image/svg+xml", "image/x-icon", "image/png"), path
    status, headers, data = call(server, "GET", "/favicon.ico", token=False)
    assert status == 200 and headers["Content-Type"] in ("image/svg+xml", "image/x-icon")
    assert data in [(STATIC / n).read_bytes() for n in names if n.startswith("favicon.")]


OUTSIDE = [
    "/static/../_segment.py",
    "/static/%2e%2e/_segment.py",
    "/static/..%2f_segment.py",
    "/static/%2E%2E%2F%2E%2E%2Fcli.py",
    "/static/../../conftest.py",
    "/static//etc/passwd",
    "/static/" + str(PACKAGE_ROOT / "tarnfell" / "_segment.py"),
    "/etc/passwd",
    "//etc/passwd",
    "/../tarnfell/paint/server.py",
    "/server.py",
    "/static/server.py",
    "/static/",
    "/static",
    "/static/./index.html",
    "/index.html",
    "/api/../static/index.html",
    "http://127.0.0.1/static/../_segment.py",
]


@pytest.mark.parametrize("path", OUTSIDE)
def test_nothing_else_from_the_file_system(servers, path):
    server = servers["grey"]
    status, headers, data = call(server, "GET", path, token=False)
    assert status in (400, 403, 404), path  # 400: a target naming another host than Host
    assert headers["Content-Type"] == "application/json"
    assert b"def " not in data and b"root:" not in data
    still_serving(server)


# -- one at a time, the newest first ------------------------------------------------------

class HeldSegment:
    """tarnfell.segment whose first call waits until the test lets it go."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.calls = []
        self.running = 0
        self.most_at_once = 0
        self.lock = threading.Lock()

    def __call__(self, image, seeds, **options):
        with self.lock:
            self.calls.append(seeds.copy())
            self.running += 1
            self.most_at_once = max(self.most_at_once, self.running)
            first = len(self.calls) == 1
        try:
            if first:
                self.entered.set()
                assert self.release.wait(300)
            return tarnfell.segment(image, seeds, **options)
        finally:
            with self.lock:
                self.running -= 1


def numbered_seeds(n):
    """Seeds that tell request n from the others: the frame's label is 10 + n."""
    s = grey_seeds()
    return np.where(s == 3, 10 + n, s).astype(np.uint8)


@pytest.mark.parametrize("waiting, statuses", [(1, [200, 200]), (2, [200, 409, 200]), (3, [200, 409, 409, 200])])
def test_requests_overtaken_while_waiting_are_superseded(waiting, statuses):
    image = grey_case()[0]
    held = HeldSegment()
    answers = {}

    def post(n):
        answers[n] = call(server, "POST", "/api/segment", {"seeds": png(numbered_seeds(n)), "method": 1})

    with PaintServer(image, segment=held).start() as server:
        threads = [threading.Thread(target=post, args=(0,))]
        threads[0].start()
        assert held.entered.wait(300)
        for n in range(1, waiting + 1):
            threads.append(threading.Thread(target=post, args=(n,)))
            threads[-1].start()
            assert server.wait_for_requests(n + 1, 300)  # request n has taken its place in the queue
        held.release.set()
        for thread in threads:
            thread.join(300)
        assert [answers[n][0] for n in range(waiting + 1)] == statuses
        for n in range(waiting + 1):
            answer = json.loads(answers[n][2])
            if statuses[n] == 409:
                assert answer == {"error": "superseded"}
            else:
                expected = tarnfell.segment(image, numbered_seeds(n)).labels
                np.testing.assert_array_equal(unpng(answer["labels"])[1], expected)
        # the held run and the newest one ran, one at a time
        assert [int(c[0, 0]) for c in held.calls] == [10, 10 + waiting]
        assert held.most_at_once == 1
        still_serving(server)


def test_failures_of_the_run_are_answered_and_the_server_goes_on():
    image, seeds = grey_case()
    faults = iter([tarnfell.TarnfellError("tarnfell exited with status 1: out of memory", 1, "out of memory"),
                   RuntimeError("something unforeseen")])

    def failing(image, seeds, **options):
        raise next(faults)

    with PaintServer(image, segment=failing).start() as server:
        body = {"seeds": png(seeds), "method": 2}
        assert "the program failed: tarnfell exited with status 1" in call_json(server, "POST", "/api/segment", body,
                                                                                  status=500)["error"]
        assert "internal error: RuntimeError: something unforeseen" in call_json(server, "POST", "/api/segment", body,
                                                                                   status=500)["error"]
        still_serving(server)


# -- the command -----------------------------------------------------------------------------

class Remote:
    """What :func:`call` needs of a server that runs in another process."""

    def __init__(self, host, port, token):
        self.host, self.port, self.token = host, port, token
        self.netloc = f"{host}:{port}"


SERVING = re.compile(r"Serving on http://([0-9.]+):([0-9]+)/\?token=([A-Za-z0-9_-]{22})\n")


class painter_process:
    """``python3 -m tarnfell paint ARGUMENTS`` running; gives the process and (host, port, token).

    ``options`` go to :class:`subprocess.Popen` (such as a ``preexec_fn``).
    """

    def __init__(self, arguments, **options):
        self.arguments = [str(a) for a in arguments]
        self.options = options

    def __enter__(self):
        self.process = subprocess.Popen([sys.executable, "-m", "tarnfell", "paint", *self.arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **self.options)
        line = self.process.stdout.readline()
        found = SERVING.fullmatch(line)
        if found is None:
            self.process.kill()
            raise AssertionError(f"first line {line!r}; stderr: {self.process.communicate()[1]}")
        return self.process, (found[1], int(found[2]), found[3])

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.status = self.process.wait(300)
        self.process.stdout.close()
        self.process.stderr.close()


def test_command_binds_to_this_machine_only_and_stops_cleanly(tmp_path):
    image, seeds = grey_case()
    Image.fromarray(image).save(tmp_path / "image.png")
    tokens = []
    for start in range(2):
        run = painter_process(["-i", tmp_path / "image.png"])
        with run as (process, (host, port, token)):
            assert host == "127.0.0.1"
            tokens.append(token)
            assert call_json(Remote(host, port, token), "GET", "/api/info")["kind"] == "grey"
            # another loopback address of the same machine finds nothing on that port
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.2", port), timeout=300).close()
        assert run.status == 0
    assert tokens[0] != tokens[1]


def test_command_host_and_port_as_asked(tmp_path):
    image, seeds = grey_case()
    Image.fromarray(image).save(tmp_path / "image.png")
    with socket.socket() as probe:  # a port that is free now
        probe.bind(("127.0.0.2", 0))
        port = probe.getsockname()[1]
    with painter_process(["-i", tmp_path / "image.png", "--host", "127.0.0.2", "--port", port]) as (_, address):
        assert address[:2] == ("127.0.0.2", port)
        assert call_json(Remote(*address), "GET", "/api/info")["shape"] == [24, 32]


def test_the_default_server_listens_on_loopback():
    with PaintServer(grey_case()[0]) as server:
        assert server.httpd.socket.getsockname()[0] == "127.0.0.1"
        assert server.url == f"http://127.0.0.1:{server.port}/?token={server.token}"


def test_an_opaque_rgba_image_is_painted_as_its_rgb():
    rgb = colour_scene((24, 32))
    rgba = np.concatenate([rgb, np.full(rgb.shape[:2] + (1,), 255, np.uint8)], axis=-1)
    pixels, kind, volume = load_image(rgba)
    assert (kind, volume) == ("colour", False)
    np.testing.assert_array_equal(pixels, load_image(rgb)[0])


def paint_refusal_files(tmp_path):
    image, seeds = grey_case()
    Image.fromarray(image).save(tmp_path / "image.png")
    Image.fromarray(seeds[:, :-1]).save(tmp_path / "narrow.png")
    np.save(tmp_path / "big.npy", seeds.astype(np.int32) * 20)
    np.save(tmp_path / "rgba.npy", np.zeros((24, 32, 4), np.uint8))


PAINT_REFUSALS = [
    ("missing image", ["-i", "none.png"], 1, "No such file"),
    ("seeds of another size", ["-i", "image.png", "-m", "narrow.png"], 1,
     "seeds of shape (24, 31) do not match the image; expected shape (24, 32)"),
    ("labels above 255", ["-i", "image.png", "-m", "big.npy"], 1, "seeds hold labels 0..400; expected 0 (no seed) to 255"),
    ("transparent RGBA image", ["-i", "rgba.npy"], 1, "has 4 channels, RGBA with 768 of 768 pixels not opaque"),
    ("no image", [], 2, "required: -i"),
    ("port out of range", ["-i", "image.png", "--port", "70000"], 2, "--port 70000: expected 0 to 65535"),
    ("port not a number", ["-i", "image.png", "--port", "eighty"], 2, "invalid int value"),
]


@pytest.mark.parametrize("arguments, status, message", [c[1:] for c in PAINT_REFUSALS],
                         ids=[c[0] for c in PAINT_REFUSALS])
def test_command_refusals(tmp_path, arguments, status, message):
    paint_refusal_files(tmp_path)
    done = subprocess.run([sys.executable, "-m", "tarnfell", "paint", *arguments], cwd=tmp_path, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == status, done.stderr
    assert message in done.stderr
    assert done.stdout == ""
