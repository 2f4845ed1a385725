"""Peers and clients for load and fault runs against the real binary.

    raise_open_files(4096)          # this process's soft RLIMIT_NOFILE, toward the hard limit
    StatusPage(body)                # a static status page on loopback (.url), counts its GETs
    SilentApache()                  # accepts connections and never answers (.url, .accepted)
    write_apachectl(dir, body)      # a stand-in apachectl shell script in dir
    drive_keep_alive(socks, ...)    # several requests on each of many connections, one selector
    accepted_count(pid, port, socks)  # how many of socks the server process has accepted
    processes_under(text)           # live processes whose command line mentions text
    children_of(pid)                # child processes of pid, zombies included

Everything here is plain sockets and threads from the standard library, so one test process can
hold thousands of connections without a thread each.
"""

import errno
import http.server
import os
import resource
import selectors
import socket
import threading
import time

from harness import StatusServer, write_apachectl  # noqa: F401 (used through load)


def raise_open_files(wanted):
    """Raises this process's soft open-files limit toward wanted (capped by the hard limit).

    Returns the soft limit in force afterwards; children started later inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


FAST_APACHECTL = "echo 'Loaded Modules:'; echo ' status_module (shared)'"


class StatusPage(StatusServer):
    """Answers every GET with one fixed page, as mod_status's ?auto form would."""

    request_queue_size = 128

    def __init__(self, body):
        self.body = body
        self.requests = 0
        self.lock = threading.Lock()
        super().__init__(_StatusPageHandler)


class _StatusPageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.requests += 1
        body = self.server.body
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=ISO-8859-1")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class SilentApache:
    """A loopback listener that accepts every connection, then neither reads nor answers.

    The accepted sockets are kept open until close(), so the peer sees a live server that
    simply never replies."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self.port = self._listener.getsockname()[1]
        self._held = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/server-status?auto"

    @property
    def accepted(self):
        with self._cond:
            return len(self._held)

    def wait_accepted(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._held) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._cond.wait(remaining)
            return True

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._closed:
                    conn.close()
                    return
                self._held.append(conn)
                self._cond.notify_all()

    def close(self):
        with self._cond:
            self._closed = True
            held, self._held = self._held, []
        # shutdown() wakes the accept() blocked in the other thread; close() alone does not.
        for sock in [self._listener] + held:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        self._thread.join(5)


def open_connections(host, port, count, timeout=30):
    """count connected TCP sockets to host:port, opened at once without blocking on each."""
    sel = selectors.DefaultSelector()
    pending = {}
    socks = []
    try:
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(sock)
            sock.setblocking(False)
            code = sock.connect_ex((host, port))
            if code not in (0, errno.EINPROGRESS):
                raise OSError(code, os.strerror(code))
            sel.register(sock, selectors.EVENT_WRITE)
            pending[sock] = True
        deadline = time.monotonic() + timeout
        while pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"{len(pending)} of {count} connections never completed")
            for key, _ in sel.select(remaining):
                sock = key.fileobj
                code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if code:
                    raise OSError(code, os.strerror(code))
                sel.unregister(sock)
                del pending[sock]
        return socks
    except BaseException:
        for sock in socks:
            sock.close()
        raise
    finally:
        sel.close()


class Answer:
    """One HTTP/1.1 answer read off a raw socket."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # {lower-case name: value}
        self.body = body

    def __repr__(self):
        return f"Answer({self.status}, {self.headers}, {self.body!r})"


def parse_answer(buffer):
    """(Answer, bytes left over) when buffer holds a whole answer with a Content-Length, else
    (None, buffer)."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None, buffer
    head = buffer[:end].decode("latin-1").split("\r\n")
    parts = head[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
        raise AssertionError(f"not an HTTP answer: {head[0]!r}")
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" not in headers:
        raise AssertionError(f"answer without Content-Length: {head}")
    length = int(headers["content-length"])
    if len(buffer) < end + 4 + length:
        return None, buffer
    body = bytes(buffer[end + 4:end + 4 + length])
    return Answer(int(parts[1]), headers, body), buffer[end + 4 + length:]


def drive_keep_alive(socks, request, rounds, timeout=60):
    """Sends request rounds times on every socket, each time after the previous answer came.

    All sockets are driven at once from one selector, so every connection has a request in
    flight at the same time. Returns one list of Answer per socket, in the order of socks.
    Raises AssertionError when a connection is closed early or the deadline passes."""
    sel = selectors.DefaultSelector()
    answers = [[] for _ in socks]
    buffers = [bytearray() for _ in socks]
    index = {}
    try:
        for i, sock in enumerate(socks):
            sock.setblocking(False)
            index[sock.fileno()] = i
            sock.sendall(request)  # a few dozen bytes: fits any fresh socket buffer
            sel.register(sock, selectors.EVENT_READ, i)
        open_count = len(socks)
        deadline = time.monotonic() + timeout
        while open_count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                missing = sum(1 for a in answers if len(a) < rounds)
                raise AssertionError(f"{missing} of {len(socks)} connections still wait for an "
                                     f"answer after {timeout} s")
            for key, _ in sel.select(min(remaining, 1.0)):
                i = key.data
                sock = socks[i]
                try:
                    chunk = sock.recv(65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    raise AssertionError(f"connection {i} closed after {len(answers[i])} answers")
                buffers[i].extend(chunk)
                while True:
                    answer, rest = parse_answer(buffers[i])
                    if answer is None:
                        break
                    buffers[i] = bytearray(rest)
                    answers[i].append(answer)
                    if len(answers[i]) < rounds:
                        sock.sendall(request)
                    else:
                        sel.unregister(sock)
                        open_count -= 1
                        break
        return answers
    finally:
        sel.close()


def accepted_count(pid, port, socks):
    """How many of the connections socks made to port process pid holds open itself.

    Matches the server ends in /proc/net/tcp (local port, peer port) with the socket inodes
    among pid's descriptors, so connections only queued by the kernel, or other descriptors
    the process opens and closes meanwhile, do not count."""
    client_ports = {sock.getsockname()[1] for sock in socks}
    inodes = set()
    with open("/proc/net/tcp", encoding="ascii") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            peer_port = int(fields[2].rsplit(":", 1)[1], 16)
            if local_port == port and peer_port in client_ports:
                inodes.add(fields[9])
    held = 0
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:[") and target[8:-1] in inodes:
            held += 1
    return held


def processes_under(text):
    """{pid: command line} of the live processes whose command line contains text."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if text in cmdline:
            found[int(name)] = cmdline.strip()
    return found


def children_of(pid):
    """{pid: state letter} of the processes whose parent is pid, zombies included."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found[int(name)] = fields[0]
    return found
