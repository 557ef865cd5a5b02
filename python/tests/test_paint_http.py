"""The seed painter's server at the level of HTTP: framing, time and count limits, turns, malformed requests."""

import http.client
import json
import os
import resource
import socket
import threading
import time

import numpy as np
import pytest
from PIL import Image

import tarnfell
from test_paint_api import (HeldSegment, Remote, call, call_json, grey_case, numbered_seeds, painter_process, png,
                            unpng)
from tarnfell.paint import MAX_BODY, Limits, PaintServer


@pytest.fixture(scope="module")
def server():
    with PaintServer(grey_case()[0]).start() as started:
        yield started


# -- raw bytes on a connection --------------------------------------------------------

def connect(server):
    return socket.create_connection((server.host, server.port), timeout=30)


def read_until_closed(sock, quiet=5.0):
    """Everything the server sends until it closes the connection; (bytes, closed) after ``quiet`` s of silence."""
    data = b""
    sock.settimeout(quiet)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except TimeoutError:
        return data, False
    except ConnectionResetError:
        return data, True


def parse_head(head):
    """The status and the headers (lower-case names) of an answer's head."""
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers


def parse_answers(data):
    """The answers in a byte stream: a list of (status, headers, body)."""
    answers = []
    while data:
        head, sep, data = data.partition(b"\r\n\r\n")
        assert sep, f"an answer cut short: {head[:200]!r}"
        status, headers = parse_head(head)
        size = int(headers.get("content-length", 0))
        answers.append((status, headers, data[:size]))
        data = data[size:]
    return answers


def read_answer(sock):
    """One answer read whole from a connection that stays open: (status, headers, body)."""
    data = b""
    while True:
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep and len(body) >= int(parse_head(head)[1].get("content-length", 0)):
            return parse_answers(data)[0]
        chunk = sock.recv(1 << 20)
        assert chunk, f"the connection closed after {data[:200]!r}"
        data += chunk


def exchange(server, data, quiet=5.0):
    """Raw bytes sent on a connection of their own; the answers until the server closes it, and whether it did."""
    with connect(server) as sock:
        sock.sendall(data)
        received, closed = read_until_closed(sock, quiet)
    return parse_answers(received), closed


def request_bytes(server, verb, target, headers=(), body=b"", token=True, host=True):
    lines = [f"{verb} {target} HTTP/1.1"]
    if host:
        lines.append(f"Host: {server.netloc}")
    if token:
        lines.append(f"X-Tarnfell-Token: {server.token}")
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def json_error(answer):
    status, headers, body = answer
    assert headers["content-type"] == "application/json"
    value = json.loads(body)
    assert set(value) == {"error"}
    return value["error"]


# -- a body the server did not read is never a request ------------------------------------

def info_request(server):
    """A request that the server answers 200 if it ever reads it: what an unread body must not become."""
    return request_bytes(server, "GET", "/api/info", [("Connection", "close")])


