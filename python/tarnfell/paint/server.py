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
  says. Errors are ``{"error": "..."}`` with 400, 403, 404, 405 (with
  ``Allow``), 408, 409, 411, 413, 500 or 503.
- Limits (:class:`Limits`): a request's headers must arrive within 10 s of
  the connection's start (or of its first byte on a kept-alive connection,
  which may stay idle 60 s), a body within 60 s of its headers; at most 64
  connections and 2 bodies being read at a time, 503 beyond. An answer sent
  before the request's body was read whole closes the connection, so that
  the unread bytes are never taken for a request of their own.
- Seed and label PNGs are one byte per pixel (mode L), the values being the
  labels; a ``data:image/png;base64,`` prefix in front of the base64 text is
  accepted too, as a canvas gives it.
"""

import base64
import binascii
import dataclasses
import errno
import hmac
import io
import ipaddress
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlsplit

import numpy as np

from .._program import TarnfellError
from .._segment import METHODS, _without_alpha, segment as _segment, to_bytes
from ..io import tiff_bytes

__all__ = ["PaintServer", "MAX_BODY", "Limits", "load_image", "check_initial_seeds"]

#: The largest request body accepted, in bytes; larger ones get 413 unread.
MAX_BODY = 64 * 1024 * 1024


@dataclasses.dataclass(frozen=True)
class Limits:
    """What one client may hold of the server: times in seconds, counts at a time."""

    header_timeout: float = 10.0  # from the connection's start (later: the request's first byte) to its headers' end
    idle_timeout: float = 60.0  # a kept-alive connection waiting for its next request
    body_timeout: float = 60.0  # from the headers' end to the body's last byte
    write_timeout: float = 60.0  # for the client to take an answer
    connections: int = 64  # open connections; a newer one gets 503 and is closed
    bodies: int = 2  # request bodies being read and parsed; a newer one gets 503


# Answers up to this size go out in one write with their headers.
_ONE_WRITE = 1 << 20

# How long the accept loop rests when the process is out of descriptors.
_ACCEPT_BACKOFF = 0.1

# Headers that a request may carry once at most.
_SINGLE_HEADERS = ("Host", "Origin", "Content-Length", "Transfer-Encoding", "X-Tarnfell-Token")

_DIGITS = re.compile(r"[0-9]+")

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
    """A request refused with an HTTP status, a message for the page and any headers of the answer."""

    def __init__(self, status, message, headers=()):
        super().__init__(message)
        self.status = status
        self.headers = list(headers)


def _shown(value):
    """A short JSON text of a value for an error message; a list or object by its kind."""
    if isinstance(value, (list, dict)):
        return "a list" if isinstance(value, list) else "an object"
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _answer(status, reason, headers, body=b""):
    """The bytes of an answer: status line, headers and body."""
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def _busy_answer(what):
    body = json.dumps({"error": f"busy: {what}; try again"}).encode("utf-8")
    return _answer(503, "Service Unavailable", [("Content-Type", "application/json"), ("Content-Length", len(body)),
                                                ("Cache-Control", "no-store"), ("Retry-After", 1),
                                                ("Connection", "close")], body)


def load_image(array):
    """The image as the painter shows and segments it: uint8, with its kind.

    Returns ``(pixels, kind, volume)``: ``kind`` is "grey" or "colour",
    ``volume`` whether it is a 3-D grey image (planes first). Other types than
    uint8 are mapped from their minimum and maximum, as the segmentation maps
    them, so what is shown is what is segmented.
    """
    a = np.asarray(array)
    if a.ndim == 3 and a.shape[-1] == 4:
        a = _without_alpha(a)  # an opaque RGBA image is its RGB; a transparent one is refused
    if a.ndim == 3 and a.shape[-1] == 3:
        kind, volume = "colour", False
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


class _LinkError(Exception):
    """The client went away, or was slower than the limits allow (``timed_out``)."""

    def __init__(self, cause):
        super().__init__(str(cause))
        self.timed_out = isinstance(cause, TimeoutError)


class _ClientLink(io.RawIOBase):
    """One client's socket: each read ends at the deadline of the request's current phase.

    Its faults come out as :class:`_LinkError`, told apart from those of the work a request asks for.
    """

    def __init__(self, sock, write_timeout):
        super().__init__()
        self.sock = sock  # the accepted socket, closed by the server
        self.deadline = None  # time.monotonic() by which the current read must be done
        self.write_timeout = write_timeout  # seconds for the client to take an answer

    def readable(self):
        return True

    def readinto(self, buffer):
        try:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the client was too slow")
            self.sock.settimeout(left)
            return self.sock.recv_into(buffer)
        except OSError as e:
            raise _LinkError(e) from e

    def write(self, data):
        try:
            self.sock.settimeout(self.write_timeout)
            self.sock.sendall(data)
        except OSError as e:
            raise _LinkError(e) from e
        return len(data)


class _Handler(BaseHTTPRequestHandler):
    server_version = "tarnfell-paint"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002  (the base class's name)
        if self.server.painter.verbose:
            super().log_message(format, *args)

    # -- the connection ----------------------------------------------------

    def setup(self):
        self.limits = self.server.painter.limits
        self.connection = self.request
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.link = _ClientLink(self.connection, self.limits.write_timeout)
        self.rfile = io.BufferedReader(self.link, 64 * 1024)
        self.wfile = self.link
        self.started = time.monotonic()  # of the connection, then of each request after the first
        self.answered = False  # an answer was sent on this connection
        self.body_pending = True  # the current request may still have body bytes unread

    def finish(self):
        self.rfile.close()

    def handle_one_request(self):
        """One request read within its time limits and answered; closes the connection on any fault."""
        try:
            if self.answered:
                self.link.deadline = time.monotonic() + self.limits.idle_timeout
                if not self.rfile.peek(1):
                    self.close_connection = True
                    return
                self.started = time.monotonic()
            self.body_pending = True
            self.link.deadline = self.started + self.limits.header_timeout
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if len(self.raw_requestline) > 65536:
                self.requestline = self.request_version = self.command = ""
                self.send_error(414, "request line over 64 KiB")
                return
            if not self.parse_request():
                return
            self.link.deadline = time.monotonic() + self.limits.body_timeout
            self._handle(self.command)
        except _LinkError:  # nothing more can be said on this connection
            self.close_connection = True

    # -- answers ---------------------------------------------------------

    def _send(self, status, body, content_type, extra=()):
        if self.body_pending:
            self.close_connection = True
        self.log_request(status, len(body))
        headers = [("Server", self.version_string()), ("Date", self.date_time_string()),
                   ("Content-Type", content_type), ("Content-Length", len(body)), ("Cache-Control", "no-store"),
                   ("X-Content-Type-Options", "nosniff"), *extra]
        if self.close_connection:
            headers.append(("Connection", "close"))
        reason = self.responses.get(status, ("Error",))[0]
        if self.command == "HEAD":
            body = b""
        if len(body) <= _ONE_WRITE:
            self.wfile.write(_answer(status, reason, headers, body))
        else:
            self.wfile.write(_answer(status, reason, headers))
            self.wfile.write(body)
        self.answered = True

    def _send_json(self, status, value, extra=()):
        self._send(status, json.dumps(value).encode("utf-8"), "application/json", extra)

    def send_error(self, code, message=None, explain=None):
        """The base class's refusals (request line, version, headers) as JSON, and the connection closed."""
        self.close_connection = True
        self._send_json(code, {"error": message or self.responses.get(code, ("error",))[0]})

    # -- dispatch --------------------------------------------------------

    def _handle(self, verb):
        """Any verb: GET and POST are served, the others refused with 405 and what the path allows."""
        painter = self.server.painter
        try:
            self._check_framing()
            painter.check_peer(self.headers)
            path, query = self._target()
            if not path.startswith("/api/"):
                found = painter.files.get(path)
                if found is None:
                    raise RequestError(404, f"not found: {path}")
                _allow(verb, path, "GET")
                self._send(200, *found)
                return
            painter.check_token(query, self.headers)
            route = painter.api.get(path[len("/api/"):])
            if route is None:
                raise RequestError(404, f"no API call {path}")
            _allow(verb, path, route[0])
            # A POST call reads its body itself, once it has taken what it needs at the headers.
            answer = route[1](lambda: self._read_json_body(painter)) if verb == "POST" else route[1](query)
            if isinstance(answer, tuple):  # a file: (bytes, content type, file name)
                data, content_type, name = answer
                self._send(200, data, content_type, [("Content-Disposition", f'attachment; filename="{name}"')])
            else:
                self._send_json(200, answer)
        except RequestError as e:
            self._send_json(e.status, {"error": str(e)}, e.headers)
        except _LinkError:
            raise
        except Exception as e:  # a fault of the server: said to the page, and the server goes on
            traceback.print_exc(file=sys.stderr)
            self._send_json(500, {"error": f"internal error: {type(e).__name__}: {e}"})

    def _check_framing(self):
        """400 for headers given twice or a Content-Length that is not a number; notes whether a body follows."""
        for name in _SINGLE_HEADERS:
            if len(self.headers.get_all(name, [])) > 1:
                raise RequestError(400, f"{name} given more than once")
        length = self.headers.get("Content-Length")
        if length is not None and not _DIGITS.fullmatch(length.strip()):
            raise RequestError(400, f"Content-Length {length!r}; expected a number of bytes")
        no_body = length.strip().lstrip("0") == "" if length is not None else self.command != "POST"
        self.body_pending = "Transfer-Encoding" in self.headers or not no_body

    def _target(self):
        """The path and query of the request's target, which names this server if it names a host at all."""
        try:
            parts = urlsplit(self.path)
        except ValueError as e:
            raise RequestError(400, f"request target {self.path!r}: {e}") from None
        if parts.scheme or parts.netloc:  # the absolute form, as to a proxy
            own = self.headers.get("Host", "").strip().lower()
            if parts.scheme.lower() != "http" or parts.netloc.lower() != own:
                raise RequestError(400, f"request target {self.path!r} names another server than Host {own!r}")
        if not parts.path.startswith("/"):
            raise RequestError(400, f"request target {self.path!r}; expected a path")
        return parts.path, parse_qs(parts.query, keep_blank_values=True)

    def _read_json_body(self, painter):
        if "Transfer-Encoding" in self.headers:
            raise RequestError(411, "a body of chunks is not taken; send Content-Length")
        length = self.headers.get("Content-Length")
        if length is None:
            raise RequestError(411, "Content-Length missing; expected the size of the JSON body")
        digits = length.strip().lstrip("0") or "0"
        if len(digits) > len(str(painter.max_body)) or int(digits) > painter.max_body:
            raise RequestError(413, f"body of {digits} bytes; the limit is {painter.max_body} bytes")
        size = int(digits)
        if not painter.bodies.acquire(blocking=False):
            raise RequestError(503, f"busy: {painter.limits.bodies} request bodies are being read; try again",
                               [("Retry-After", "1")])
        try:
            try:
                data = self.rfile.read(size)
            except _LinkError as e:
                if not e.timed_out:
                    raise
                raise RequestError(408, f"body not complete within {painter.limits.body_timeout:g} s") from None
            if len(data) != size:
                raise RequestError(400, f"body of {len(data)} bytes; Content-Length said {size}")
            self.body_pending = False
            try:
                value = json.loads(data.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                raise RequestError(400, f"body is not JSON: {e}") from None
            except RecursionError:
                raise RequestError(400, "body is not JSON: nested too deeply") from None
        finally:
            painter.bodies.release()
        if not isinstance(value, dict):
            raise RequestError(400, f"body is JSON {type(value).__name__}; expected an object")
        return value


def _allow(verb, path, allowed):
    if verb != allowed:
        raise RequestError(405, f"{path} takes {allowed}, not {verb}", [("Allow", allowed)])


class _HTTPServer(HTTPServer):
    """A thread for each connection, as many connections as the limits allow, and no spin without descriptors."""

    allow_reuse_address = False
    request_queue_size = 64

    def __init__(self, address, handler, painter):
        self.painter = painter
        self.slots = threading.BoundedSemaphore(painter.limits.connections)
        super().__init__(address, handler)

    def get_request(self):
        try:
            return super().get_request()
        except OSError as e:
            if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                time.sleep(_ACCEPT_BACKOFF)  # the connection waits in the queue until a descriptor is free
            raise

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            self._turn_away(request)
            self.shutdown_request(request)
            return
        try:
            threading.Thread(target=self._serve, args=(request, client_address), daemon=True).start()
        except BaseException:
            self.slots.release()
            raise

    def _serve(self, request, client_address):
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)
            self.slots.release()

    def _turn_away(self, request):
        """503 to a connection over the limit, without waiting for it."""
        try:
            request.setblocking(False)
            request.send(_busy_answer(f"{self.painter.limits.connections} connections at a time"))
            request.recv(64 * 1024)  # what it sent already, so that closing does not reset the answer
        except OSError:
            pass


