"""The seed painter's local web server: one page, its files, and a small JSON API.

What the page and the server agree on (the page in ``static/`` is written
against exactly this):

- The first line on standard output is ``Serving on http://HOST:PORT/?token=TOKEN``.
- ``GET /`` is the page, ``GET /static/NAME`` one of the files of ``static/``
  (a table made at start; no part of a request path ever reaches the file
  system), ``GET /favicon.ico`` the icon. None of them needs the token. The
  files are read once at start: a file changed later is served as it was.
- Every ``/api/`` call carries the token, as ``?token=`` or the header
  ``X-Tarnfell-Token``; without it the answer is 403.
- Every request whose ``Host`` is not this server's own address (or
  ``localhost:PORT`` when bound to 127.0.0.1; any IP address with the port
  when bound to 0.0.0.0 or ::), or whose ``Origin`` is present and not
  ``http://`` followed by such a Host, is refused with 403: another web page open in
  the same browser must not be able to use the server, directly or through a
  name of its own that points here.
- ``GET /api/info``, ``GET /api/image[?slice=K]``, ``GET /api/seeds[?slice=K]``,
  ``POST /api/segment`` and ``POST /api/export`` as the README's API section
  says. Errors are ``{"error": "..."}`` with 400, 403, 404, 405, 409, 411, 413
  or 500.
- Seed and label PNGs are one byte per pixel (mode L), the values being the
  labels; a ``data:image/png;base64,`` prefix in front of the base64 text is
  accepted too, as a canvas gives it.
"""

import base64
import binascii
import hmac
import io
import ipaddress
import json
import os
import secrets
import socket
import sys
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import numpy as np

from .._program import TarnfellError
from .._segment import METHODS, segment as _segment, to_bytes

__all__ = ["PaintServer", "MAX_BODY", "load_image", "check_initial_seeds"]

#: The largest request body accepted, in bytes; larger ones get 413 unread.
MAX_BODY = 64 * 1024 * 1024

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")

_METHOD_NAME = {number: name for name, number in METHODS.items()}

_CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
    ".ico": "image/x-icon",
    ".png": "image/png",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
}

_DATA_URL_PREFIX = "data:image/png;base64,"


class RequestError(Exception):
    """A request refused with an HTTP status and a message for the page."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def load_image(array):
    """The image as the painter shows and segments it: uint8, with its kind.

    Returns ``(pixels, kind, volume)``: ``kind`` is "grey" or "colour",
    ``volume`` whether it is a 3-D grey image (planes first). Other types than
    uint8 are mapped from their minimum and maximum, as the segmentation maps
    them, so what is shown is what is segmented.
    """
    a = np.asarray(array)
    if a.ndim == 3 and a.shape[-1] == 3:
        kind, volume = "colour", False
    elif a.ndim == 3 and a.shape[-1] == 4:
        raise ValueError(f"image of shape {a.shape} has 4 channels (RGBA?); expected grey or (rows, columns, 3) RGB")
    elif a.ndim in (2, 3):
        kind, volume = "grey", a.ndim == 3
    else:
        raise ValueError(f"image of shape {a.shape} is {a.ndim}-D; expected 2-D grey, 3-D grey (planes, rows, columns) "
                         "or (rows, columns, 3) colour")
    if 0 in a.shape:
        raise ValueError(f"image of shape {a.shape} is empty")
    return to_bytes(a), kind, volume


def check_initial_seeds(seeds, grid):
    """Seeds given at start: integer labels 0-255 on the image's grid, as uint8.

    Unlike a segmentation they may hold one label or none: painting goes on from them.
    """
    s = np.asarray(seeds)
    if tuple(s.shape) != tuple(grid):
        raise ValueError(f"seeds of shape {s.shape} do not match the image; expected shape {tuple(grid)}")
    if s.dtype.kind not in "bui":
        raise ValueError(f"seeds have type {s.dtype}; expected integer labels (0 = no seed, 1-255)")
    if s.size and (s.min() < 0 or s.max() > 255):
        raise ValueError(f"seeds hold labels {s.min()}..{s.max()}; expected 0 (no seed) to 255")
    return s.astype(np.uint8)


def png_base64(array):
    """Base64 text of a PNG of a 2-D uint8 array (mode L) or of (rows, columns, 3) RGB."""
    from PIL import Image

    out = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(array, np.uint8)).save(out, format="PNG")
    return base64.b64encode(out.getvalue()).decode("ascii")


def decode_label_png(text, grid, what):
    """The labels of one base64 PNG of mode L and the grid's size, as uint8; RequestError otherwise."""
    from PIL import Image

    if not isinstance(text, str):
        raise RequestError(400, f"{what}: expected a base64 PNG text, got {type(text).__name__}")
    if text.startswith(_DATA_URL_PREFIX):
        text = text[len(_DATA_URL_PREFIX):]
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise RequestError(400, f"{what}: not valid base64") from None
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise RequestError(400, f"{what}: not a PNG")
    try:
        picture = Image.open(io.BytesIO(data), formats=["PNG"])
    except Exception as e:  # Pillow's complaint about a broken header
        raise RequestError(400, f"{what}: cannot read the PNG: {e}") from None
    rows, columns = grid
    # The size is checked before any pixel is decoded: a small file may claim a huge picture.
    if picture.size != (columns, rows):
        raise RequestError(400, f"{what}: PNG of {picture.size[0]} x {picture.size[1]} pixels; expected the image's "
                                f"{columns} x {rows} (columns x rows)")
    if picture.mode != "L":
        raise RequestError(400, f"{what}: PNG of mode {picture.mode}; expected mode L, one byte per pixel = its label")
    try:
        return np.asarray(picture, dtype=np.uint8).copy()
    except Exception as e:  # a truncated or corrupt body
        raise RequestError(400, f"{what}: cannot read the PNG: {e}") from None


