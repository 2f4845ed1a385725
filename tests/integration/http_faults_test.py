"""Hostile clients against the real binary: request bytes meant to grow the service's memory,
and idle sockets meant to use up its descriptors.

Every attack goes to loopback only, with its bytes and its time bounded: a run against a service
that does not hold stops sending once the memory bound is passed and fails the test.
"""

import os
import shutil
import socket
import threading
import time
import unittest

from harness import Service
from load import StatusPage, open_connections
from load_faults_test import (HEALTHZ_BODY, HEALTHZ_REQUEST, NINE_GAUGES, REAL_PAGE, RealPageCase,
                              ServiceCase, apache_gauges)

MiB = 1 << 20
# What the service may grow by under each attack: a few header limits (1 MiB) per connection
# and room for the allocator. The faults these tests hold grew it by hundreds of MiB.
PER_CONNECTION_BOUND = 2 * MiB
ALLOCATOR_SLACK = 16 * MiB


def status_kib(pid, field):
    """A "VmRSS"-like field of /proc/PID/status, in KiB."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


class MemoryWatch(threading.Thread):
    """Samples the service's resident size every 20 ms; sets over once it passes the bound, so
    that the attack can stop before it takes the machine down."""

    def __init__(self, pid, bound_bytes):
        super().__init__(daemon=True)
        self.pid = pid
        self.start_kib = status_kib(pid, "VmRSS")
        self.limit_kib = self.start_kib + bound_bytes // 1024
        self.peak_kib = self.start_kib
        self.over = threading.Event()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmRSS"))
            if self.peak_kib > self.limit_kib:
                self.over.set()
            time.sleep(0.02)

    def finish(self):
        self.done.set()
        self.join(5)
        self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmRSS"))
        return (self.peak_kib - self.start_kib) * 1024


def flood(svc, head, filler, total, watch):
    """Sends head, then filler repeated up to total bytes, on a fresh connection without reading
    anything; stops early when watch is over its bound or the service closes."""
    sock = socket.create_connection((svc.host, svc.port), timeout=10)
    try:
        sock.sendall(head)
        block = filler * max(1, 65536 // len(filler))
        sent = 0
        while sent < total and not watch.over.is_set():
            sock.sendall(block)
            sent += len(block)
    except OSError:
        pass  # the service ended the connection: what a bounded service does
    finally:
        sock.close()


class MemoryBoundTest(RealPageCase):

    def attack(self, svc, senders):
        """Runs the senders (functions of the watch) at once: the service must grow by less than
        the bound and go on serving."""
        bound = len(senders) * PER_CONNECTION_BOUND + ALLOCATOR_SLACK
        watch = MemoryWatch(svc.proc.pid, bound)
        watch.start()
        threads = [threading.Thread(target=send, args=(watch,), daemon=True) for send in senders]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
            self.assertFalse(thread.is_alive(), "an attacker never finished")
        grown = watch.finish()
        self.assertLessEqual(grown, bound, f"the service grew by {grown // MiB} MiB")
        self.assert_alive(svc, quiet=False)
        self.assert_healthz(svc)
        status, body, _ = self.scrape(svc)
        self.assertEqual((status, len(apache_gauges(body))), (200, NINE_GAUGES))

    def test_chunked_bodies_do_not_grow_memory(self):
        svc = self.start_service(self.page.url)
        head = b"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        total = 64 * MiB
        self.attack(svc, [
            # A chunk-size line that never ends: an endless chunk extension.
            lambda watch: flood(svc, head + b"1;", b"x", total, watch),
            lambda watch: flood(svc, head + b"1;", b"x", total, watch),
            # The last chunk, then trailer lines without end.
            lambda watch: flood(svc, head + b"0\r\n", b"X-Trailer: value\r\n", total, watch),
            lambda watch: flood(svc, head + b"0\r\n", b"X-Trailer: value\r\n", total, watch),
        ])

    def test_pipelined_tiny_fields_do_not_grow_memory(self):
        svc = self.start_service(self.page.url)
        # Just under the 1 MiB header limit, in fields of four bytes each.
        request = (b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"a:\r\n" * (MiB // 4 - 64)
                   + b"\r\n")
        self.attack(svc, [lambda watch: flood(svc, b"", request, 4 * len(request), watch)] * 20)


class LowLimitService(Service):
    """The service under an open-files limit it cannot raise (soft and hard alike)."""

    OPEN_FILES = 256

    def command(self):
        return [shutil.which("prlimit"), f"--nofile={self.OPEN_FILES}:{self.OPEN_FILES}",
                "--"] + super().command()


class DescriptorShortageTest(ServiceCase):
    def test_idle_sockets_at_a_low_limit_do_not_stop_new_clients(self):
        if not shutil.which("prlimit"):
            self.skipTest("prlimit is missing")
        page = StatusPage(REAL_PAGE)
        self.addCleanup(page.close)
        svc = self.start_service(page.url, service_class=LowLimitService)
        limit = LowLimitService.OPEN_FILES
        # Half keep-alive connections that were served once, half that never send a byte;
        # together more than the limit.
        served = open_connections(svc.host, svc.port, limit // 2)
        silent = []
        try:
            for sock in served:
                sock.setblocking(True)
                sock.settimeout(10)
                sock.sendall(HEALTHZ_REQUEST)
                answer = b""
                while not answer.endswith(HEALTHZ_BODY):
                    chunk = sock.recv(4096)
                    self.assertTrue(chunk, answer)
                    answer += chunk
            silent = open_connections(svc.host, svc.port, limit)
            time.sleep(0.5)  # the service accepts what it can
            start = time.monotonic()
            self.assert_healthz(svc)
            status, body, _ = self.scrape(svc)
            self.assertEqual((status, len(apache_gauges(body))), (200, NINE_GAUGES))
            self.assertLess(time.monotonic() - start, 10)
        finally:
            for sock in served + silent:
                sock.close()
        self.assert_alive(svc, quiet=False)


class SlowClientTest(ServiceCase):
    def test_request_header_sent_over_fifteen_seconds_is_served(self):
        page = StatusPage(REAL_PAGE)
        self.addCleanup(page.close)
        svc = self.start_service(page.url)
        sock = socket.create_connection((svc.host, svc.port), timeout=30)
        self.addCleanup(sock.close)
        request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n\r\n"
        pieces = [request[i:i + 4] for i in range(0, len(request), 4)]
        for piece in pieces:
            sock.sendall(piece)
            time.sleep(15 / len(pieces))
        answer = b""
        while not answer.endswith(HEALTHZ_BODY):
            chunk = sock.recv(4096)
            self.assertTrue(chunk, answer)
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assert_alive(svc, quiet=False)


if __name__ == "__main__":
    unittest.main()
