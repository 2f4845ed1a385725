"""The HTTP front on the real binary: routes, redirects, methods, malformed and over-long
requests, persistent connections, and a scrape that carries the Apache gauges.
"""

import http.client
import http.server
import os
import shutil
import socket
import socketserver
import tempfile
import threading
import unittest

from harness import Service, default_config, header, write_apachectl

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")
TEXT_FORMAT = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"


class StatusPage(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """A stand-in for Apache's status page: one real page, served on loopback."""

    daemon_threads = True

    def __init__(self, page):
        self.page = page
        super().__init__(("127.0.0.1", 0), StatusHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/server-status?auto"


class StatusHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=ISO-8859-1")
        self.send_header("Content-Length", str(len(self.server.page)))
        self.end_headers()
        self.wfile.write(self.server.page)


def raw_exchange(svc, data, read_until_close=True):
    """Sends bytes on a fresh connection and returns what comes back up to the close."""
    with socket.create_connection((svc.host, svc.port), timeout=10) as conn:
        conn.sendall(data)
        chunks = []
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
            if not read_until_close:
                break
        return b"".join(chunks)


class HttpFrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(TESTDATA, "apache-2.4-event-extended.txt"), "rb") as f:
            cls.status = StatusPage(f.read())
        cls.bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        write_apachectl(cls.bin_dir, "echo 'Loaded Modules:'\necho ' status_module (shared)'")
        cls.svc = Service(
            config_text=lambda s: default_config(s.log_path, s.port,
                                                 extra=f"scrape_uri: {cls.status.url}\n"),
            path_prefix=cls.bin_dir)
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.status.shutdown()
        cls.status.server_close()
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def test_scrape_carries_the_gauges_in_text_format(self):
        status, headers, body = self.svc.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Type"), TEXT_FORMAT)
        text = body.decode()
        self.assertIn("# TYPE apache_busy_workers gauge\n", text)
        self.assertIn("\napache_total_accesses ", "\n" + text)

    def test_routes_methods_and_redirects(self):
        cases = [
            # method, target, status, location
            ("GET", "/metrics", 200, None),
            ("GET", "/metrics?x=1", 200, None),
            ("POST", "/metrics", 200, None),
            ("DELETE", "/metrics", 200, None),
            ("GET", "/metrics/", 404, None),
            ("GET", "/nothing", 404, None),
            ("GET", "/", 200, None),
            ("GET", "/healthz", 200, None),
            ("PUT", "/healthz", 200, None),
            ("GET", "/favicon.ico", 200, None),
            ("GET", "//metrics", 301, "/metrics"),
            ("GET", "/x/../metrics?a=b", 301, "/metrics?a=b"),
            ("POST", "/./healthz", 301, "/healthz"),
        ]
        for method, target, want_status, want_location in cases:
            with self.subTest(method=method, target=target):
                status, headers, body = self.svc.request(method, target)
                self.assertEqual(status, want_status, body[:200])
                self.assertEqual(header(headers, "Location"), want_location)
                if status == 404:
                    self.assertEqual(body, b"404 page not found\n")

        status, headers, body = self.svc.request("GET", "//metrics")
        self.assertEqual(header(headers, "Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(body, b'<a href="/metrics">Moved Permanently</a>.\n\n')

    def test_head_gets_headers_without_body(self):
        conn = self.svc.connection()
        try:
            conn.request("HEAD", "/metrics")
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertEqual(response.getheader("Content-Type"), TEXT_FORMAT)
            self.assertGreater(int(response.getheader("Content-Length")), 0)
            self.assertEqual(response.read(), b"")
            # The connection goes on: had a body been sent, this answer would be garbage.
            conn.request("GET", "/healthz")
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertIn(b'"status":"ok"', response.read())
        finally:
            conn.close()

    def test_one_connection_serves_many_requests(self):
        conn = self.svc.connection()
        try:
            for _ in range(3):
                for path in ("/healthz", "/metrics", "/"):
                    conn.request("GET", path)
                    response = conn.getresponse()
                    response.read()
                    self.assertEqual(response.status, 200)
                    self.assertIsNone(response.getheader("Connection"))
        finally:
            conn.close()

    def test_asterisk_target_gets_400_and_close(self):
        answer = raw_exchange(self.svc, b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(body, b"")

    def test_bad_requests_end_only_their_connection(self):
        keep = self.svc.connection()
        try:
            keep.request("GET", "/healthz")
            keep.getresponse().read()
            cases = [
                (b"NOT HTTP AT ALL\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
                (b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n",
                 b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
                (b"GET / HTTP/1.1\r\nHost: x\r\n" +
                 b"".join(b"X-%d: %s\r\n" % (i, b"b" * 60000) for i in range(20)) + b"\r\n",
                 b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
            ]
            for data, want in cases:
                with self.subTest(start=data[:20]):
                    self.assertTrue(raw_exchange(self.svc, data).startswith(want))
            # A client that goes away in the middle of a request.
            with socket.create_connection((self.svc.host, self.svc.port), timeout=10) as half:
                half.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Par")
            keep.request("GET", "/healthz")
            self.assertEqual(keep.getresponse().status, 200)
            self.assertIsNone(self.svc.proc.poll())
        finally:
            keep.close()


if __name__ == "__main__":
    unittest.main()