class _HTTPServer6(_HTTPServer):
    address_family = socket.AF_INET6


class _Turns:
    """Whose turn it is to segment: one run at a time, and only the newest request's.

    A request takes a ticket when its headers arrive and is *ready* once its
    seeds are checked. It runs when no run is on and no newer ticket is still
    being read; it is superseded (409) as soon as a newer ticket is ready. A
    request that fails before it is ready holds no one back.
    """

    def __init__(self):
        self._changed = threading.Condition()
        self.issued = 0  # tickets handed out so far, the newest being this number
        self._reading = set()  # tickets whose request is not ready yet
        self._newest_ready = 0  # the newest ticket that was ready
        self._running = False  # a segmentation is on

    def take(self):
        with self._changed:
            self.issued += 1
            self._reading.add(self.issued)
            self._changed.notify_all()
            return self.issued

    def leave(self, ticket):
        """The request is answered, whatever the answer."""
        with self._changed:
            self._reading.discard(ticket)
            self._changed.notify_all()

    def run(self, ticket, work):
        """``work()`` in the ready request's turn; RequestError 409 if a newer one is ready first."""
        with self._changed:
            self._reading.discard(ticket)
            self._newest_ready = max(self._newest_ready, ticket)
            self._changed.notify_all()
            self._changed.wait_for(lambda: self._newest_ready > ticket or not (
                self._running or any(t > ticket for t in self._reading)))
            if self._newest_ready > ticket:
                raise RequestError(409, "superseded")
            self._running = True
        try:
            return work()
        finally:
            with self._changed:
                self._running = False
                self._changed.notify_all()

    def wait_for(self, count, timeout):
        with self._changed:
            return self._changed.wait_for(lambda: self.issued >= count, timeout)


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
    limits : Limits
        Timeouts and how many connections and bodies at a time.
    """

    def __init__(self, image, seeds=None, host="127.0.0.1", port=0, max_body=MAX_BODY, segment=_segment,
                 verbose=False, limits=Limits()):
        self.pixels, self.kind, self.volume = load_image(image)
        self.grid = self.pixels.shape[:2] if self.kind == "colour" else self.pixels.shape
        self.slices = self.grid[0] if self.volume else 1
        self.seeds = np.zeros(self.grid, np.uint8) if seeds is None else check_initial_seeds(seeds, self.grid)
        self.max_body = int(max_body)
        self.limits = limits
        self.bodies = threading.BoundedSemaphore(limits.bodies)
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
        self.turns = _Turns()

        server_class = _HTTPServer6 if ":" in host else _HTTPServer
        self.httpd = server_class((host, port), _Handler, self)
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
        if not _DIGITS.fullmatch(text) or len(text) > 9 or int(text) >= self.slices:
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

    def _segment_request(self, read_body):
        # The turn is taken as the headers arrive, so that however slowly the
        # bodies come, of two requests the older is the one superseded.
        ticket = self.turns.take()
        try:
            return self._segment_in_turn(ticket, read_body())
        finally:
            self.turns.leave(ticket)

    def _segment_in_turn(self, ticket, body):
        if "seeds" not in body:
            raise RequestError(400, "seeds missing; expected {\"seeds\": ..., \"method\": 1|2|3, \"geodesic\": bool}")
        method = body.get("method", 1)
        if isinstance(method, (bool, list, dict)) or method not in _METHOD_NAME:
            raise RequestError(400, f"method {_shown(method)}; expected 1 (Kruskal), 2 (power watershed) or 3 (Prim)")
        geodesic = body.get("geodesic", False)
        if not isinstance(geodesic, bool):
            raise RequestError(400, f"geodesic {_shown(geodesic)}; expected true or false")
        seeds = self._label_slices(body["seeds"], "seeds")
        present = np.unique(seeds[seeds != 0])
        if present.size == 0:
            raise RequestError(400, "seeds hold no seed; paint at least two labels")
        if present.size < 2:
            raise RequestError(400, f"seeds hold only label {present[0]}; paint at least two different labels")

        def run():
            try:
                return self._segment(self.pixels, seeds, method=_METHOD_NAME[method], geodesic=geodesic)
            except ValueError as e:
                raise RequestError(400, str(e)) from None
            except TarnfellError as e:
                raise RequestError(500, f"the program failed: {e}") from None

        result = self.turns.run(ticket, run)

        def encoded(array):
            return [png_base64(plane) for plane in array] if self.volume else png_base64(array)

        probability = None
        if result.probability is not None:
            probability = encoded(np.rint(result.probability * np.float32(255)).astype(np.uint8))
        overlay = None if self.volume or result.boundaries is None else png_base64(result.boundaries)
        return {"labels": encoded(result.labels.astype(np.uint8)), "overlay": overlay, "probability": probability,
                "seconds": float(result.seconds)}

    @property
    def issued(self):
        """How many segmentation requests have arrived (their headers) so far."""
        return self.turns.issued

    def wait_for_requests(self, count, timeout=None):
        """Wait until the headers of ``count`` segmentation requests have arrived in all; whether they have."""
        return self.turns.wait_for(count, timeout)

    def _export(self, read_body):
        body = read_body()
        kind = body.get("kind")
        if kind not in ("labels", "seeds"):
            raise RequestError(400, f"kind {_shown(kind)}; expected \"labels\" or \"seeds\"")
        value = body.get("slices")
        if not isinstance(value, list) or not value:
            raise RequestError(400, "slices: expected a list of base64 PNGs (one for a 2-D image)")
        if not self.volume:
            if len(value) != 1:
                raise RequestError(400, f"slices: {len(value)} PNGs; a 2-D image has one")
            value = value[0]
        labels = self._label_slices(value, "slices")
        if self.volume:
            return tiff_bytes(labels), "image/tiff", f"{kind}.tif"
        return base64.b64decode(png_base64(labels)), "image/png", f"{kind}.png"


def serve(painter, notes=(), out=None):
    """Run a painter's server until interrupted, its address first on ``out`` (standard output).

    Ctrl+C (KeyboardInterrupt) ends it with status 0; any other exception, such as
    one a signal handler raises, leaves it once the listening socket is closed.
    """
    out = sys.stdout if out is None else out
    try:
        print(f"Serving on {painter.url}", file=out, flush=True)
        for line in notes:
            print(line, file=out, flush=True)
        painter.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        painter.httpd.server_close()
    return 0
