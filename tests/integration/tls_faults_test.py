"""Hostile clients on the TLS port: plain HTTP, silence, handshakes that stall half-way, and
ClientHellos of random bytes. Each may tie up only its own connection: /healthz over TLS keeps
answering, the service stays up and its memory bounded, and stalled handshakes are closed."""

import os
import socket
import ssl
import threading
import time
import unittest

from http_faults_test import ALLOCATOR_SLACK, MemoryWatch
from load import open_connections
from tls import Pki, TlsService, client_context, web_config_text

HEALTHZ_BODY = b'{"status":"ok","message":"tarnwick is running normally."}\n'
STALLED = 500
# What a connection in the middle of a handshake may cost: OpenSSL's state and record buffers.
PER_HANDSHAKE_BOUND = 128 * 1024


def sanitized():
    """True when the binary under test is a sanitizer build, whose allocator keeps freed memory
    in quarantine and pads every block: memory bounds are then looser."""
    cache = os.path.join(os.environ.get("TARNWICK_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8") as f:
            return any(line.startswith("TARNWICK_SANITIZE:") and line.strip()[-1] != "="
                       for line in f)
    except OSError:
        return False


# The service's handshake time-out, and the margin a loaded machine needs on top.
HANDSHAKE_TIMEOUT = 10
MARGIN = 10


def client_hello():
    """The first flight of a real TLS client, made without a socket."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def closed_by_peer(sock, timeout):
    """True when the service closes (or resets) sock within timeout; what it sends meanwhile
    (a ServerHello, an alert) is read and dropped."""
    sock.setblocking(True)
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except (socket.timeout, TimeoutError):
        return False
    return False


class TlsFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki()
        cls.cert, cls.key = cls.pki.issue("server")

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def setUp(self):
        self.svc = TlsService(web_config_text(self.cert, self.key))
        self.addCleanup(self.svc.stop)
        self.svc.start()

    def healthz_over_tls(self, timeout=HANDSHAKE_TIMEOUT):
        """Seconds one /healthz takes on a new TLS connection; fails unless it is answered."""
        start = time.monotonic()
        with socket.create_connection((self.svc.host, self.svc.port), timeout=timeout) as raw:
            with client_context(self.pki.ca_cert).wrap_socket(
                    raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n"
                            b"Connection: close\r\n\r\n")
                answer = b""
                while chunk := tls.recv(4096):
                    answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(HEALTHZ_BODY), answer)
        return time.monotonic() - start

    def test_stalled_and_silent_handshakes_tie_up_only_their_own_connections(self):
        hello = client_hello()
        self.assertEqual(hello[0], 0x16)  # a handshake record
        bound = STALLED * PER_HANDSHAKE_BOUND + ALLOCATOR_SLACK
        watch = MemoryWatch(self.svc.proc.pid, 4 * bound if sanitized() else bound)
        watch.start()
        self.addCleanup(watch.done.set)
        # Half send a ClientHello and then nothing, half never send a byte.
        stalled = open_connections(self.svc.host, self.svc.port, STALLED)
        self.addCleanup(lambda: [sock.close() for sock in stalled])
        for sock in stalled[:STALLED // 2]:
            sock.setblocking(True)
            sock.sendall(hello)
        opened = time.monotonic()
        # Each ClientHello costs the service real work (a key exchange and a signature): wait
        # for its answer, so that what is timed below is waiting, not that work on a slow
        # (sanitizer) build.
        for sock in stalled[:STALLED // 2]:
            sock.settimeout(30)
            self.assertTrue(sock.recv(1), "no ServerHello")
        # Far less than the time-out after which the stalled handshakes end.
        worst = max(self.healthz_over_tls() for _ in range(5))
        self.assertLess(worst, HANDSHAKE_TIMEOUT / 2,
                        "/healthz over TLS was held up by the stalled handshakes")
        grown = watch.finish()
        self.assertFalse(watch.over.is_set(), f"the service grew by {grown >> 20} MiB")

        # Past the handshake time-out the service has closed every one of them.
        remaining = HANDSHAKE_TIMEOUT + MARGIN - (time.monotonic() - opened)
        still_open = [sock for sock in stalled if not closed_by_peer(sock, max(remaining, 0.1))]
        self.assertEqual(len(still_open), 0, f"{len(still_open)} stalled handshakes stayed open")
        self.healthz_over_tls()
        self.assertIsNone(self.svc.proc.poll())
        self.assertTrue(self.svc.wait_for_stderr("http: TLS handshake error from 127.0.0.1:", 1))

    def test_random_bytes_end_only_their_connection(self):
        hello = client_hello()
        # Random bytes, a handshake record header before random bytes, a real ClientHello with
        # its body scrambled, and a record that claims to be longer than any can be.
        attacks = [os.urandom(517), b"\x16\x03\x01\x02\x00" + os.urandom(512),
                   hello[:9] + os.urandom(len(hello) - 9), b"\x16\x03\x01\xff\xff" + b"\x01" * 64]
        for _ in range(20):
            attacks.append(b"\x16\x03\x03" + os.urandom(300))
        results = []

        def attack(data):
            with socket.create_connection((self.svc.host, self.svc.port), timeout=10) as sock:
                try:
                    sock.sendall(data)
                except OSError:
                    pass
                results.append(closed_by_peer(sock, HANDSHAKE_TIMEOUT + MARGIN))

        threads = [threading.Thread(target=attack, args=(data,)) for data in attacks]
        for thread in threads:
            thread.start()
        self.healthz_over_tls()
        for thread in threads:
            thread.join(HANDSHAKE_TIMEOUT + 2 * MARGIN)
        self.assertEqual(results, [True] * len(attacks))
        self.healthz_over_tls()
        self.assertIsNone(self.svc.proc.poll())

    def test_plain_http_clients_on_the_tls_port(self):
        def plain(results):
            with socket.create_connection((self.svc.host, self.svc.port), timeout=10) as sock:
                sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                answer = b""
                while chunk := sock.recv(4096):
                    answer += chunk
                results.append(answer)

        results = []
        threads = [threading.Thread(target=plain, args=(results,)) for _ in range(50)]
        for thread in threads:
            thread.start()
        self.healthz_over_tls()
        for thread in threads:
            thread.join(20)
        self.assertEqual(set(results), {b"HTTP/1.0 400 Bad Request\r\n\r\n"
                                        b"Client sent an HTTP request to an HTTPS server.\n"})
        self.assertEqual(len(results), 50)
        self.healthz_over_tls()


if __name__ == "__main__":
    unittest.main()