class _Handler(BaseHTTPRequestHandler):
    server_version = "tarnfell-paint"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002  (the base class's name)
        if self.server.painter.verbose:
            super().log_message(format, *args)

    # -- answers ---------------------------------------------------------

    def _send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in extra:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    # -- dispatch --------------------------------------------------------

    def do_GET(self):  # noqa: N802  (the base class's naming)
        self._handle("GET")

    def do_POST(self):  # noqa: N802
        self._handle("POST")

    def _handle(self, verb):
        painter = self.server.painter
        try:
            painter.check_peer(self.headers)
            parts = urlsplit(self.path)
            path = parts.path
            if path.startswith("/api/"):
                query = parse_qs(parts.query, keep_blank_values=True)
                painter.check_token(query, self.headers)
                route = painter.api.get(path[len("/api/"):])
                if route is None:
                    raise RequestError(404, f"no API call {path}")
                if route[0] != verb:
                    raise RequestError(405, f"{path} takes {route[0]}, not {verb}")
                if verb == "POST":
                    body = self._read_json_body(painter.max_body)
                    answer = route[1](body)
                else:
                    answer = route[1](query)
                if isinstance(answer, tuple):  # a file: (bytes, content type, file name)
                    data, content_type, name = answer
                    self._send(200, data, content_type, [("Content-Disposition", f'attachment; filename="{name}"')])
                else:
                    self._send_json(200, answer)
                return
            if verb != "GET":
                raise RequestError(405, f"{path} takes GET, not {verb}")
            found = painter.files.get(path)
            if found is None:
                raise RequestError(404, f"not found: {path}")
            self._send(200, found[0], found[1])
        except RequestError as e:
            self._send_json(e.status, {"error": str(e)})
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception as e:  # a fault of the server: said to the page, and the server goes on
            traceback.print_exc(file=sys.stderr)
            self._send_json(500, {"error": f"internal error: {type(e).__name__}: {e}"})

    def _read_json_body(self, limit):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            raise RequestError(411, "a body of chunks is not taken; send Content-Length")
        length = self.headers.get("Content-Length")
        if length is None:
            self.close_connection = True
            raise RequestError(411, "Content-Length missing; expected the size of the JSON body")
        if not length.strip().isdigit():
            self.close_connection = True
            raise RequestError(400, f"Content-Length {length!r}; expected a number of bytes")
        size = int(length)
        if size > limit:
            # The body stays unread: the connection cannot be used again.
            self.close_connection = True
            raise RequestError(413, f"body of {size} bytes; the limit is {limit} bytes")
        data = self.rfile.read(size)
        if len(data) != size:
            self.close_connection = True
            raise RequestError(400, f"body of {len(data)} bytes; Content-Length said {size}")
        try:
            value = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise RequestError(400, f"body is not JSON: {e}") from None
        if not isinstance(value, dict):
            raise RequestError(400, f"body is JSON {type(value).__name__}; expected an object")
        return value


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


class _HTTPServer6(_HTTPServer):
    address_family = socket.AF_INET6


def _read_static(folder):
    """Path -> (bytes, content type) of the page's files, read once at start."""
    files = {}
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    for name in names:
        full = os.path.join(folder, name)
        if name.startswith(".") or not os.path.isfile(full):
            continue
        with open(full, "rb") as f:
            data = f.read()
        content_type = _CONTENT_TYPES.get(os.path.splitext(name)[1].lower(), "application/octet-stream")
        files["/static/" + name] = (data, content_type)
    if "/static/index.html" in files:
        files["/"] = files["/static/index.html"]
    for icon in ("favicon.ico", "favicon.svg"):
        if "/static/" + icon in files:
            files["/favicon.ico"] = files["/static/" + icon]
            break
    return files


class PaintServer:
    """The painter's server on one image, started by :meth:`start` or :meth:`serve_forever`.

    Parameters
    ----------
    image : numpy.ndarray
        2-D grey, 3-D grey (planes first) or (rows, columns, 3) colour.
    seeds : numpy.ndarray, optional
        Initial labels on the image's grid (0 = no seed).
    host, port : str, int
        Where to listen; port 0 takes a free one.
    max_body : int
        The largest request body, in bytes.
    segment : callable
        The segmentation, ``tarnfell.segment`` unless a test puts a stand-in
        in its place to hold a run while other requests come in.
    verbose : bool
        Log every request on standard error.
    """

    def __init__(self, image, seeds=None, host="127.0.0.1", port=0, max_body=MAX_BODY, segment=_segment,
                 verbose=False):
        self.pixels, self.kind, self.volume = load_image(image)
        self.grid = self.pixels.shape[:2] if self.kind == "colour" else self.pixels.shape
        self.slices = self.grid[0] if self.volume else 1
        self.seeds = np.zeros(self.grid, np.uint8) if seeds is None else check_initial_seeds(seeds, self.grid)
        self.max_body = int(max_body)
        self.verbose = verbose
        self._segment = segment
        self.token = secrets.token_urlsafe(16)
        self.files = _read_static(STATIC_DIR)
        self.api = {
            "info": ("GET", self._info),
            "image": ("GET", self._image),
            "seeds": ("GET", self._seeds),
            "segment": ("POST", self._segment_request),
            "export": ("POST", self._export),
        }
        # One segmentation at a time; each request takes a number on arrival and
        # runs only if no newer one has arrived by the time its turn comes.
        self._run_lock = threading.Lock()
        self._tickets = threading.Condition()
        self.issued = 0

        server_class = _HTTPServer6 if ":" in host else _HTTPServer
        self.httpd = server_class((host, port), _Handler)
        self.httpd.painter = self
        self.host = self.httpd.server_address[0]
        self.port = self.httpd.server_address[1]
        netloc_host = f"[{self.host}]" if ":" in self.host else self.host
        self.netloc = f"{netloc_host}:{self.port}"
        self.allowed_hosts = {self.netloc}
        if self.host == "127.0.0.1":
            self.allowed_hosts.add(f"localhost:{self.port}")
        self.allowed_origins = {"http://" + h for h in self.allowed_hosts}
        # Bound to every address of the machine, the server is reached by any of
        # them; a Host that is an address (not a name, which another site could
        # point here) on this port is then its own.
        self.any_address = self.host in ("0.0.0.0", "::")
        self.url = f"http://{self.netloc}/?token={self.token}"
        self._thread = None

    # -- life --------------------------------------------------------------

    def serve_forever(self):
        self.httpd.serve_forever()

    def start(self):
        """Serve from a thread of its own; returns self."""
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="tarnfell-paint", daemon=True)
        self._thread.start()
        return self

    def close(self):
        if self._thread is not None:
            self.httpd.shutdown()
            self._thread.join()
            self._thread = None
        self.httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- checks --------------------------------------------------------------

    def check_peer(self, headers):
        """403 unless the request names this server as its host and comes from its own page (or none)."""
        host = headers.get("Host")
        own = host.strip().lower() if host is not None else None
        if own is None or not (own in self.allowed_hosts or self._address_of_this_port(own)):
            raise RequestError(403, f"Host {host!r} is not this server ({self.netloc})")
        origin = headers.get("Origin")
        if origin is not None and origin.strip().lower() not in self.allowed_origins | {"http://" + own}:
            raise RequestError(403, f"Origin {origin!r} is not this server's page (http://{self.netloc})")

    def _address_of_this_port(self, netloc):
        """True when the server listens on every address and netloc is an IP address with its port."""
        if not self.any_address:
            return False
        address, sep, port = netloc.rpartition(":")
        if not sep or port != str(self.port):
            return False
        if address.startswith("[") and address.endswith("]"):
            address = address[1:-1]
        try:
            ipaddress.ip_address(address)
        except ValueError:
            return False
        return True

    def check_token(self, query, headers):
        given = headers.get("X-Tarnfell-Token")
        if given is None:
            values = query.get("token", [])
            given = values[0] if len(values) == 1 else None
        if given is None or not hmac.compare_digest(given.encode("utf-8", "surrogateescape"),
                                                    self.token.encode("ascii")):
            raise RequestError(403, "missing or wrong token; use the address printed at start")

    # -- API -------------------------------------------------------------------

    def _slice_of(self, query):
        values = query.get("slice")
        if values is None:
            return 0
        text = values[-1]
        if not text.isdigit() or int(text) >= self.slices:
            raise RequestError(400, f"slice={text!r}; expected 0 to {self.slices - 1}")
        return int(text)

    def _info(self, query):
        labels = np.unique(self.seeds[self.seeds != 0]).tolist()
        return {"shape": list(self.pixels.shape), "kind": self.kind, "volume": self.volume, "slices": self.slices,
                "labels": labels, "max_body": self.max_body}

    def _image(self, query):
        k = self._slice_of(query)
        picture = self.pixels[k] if self.volume else self.pixels
        return {"shape": list(self.pixels.shape), "kind": self.kind, "png": png_base64(picture)}

    def _seeds(self, query):
        k = self._slice_of(query)
        return {"png": png_base64(self.seeds[k] if self.volume else self.seeds)}

    def _label_slices(self, value, what):
        """A volume's list of base64 PNGs (or a 2-D image's one PNG) as one uint8 array of the grid."""
        plane = self.grid[1:] if self.volume else self.grid
        if self.volume:
            if not isinstance(value, list):
                raise RequestError(400, f"{what}: expected a list of {self.slices} base64 PNGs, one a slice")
            if len(value) != self.slices:
                raise RequestError(400, f"{what}: {len(value)} slices; expected {self.slices}")
            return np.stack([decode_label_png(v, plane, f"{what} slice {k}") for k, v in enumerate(value)])
        return decode_label_png(value, plane, what)

    def _segment_request(self, body):
        if "seeds" not in body:
            raise RequestError(400, "seeds missing; expected {\"seeds\": ..., \"method\": 1|2|3, \"geodesic\": bool}")
        method = body.get("method", 1)
        if isinstance(method, bool) or method not in _METHOD_NAME:
            raise RequestError(400, f"method {json.dumps(method)}; expected 1 (Kruskal), 2 (power watershed) or 3 (Prim)")
        geodesic = body.get("geodesic", False)
        if not isinstance(geodesic, bool):
            raise RequestError(400, f"geodesic {json.dumps(geodesic)}; expected true or false")
        seeds = self._label_slices(body["seeds"], "seeds")
        present = np.unique(seeds[seeds != 0])
        if present.size == 0:
            raise RequestError(400, "seeds hold no seed; paint at least two labels")
        if present.size < 2:
            raise RequestError(400, f"seeds hold only label {present[0]}; paint at least two different labels")

        with self._tickets:
            self.issued += 1
            ticket = self.issued
            self._tickets.notify_all()
        with self._run_lock:
            if ticket != self.issued:
                raise RequestError(409, "superseded")
            try:
                result = self._segment(self.pixels, seeds, method=_METHOD_NAME[method], geodesic=geodesic)
            except ValueError as e:
                raise RequestError(400, str(e)) from None
            except TarnfellError as e:
                raise RequestError(500, f"the program failed: {e}") from None

        def encoded(array):
            return [png_base64(plane) for plane in array] if self.volume else png_base64(array)

        probability = None
        if result.probability is not None:
            probability = encoded(np.rint(result.probability * np.float32(255)).astype(np.uint8))
        overlay = None if self.volume or result.boundaries is None else png_base64(result.boundaries)
        return {"labels": encoded(result.labels.astype(np.uint8)), "overlay": overlay, "probability": probability,
                "seconds": float(result.seconds)}

    def wait_for_requests(self, count, timeout=None):
        """Wait until ``count`` segmentation requests have arrived in all; whether they have."""
        with self._tickets:
            return self._tickets.wait_for(lambda: self.issued >= count, timeout)

    def _export(self, body):
        kind = body.get("kind")
        if kind not in ("labels", "seeds"):
            raise RequestError(400, f"kind {json.dumps(kind)}; expected \"labels\" or \"seeds\"")
        value = body.get("slices")
        if not isinstance(value, list) or not value:
            raise RequestError(400, "slices: expected a list of base64 PNGs (one for a 2-D image)")
        if not self.volume:
            if len(value) != 1:
                raise RequestError(400, f"slices: {len(value)} PNGs; a 2-D image has one")
            value = value[0]
        labels = self._label_slices(value, "slices")
        if self.volume:
            import tifffile

            out = io.BytesIO()
            tifffile.imwrite(out, labels, photometric="minisblack")
            return out.getvalue(), "image/tiff", f"{kind}.tif"
        return base64.b64decode(png_base64(labels)), "image/png", f"{kind}.png"


def serve(painter, notes=(), out=None):
    """Run a painter's server until interrupted, its address first on ``out`` (standard output)."""
    out = sys.stdout if out is None else out
    print(f"Serving on {painter.url}", file=out, flush=True)
    for line in notes:
        print(line, file=out, flush=True)
    try:
        painter.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        painter.httpd.server_close()
    return 0