def chunked(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


EARLY_ANSWERS = [
    # (what, verb, target, token, extra headers, body of the smuggled request made into, status)
    ("no token", "POST", "/api/segment", False, [("Content-Type", "text/plain")], None, 403),
    ("foreign Origin", "POST", "/api/export", True, [("Origin", "http://evil.example")], None, 403),
    ("unknown call", "POST", "/api/nothing", True, [], None, 404),
    ("call of another verb", "POST", "/api/info", True, [], None, 405),
    ("page by POST", "POST", "/", False, [], None, 405),
    ("page by PUT", "PUT", "/", False, [], None, 405),
    ("chunked body", "POST", "/api/segment", True, [("Transfer-Encoding", "chunked")], chunked, 411),
    ("body over the limit", "POST", "/api/segment", True, [("Content-Length", str(MAX_BODY + 1))], bytes, 413),
    ("GET with a body", "GET", "/api/info", True, [], None, 200),
    ("page by GET with a body", "GET", "/", False, [], None, 200),
]


@pytest.mark.parametrize("verb, target, token, headers, wrap, status", [c[1:] for c in EARLY_ANSWERS],
                         ids=[c[0] for c in EARLY_ANSWERS])
def test_an_answer_before_the_body_closes_the_connection(server, verb, target, token, headers, wrap, status):
    smuggled = info_request(server)
    body = smuggled if wrap is None else wrap(smuggled)
    if not any(name in ("Content-Length", "Transfer-Encoding") for name, _ in headers):
        headers = headers + [("Content-Length", str(len(body)))]
    answers, closed = exchange(server, request_bytes(server, verb, target, headers, body, token=token))
    assert [a[0] for a in answers] == [status], "the unread body was taken for a request"
    assert answers[0][1]["connection"] == "close"
    assert closed


def test_a_body_read_whole_keeps_the_connection_for_the_next_request(server):
    body = b"not JSON"
    first = request_bytes(server, "POST", "/api/segment", [("Content-Length", str(len(body)))], body)
    answers, closed = exchange(server, first + info_request(server))
    assert [a[0] for a in answers] == [400, 200]
    assert "body is not JSON" in json_error(answers[0])
    assert "connection" not in answers[0][1]
    assert json.loads(answers[1][2])["kind"] == "grey"


# -- time limits ------------------------------------------------------------------------------

QUICK = Limits(header_timeout=1.0, idle_timeout=2.5, body_timeout=1.0)


@pytest.fixture
def quick_server():
    with PaintServer(grey_case()[0], limits=QUICK).start() as started:
        yield started


def drip(sock, data, pause):
    """Sends one byte every ``pause`` s; stops when the server has closed the connection."""
    for k in range(len(data)):
        try:
            sock.sendall(data[k:k + 1])
        except OSError:
            return
        time.sleep(pause)


@pytest.mark.parametrize("what", ["silent", "headers one byte at a time"])
def test_headers_must_arrive_within_the_header_timeout(quick_server, what):
    with connect(quick_server) as sock:
        start = time.monotonic()
        if what != "silent":
            # 3 s of bytes at least, each well within any per-read timeout
            request = request_bytes(quick_server, "GET", "/api/info", [("X-Padding", "x" * 20)])
            threading.Thread(target=drip, args=(sock, request, 3.0 / len(request)), daemon=True).start()
        received, closed = read_until_closed(sock, quiet=5)
        took = time.monotonic() - start
    assert closed and received == b""
    assert 0.9 <= took < 2.9


def test_a_kept_alive_connection_waits_its_idle_time_then_closes(quick_server):
    request = request_bytes(quick_server, "GET", "/api/info")
    with connect(quick_server) as sock:
        sock.sendall(request)
        assert read_answer(sock)[0] == 200
        time.sleep(1.6)  # longer than the header timeout: the next request's own time starts at its first byte
        sock.sendall(request)
        assert read_answer(sock)[0] == 200
        start = time.monotonic()
        received, closed = read_until_closed(sock, quiet=6)
        took = time.monotonic() - start
    assert closed and received == b""
    assert 2.4 <= took < 5


def test_a_body_must_arrive_within_the_body_timeout(quick_server):
    body = json.dumps({"kind": "seeds", "slices": [png(grey_case()[1])]}).encode()
    with connect(quick_server) as sock:
        sock.sendall(request_bytes(quick_server, "POST", "/api/export", [("Content-Length", str(len(body)))],
                                   body[:10]))
        start = time.monotonic()
        received, closed = read_until_closed(sock, quiet=5)
        took = time.monotonic() - start
    answers = parse_answers(received)
    assert [a[0] for a in answers] == [408] and closed
    assert "body not complete within 1 s" in json_error(answers[0])
    assert took < 4
    assert call(quick_server, "POST", "/api/export", body)[0] == 200


# -- how many at a time ---------------------------------------------------------------------

def test_connections_over_the_limit_get_503_until_one_closes():
    with PaintServer(grey_case()[0], limits=Limits(connections=4)).start() as server:
        silent = [connect(server) for _ in range(4)]
        try:
            answers, closed = exchange(server, request_bytes(server, "GET", "/api/info"))
            assert [a[0] for a in answers] == [503] and closed
            assert answers[0][1]["connection"] == "close"
            assert "busy: 4 connections at a time" in json_error(answers[0])
            silent.pop().close()
            deadline = time.monotonic() + 10
            while call(server, "GET", "/api/info")[0] != 200:  # the server sees the close soon after
                assert time.monotonic() < deadline
                time.sleep(0.05)
        finally:
            for sock in silent:
                sock.close()


def test_a_third_body_at_a_time_gets_503():
    body = json.dumps({"kind": "seeds", "slices": [png(grey_case()[1])]}).encode()
    with PaintServer(grey_case()[0]).start() as server:
        slow = [connect(server) for _ in range(2)]
        try:
            for sock in slow:
                sock.sendall(request_bytes(server, "POST", "/api/export", [("Content-Length", str(len(body)))], body[:10]))
            deadline = time.monotonic() + 10
            while True:  # once both slow bodies are being read, a third is turned away
                answers, closed = exchange(server, request_bytes(server, "POST", "/api/export",
                                                                 [("Content-Length", str(len(body)))], body))
                if answers[0][0] == 503:
                    break
                assert answers[0][0] == 200 and time.monotonic() < deadline
                time.sleep(0.05)
            assert closed and answers[0][1]["connection"] == "close"
            assert "busy: 2 request bodies are being read" in json_error(answers[0])
            for sock in slow:
                sock.sendall(body[10:])
                assert read_answer(sock)[0] == 200
            assert call(server, "POST", "/api/export", body)[0] == 200
        finally:
            for sock in slow:
                sock.close()


def ask_info(remote, timeout):
    """GET /api/info on a connection of its own: the status, or None if the connection failed."""
    connection = http.client.HTTPConnection(remote.host, remote.port, timeout=timeout)
    try:
        connection.request("GET", "/api/info", headers={"Host": remote.netloc, "X-Tarnfell-Token": remote.token})
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException):  # turned away, or cut while the limit holds
        return None, b""
    finally:
        connection.close()


