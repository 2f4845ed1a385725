"""The service's Apache collection when apachectl or the status page misbehave.

A stand-in apachectl (rewritten per case) is the only one in the service's PATH, and a fake
Apache on loopback answers the status address the way each case needs. Whatever goes wrong, a
scrape answers 200, without Apache gauges, and the failure shows where it belongs.
"""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import Service, StandInApachectl, StatusServer, write_apachectl

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")
with open(os.path.join(TESTDATA, "apache-2.4-event-extended.txt"), "rb") as _f:
    REAL_PAGE = _f.read()

NINE = ["apache_busy_workers", "apache_bytes_per_request", "apache_bytes_per_second",
        "apache_cpu_load", "apache_idle_workers", "apache_requests_per_second",
        "apache_total_accesses", "apache_total_kbytes", "apache_uptime_seconds"]

APACHECTL_OK = "echo 'Loaded Modules:'; echo ' status_module (shared)'"


class FakeApache(StatusServer):
    """Answers /server-status?auto according to .mode; counts the requests it gets."""

    def __init__(self):
        self.mode = "page"
        self.requests = 0
        self.lock = threading.Lock()
        self.closing = threading.Event()
        super().__init__(FakeApacheHandler)

    def close(self):
        self.closing.set()
        super().close()


class FakeApacheHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def stream(self, chunks):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for chunk in chunks:
                if self.server.closing.is_set():
                    return
                self.wfile.write(chunk)
        except OSError:
            pass  # the service gave up on us, as it should
        self.close_connection = True

    def do_GET(self):
        server = self.server
        with server.lock:
            server.requests += 1
        mode = server.mode
        if self.path == "/real?auto":
            self.answer(200, b"Total Accesses: 77\nUptime: 5\n")
        elif mode == "page":
            self.answer(200, REAL_PAGE)
        elif mode == "404":
            self.answer(404, b"not here\n")
        elif mode == "redirect":
            self.answer(302, b"", [("Location", "/real?auto")])
        elif mode == "loop":
            self.answer(302, b"", [("Location", "/server-status?auto")])
        elif mode == "endless":
            self.stream(iter(lambda: b"x" * 65536, None))
        elif mode == "overlong":
            self.answer(200, b"Uptime: 5\n" + b"x" * 70000 + b"\n")
        elif mode == "hang":
            server.closing.wait(30)
        elif mode == "garbage":
            body = bytes(range(256)) * 16 + b"\n\x00\xff: 1\nTotal kBytes: 56\n<html>\n"
            body += b"\xc3\x28: 2\nUptime: 42\r\n" + b"\x80" * 1000
            self.answer(200, body)
        elif mode == "huge":
            block = b"".join(b"Total Accesses: %d\nNoise %d\n" % (i, i) for i in range(10000))
            self.stream([block] * 50 + [b"BusyWorkers: 3\n"])
        else:
            self.answer(500, b"unknown mode\n")


class CollectorFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeApache()
        cls.bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        cls.apachectl = os.path.join(cls.bin_dir, "apachectl")
        cls.set_apachectl(APACHECTL_OK)
        # Only the stand-in: the machine's own apachectl must not be found instead.
        cls.svc = Service(args=["--scrape_uri", cls.fake.url],
                          env={"PATH": cls.bin_dir + ":/usr/bin:/bin"})
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.fake.close()
        for name in os.listdir(cls.bin_dir):
            os.unlink(os.path.join(cls.bin_dir, name))
        os.rmdir(cls.bin_dir)

    @classmethod
    def set_apachectl(cls, body):
        """Replaces the stand-in (None removes it)."""
        if body is None:
            if os.path.exists(cls.apachectl):
                os.unlink(cls.apachectl)
            return
        write_apachectl(cls.bin_dir, body)

    def setUp(self):
        self.fake.mode = "page"
        self.set_apachectl(APACHECTL_OK)

    def scrape(self, expect_line=False):
        """One scrape: (body text, seconds taken, status requests Apache got, new stdout).

        The service writes its line before it answers, but the reader thread may not have read
        it yet: a scrape that expects a line waits for it, one that expects none gives the
        reader a moment in which a stray line would show."""
        before_requests = self.fake.requests
        before_out = len(self.svc.stdout())
        start = time.monotonic()
        status, _, body = self.svc.request("GET", "/metrics", timeout=30)
        took = time.monotonic() - start
        self.assertEqual(status, 200, body)
        if expect_line:
            deadline = time.monotonic() + 10
            while "\n" not in self.svc.stdout()[before_out:] and time.monotonic() < deadline:
                time.sleep(0.01)
        time.sleep(0.05)
        return (body.decode("utf-8"), took, self.fake.requests - before_requests,
                self.svc.stdout()[before_out:])

    def gauges(self, body):
        return sorted(line.split(" ")[0] for line in body.splitlines()
                      if line.startswith("apache_"))

    def test_working_page_gives_nine_gauges(self):
        body, _, requests, out = self.scrape()
        self.assertEqual(self.gauges(body), NINE)
        self.assertIn("apache_total_accesses 44643\n", body)
        self.assertEqual(requests, 1)
        self.assertEqual(out, "")

    def test_fetch_failures(self):
        cases = [
            ("404", "Error fetching Apache status: unexpected status code: 404\n"),
            ("loop", f"Error fetching Apache status: failed to fetch data from {self.fake.url}: "
                     "Maximum (10) redirects followed\n"),
            ("endless", "Error fetching Apache status: failed to parse status data: line too "
                        "long: a status line exceeds 65535 bytes\n"),
            ("overlong", "Error fetching Apache status: failed to parse status data: line too "
                         "long: a status line exceeds 65535 bytes\n"),
            ("hang", f"Error fetching Apache status: failed to fetch data from {self.fake.url}: "
                     "Operation timed out after "),
        ]
        for mode, line in cases:
            with self.subTest(mode=mode):
                self.fake.mode = mode
                log_before = len(self.svc.log_text())
                body, took, requests, out = self.scrape(expect_line=True)
                self.assertEqual(self.gauges(body), [])
                self.assertTrue(out.startswith(line), out)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertLess(took, 20)
                self.assertGreaterEqual(requests, 1)
                # An over-long line is not a set of failed lines: nothing is logged for it.
                self.assertNotIn("Failed to parse", self.svc.log_text()[log_before:])

    def test_redirect_is_followed(self):
        self.fake.mode = "redirect"
        body, _, requests, out = self.scrape()
        self.assertEqual(self.gauges(body), ["apache_total_accesses", "apache_uptime_seconds"])
        self.assertIn("apache_total_accesses 77\n", body)
        self.assertEqual(requests, 2)
        self.assertEqual(out, "")

    def test_garbage_and_huge_pages_still_give_known_keys(self):
        for mode, expected in [
            ("garbage", {"apache_total_kbytes 56", "apache_uptime_seconds 42"}),
            ("huge", {"apache_total_accesses 9999", "apache_busy_workers 3"}),
        ]:
            with self.subTest(mode=mode):
                self.fake.mode = mode
                body, _, _, out = self.scrape()
                self.assertEqual({l for l in body.splitlines() if l.startswith("apache_")},
                                 expected, body)
                self.assertEqual(out, "")
                self.assertTrue(self.svc.proc.poll() is None)

    def test_module_check_failures_send_no_request(self):
        cases = [
            (None, "Failed to check Apache status module: 执行 apachectl -M 失败: exec: "
                   "\"apachectl\": executable file not found in $PATH"),
            ("echo ' status_module (shared)'; exit 1",
             "Failed to check Apache status module: 执行 apachectl -M 失败: exit status 1"),
            ("kill -KILL $$",
             "Failed to check Apache status module: 执行 apachectl -M 失败: signal: killed"),
            ("sleep 60 & echo ' status_module (shared)'; wait",
             "Failed to check Apache status module: 执行 apachectl -M 失败: timed out after 10s"),
            ("echo ' mpm_event_module (shared)'", "Apache status module is not enabled"),
        ]
        for script, message in cases:
            with self.subTest(script=script):
                self.set_apachectl(script)
                log_before = len(self.svc.log_text())
                body, took, requests, out = self.scrape()
                self.assertEqual(self.gauges(body), [])
                self.assertEqual(requests, 0)
                self.assertEqual(out, "")
                self.assertLess(took, 20)
                self.assertTrue(self.svc.wait_for_log(message), self.svc.log_text()[log_before:])
                self.assertIn(message, self.svc.log_text()[log_before:])

    def test_overlapping_scrapes(self):
        before = self.fake.requests
        with ThreadPoolExecutor(max_workers=6) as pool:
            results = list(pool.map(lambda _: self.svc.request("GET", "/metrics", timeout=30),
                                    range(6)))
        for status, _, body in results:
            self.assertEqual(status, 200)
            self.assertEqual(self.gauges(body.decode("utf-8")), NINE)
        # Scrapes that overlap share a collection; each still gets the whole answer.
        self.assertGreaterEqual(self.fake.requests - before, 1)
        self.assertLessEqual(self.fake.requests - before, 6)