def cpu_seconds(pid):
    """The processor time a process has used so far (all its threads), from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("descriptors, silent", [(256, 300), (32, 40)],
                         ids=["over the connection limit", "out of descriptors"])
def test_silent_connections_neither_lock_clients_out_nor_spin(tmp_path, descriptors, silent):
    Image.fromarray(grey_case()[0]).save(tmp_path / "image.png")

    def limit_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    with painter_process(["-i", tmp_path / "image.png"], preexec_fn=limit_descriptors) as (process, address):
        client = Remote(*address)
        flood = []
        try:
            for _ in range(silent):  # each taken, held or turned away (one the queue had no room for: 1 s later)
                flood.append(socket.create_connection(address[:2], timeout=5))
            flooded = time.monotonic()
            time.sleep(0.5)
            before = cpu_seconds(process.pid)
            time.sleep(5)
            spent = cpu_seconds(process.pid) - before
            assert spent < 0.25, f"the server used {spent:.2f} s of processor time in 5 s"
            while True:
                left = flooded + 11 - time.monotonic()
                assert left > 0, "no answer within 11 s"
                status, data = ask_info(client, left)
                if status == 200:
                    break
                time.sleep(0.1)
            assert json.loads(data)["shape"] == [24, 32]
        finally:
            for sock in flood:
                sock.close()


# -- one answer write ---------------------------------------------------------------------

def test_answers_on_a_kept_alive_connection_come_at_once(server):
    connection = http.client.HTTPConnection(server.host, server.port, timeout=30)
    headers = {"Host": server.netloc, "X-Tarnfell-Token": server.token}
    try:
        times = []
        for _ in range(8):
            start = time.perf_counter()
            connection.request("GET", "/api/info", headers=headers)
            response = connection.getresponse()
            assert response.status == 200 and json.loads(response.read())["kind"] == "grey"
            times.append(time.perf_counter() - start)
            if len(times) == 1:
                first = connection.sock
            assert connection.sock is first, "the connection was not kept"
    finally:
        connection.close()
    assert min(times[1:]) < 0.005, [f"{t * 1000:.1f} ms" for t in times]


# -- malformed requests ---------------------------------------------------------------------

def deep(depth):
    return b'{"seeds": ' + b"[" * depth + b"]" * depth + b"}"


MALFORMED = [
    # (what, verb, target, extra headers, body, leave out Host, status, message)
    ("Content-Length of a superscript digit", "POST", "/api/segment", [("Content-Length", "\u00b2")], b"{}", False, 400,
     "Content-Length '\u00b2'; expected a number of bytes"),
    ("Content-Length of 5000 digits", "POST", "/api/segment", [("Content-Length", "1" * 5000)], b"", False, 413,
     "the limit is"),
    ("Content-Length twice", "POST", "/api/segment", [("Content-Length", "2"), ("Content-Length", "2")], b"{}", False,
     400, "Content-Length given more than once"),
    ("slice of a superscript digit", "GET", "/api/image?slice=%C2%B2", [], b"", False, 400, "slice='\u00b2'"),
    ("slice of an Arabic-Indic digit", "GET", "/api/image?slice=%D9%A1", [], b"", False, 400, "slice='\u0661'"),
    ("slice of 5000 digits", "GET", "/api/image?slice=" + "9" * 5000, [], b"", False, 400, "expected 0 to 0"),
    ("JSON nested 100000 deep", "POST", "/api/segment", [], b"[" * 100000, False, 400,
     "body is not JSON: nested too deeply"),
    ("seeds nested 100000 deep", "POST", "/api/segment", [], deep(100000), False, 400, "nested too deeply"),
    ("method nested in lists", "POST", "/api/segment", [], b'{"seeds": "", "method": [[[1]]]}', False, 400,
     "method a list; expected 1"),
    ("Host twice", "GET", "/api/info", [("Host", "{netloc}"), ("Host", "{netloc}")], b"", True, 400,
     "Host given more than once"),
    ("Host twice, the second foreign", "GET", "/api/info", [("Host", "{netloc}"), ("Host", "evil.example")], b"", True,
     400, "Host given more than once"),
    ("Origin twice", "GET", "/api/info", [("Origin", "http://{netloc}"), ("Origin", "http://evil.example")], b"",
     False, 400, "Origin given more than once"),
    ("token twice", "GET", "/api/info", [("X-Tarnfell-Token", "x")], b"", False, 400,
     "X-Tarnfell-Token given more than once"),
    ("target naming another host", "GET", "http://evil.example/api/info", [], b"", False, 400,
     "names another server than Host"),
    ("target of https", "GET", "https://{netloc}/api/info", [], b"", False, 400, "names another server"),
    ("target with a broken address", "GET", "http://[::1/api/info", [], b"", False, 400, "request target"),
    ("target that is not a path", "GET", "*", [], b"", False, 400, "expected a path"),
    ("HTTP/2 request line", "GET", "/api/info HTTP/2.0", [], b"", False, 505, "Invalid HTTP version"),
    ("request line of one word", "GARBAGE", None, [], b"", False, 400, "Bad request syntax"),
    ("header line over 64 KiB", "GET", "/api/info", [("X-Long", "x" * 70000)], b"", False, 431, "Line too long"),
]


def malformed_bytes(server, verb, target, headers, body, no_host):
    headers = [(name, value.format(netloc=server.netloc)) for name, value in headers] + [("Connection", "close")]
    if body and not any(name == "Content-Length" for name, _ in headers):
        headers.append(("Content-Length", str(len(body))))
    if target is None:
        return f"{verb}\r\n\r\n".encode()
    # an extra word after the target stands for the version in place of HTTP/1.1
    target, _, version = target.format(netloc=server.netloc).partition(" ")
    data = request_bytes(server, verb, target, headers, body, host=not no_host)
    return data.replace(b" HTTP/1.1\r\n", f" {version}\r\n".encode(), 1) if version else data


@pytest.mark.parametrize("verb, target, headers, body, no_host, status, message", [c[1:] for c in MALFORMED],
                         ids=[c[0] for c in MALFORMED])
def test_malformed_requests_get_a_json_refusal(server, verb, target, headers, body, no_host, status, message):
    answers, _ = exchange(server, malformed_bytes(server, verb, target, headers, body, no_host))
    assert [a[0] for a in answers] == [status]
    assert message in json_error(answers[0])
    assert call_json(server, "GET", "/api/info")["kind"] == "grey"


OTHER_VERBS = [(verb, path, allowed) for verb in ("PUT", "DELETE", "HEAD", "OPTIONS", "PATCH")
               for path, allowed in [("/api/info", "GET"), ("/api/segment", "POST"), ("/", "GET")]]


@pytest.mark.parametrize("verb, path, allowed", OTHER_VERBS)
def test_other_verbs_get_405_with_what_is_allowed(server, verb, path, allowed):
    status, headers, data = call(server, verb, path, b"{}" if verb in ("PUT", "PATCH") else None)
    assert status == 405
    assert headers["Allow"] == allowed
    assert headers["Content-Type"] == "application/json"
    if verb == "HEAD":
        assert data == b"" and int(headers["Content-Length"]) > 0
    else:
        assert json.loads(data) == {"error": f"{path} takes {allowed}, not {verb}"}


# -- turns --------------------------------------------------------------------------------------

def segment_body(n):
    return json.dumps({"seeds": png(numbered_seeds(n)), "method": 1}).encode()


def slow_segment(server, n):
    """A segment request's headers and the first bytes of its body sent; the socket, for the rest later."""
    body = segment_body(n)
    sock = connect(server)
    sock.sendall(request_bytes(server, "POST", "/api/segment", [("Content-Length", str(len(body)))], body[:20]))
    return sock, body[20:]