class ApachectlLookupTest(unittest.TestCase):
    """apachectl is looked up once at start, in absolute PATH folders only, and the log says
    where it was found or which PATH was searched."""

    def service(self, path, cwd=None):
        svc = Service(args=["--scrape_uri", "http://127.0.0.1:1/server-status?auto"],
                      env={"PATH": path}, cwd=cwd)
        self.addCleanup(svc.stop)
        svc.start()
        return svc

    def test_found_folder_is_logged_and_used(self):
        with StandInApachectl(APACHECTL_OK) as bin_dir:
            svc = self.service(bin_dir + ":/usr/bin:/bin")
            self.assertTrue(svc.wait_for_log(f"Using apachectl at {bin_dir}/apachectl"),
                            svc.log_text())
            status, _, _ = svc.request("GET", "/metrics", timeout=30)
            self.assertEqual(status, 200)
            self.assertTrue(svc.wait_for_stdout("Error fetching Apache status"), svc.stdout())
            self.assertNotIn("Failed to check Apache status module", svc.log_text())

    def test_empty_and_relative_entries_are_not_searched(self):
        with StandInApachectl(APACHECTL_OK) as bin_dir:
            # Working in the stand-in's own folder: "", "." and its name relative to its
            # parent would all find it, were they searched.
            relative = os.path.join("..", os.path.basename(bin_dir))
            path = f"::.:{relative}"
            svc = self.service(path, cwd=bin_dir)
            self.assertTrue(svc.wait_for_log(f"apachectl was not found on PATH (searched {path})"),
                            svc.log_text())
            status, _, _ = svc.request("GET", "/metrics", timeout=30)
            self.assertEqual(status, 200)
            self.assertTrue(svc.wait_for_log("executable file not found in $PATH"),
                            svc.log_text())
            self.assertIn("Failed to check Apache status module", svc.log_text())
            self.assertNotIn("Error fetching", svc.stdout())

    def test_unset_path_searches_the_system_folders(self):
        svc = self.service(None)
        self.assertTrue(svc.wait_for_log("apachectl"), svc.log_text())
        log = svc.log_text()
        self.assertTrue("Using apachectl at /usr/" in log or "Using apachectl at /sbin" in log
                        or "(searched /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:"
                           "/bin)" in log, log)


class PasswordTest(unittest.TestCase):
    def test_password_is_masked(self):
        # Bound but not listening: connections are refused, and no one else gets the port.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        url = f"http://admin:s3cret@127.0.0.1:{port}/server-status?auto"
        bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        write_apachectl(bin_dir, APACHECTL_OK)
        try:
            with Service(args=["--scrape_uri", url], env={"PATH": bin_dir + ":/usr/bin:/bin"}) as svc:
                svc.start()
                status, _, _ = svc.request("GET", "/metrics", timeout=30)
                self.assertEqual(status, 200)
                shown = f"http://admin:xxxxx@127.0.0.1:{port}/server-status?auto"
                self.assertTrue(svc.wait_for_stdout(
                    f"Error fetching Apache status: failed to fetch data from {shown}: "),
                    svc.stdout())
                for text in (svc.stdout(), svc.stderr(), svc.log_text()):
                    self.assertNotIn("s3cret", text)
        finally:
            shutil.rmtree(bin_dir, ignore_errors=True)


@unittest.skipUnless(shutil.which("openssl"), "needs openssl to make a certificate")
class HttpsTest(unittest.TestCase):
    """A status page over https with a self-signed certificate: refused unless insecure."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarnwick-https-")
        cert, key = os.path.join(cls.dir, "cert.pem"), os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        cls.fake = FakeApache()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        cls.fake.socket = context.wrap_socket(cls.fake.socket, server_side=True)
        write_apachectl(cls.dir, APACHECTL_OK)
        cls.url = f"https://127.0.0.1:{cls.fake.port}/server-status?auto"

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def scrape_with(self, *args, expect=None):
        with Service(args=["--scrape_uri", self.url, *args],
                     env={"PATH": self.dir + ":/usr/bin:/bin"}) as svc:
            svc.start()
            status, _, body = svc.request("GET", "/metrics", timeout=30)
            self.assertEqual(status, 200)
            if expect is not None:
                svc.wait_for_stdout(expect, 10)
            time.sleep(0.05)
            return body.decode("utf-8"), svc.stdout(), svc.log_text()

    def test_certificate_checked_by_default(self):
        line = (f"Error fetching Apache status: failed to fetch data from {self.url}: "
                "SSL certificate problem: self-signed certificate")
        body, out, _ = self.scrape_with(expect=line)
        self.assertNotIn("apache_", body)
        self.assertIn(line, out)

    def test_insecure_skips_the_check(self):
        body, out, log = self.scrape_with("--insecure")
        self.assertIn("apache_total_accesses 44643\n", body)
        self.assertNotIn("Error fetching", out)
        self.assertIn("Insecure mode enabled, this is not recommended for production use.", log)


if __name__ == "__main__":
    unittest.main()