def finish_slow(sock, rest):
    with sock:
        sock.sendall(rest)
        return read_answer(sock)


def labels_of(answer, n):
    status, _, data = answer[:3]
    assert status == 200, data
    expected = tarnfell.segment(grey_case()[0], numbered_seeds(n)).labels
    np.testing.assert_array_equal(unpng(json.loads(data)["labels"])[1], expected)


def test_the_older_request_is_superseded_though_its_body_came_last():
    with PaintServer(grey_case()[0]).start() as server:
        older, rest = slow_segment(server, 1)
        assert server.wait_for_requests(1, 10), "the turn was not taken at the headers"
        labels_of(call(server, "POST", "/api/segment", segment_body(2)), 2)  # the newer runs without waiting
        status, _, data = finish_slow(older, rest)
        assert status == 409 and json.loads(data) == {"error": "superseded"}


def test_a_waiting_request_is_superseded_by_a_newer_one_whose_body_is_still_coming():
    held = HeldSegment()
    answers = {}
    with PaintServer(grey_case()[0], segment=held).start() as server:
        def post(n):
            answers[n] = call(server, "POST", "/api/segment", segment_body(n))

        running = threading.Thread(target=post, args=(0,))
        running.start()
        assert held.entered.wait(60)
        waiting = threading.Thread(target=post, args=(1,))
        waiting.start()
        assert server.wait_for_requests(2, 10)
        newer, rest = slow_segment(server, 2)
        assert server.wait_for_requests(3, 10)
        held.release.set()  # the run ends while the newest body is still on its way
        running.join(60)
        time.sleep(0.3)
        assert len(held.calls) == 1, "the waiting request ran before the newer one's body came"
        labels_of(finish_slow(newer, rest), 2)
        waiting.join(60)
        assert answers[1][0] == 409 and json.loads(answers[1][2]) == {"error": "superseded"}
        labels_of(answers[0], 0)
        assert [int(c[0, 0]) for c in held.calls] == [10, 12]
